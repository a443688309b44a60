#include "app/services/cross_file_resolution.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "app/json_writer.h"
#include "app/logging.h"
#include "app/parser/imports.h"
#include "app/parser/record_json.h"
#include "app/services/cross_file_callers.h"

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.parser");
  return log;
}

std::string json_string_map(const OrderedMap<std::string>& map) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  for (const auto& [key, value] : map) {
    w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  }
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// True when the symbol table lists `name` with an entry defined in `path`. An entry without a
// path never matches.
bool places(const SymbolTable& symbols, std::string_view name, std::string_view path) {
  const auto* entries = symbols.find(name);
  if (entries == nullptr) return false;
  for (const auto& entry : *entries) {
    if (entry.file_path && *entry.file_path == path) return true;
  }
  return false;
}

// The names that the symbol table places in `path`: what places(symbols, name, path) is true
// for, gathered once so that each call of every other file costs one lookup.
std::unordered_set<std::string_view> names_placed_in(const SymbolTable& symbols, std::string_view path) {
  std::unordered_set<std::string_view> names;
  for (const auto& [name, entries] : symbols) {
    for (const auto& entry : entries) {
      if (entry.file_path && *entry.file_path == path) {
        names.insert(name);
        break;
      }
    }
  }
  return names;
}

bool present(const std::optional<std::string_view>& receiver) { return receiver && !receiver->empty(); }

// Alias -> module (or module.name for an aliased from-import), later records winning. An
// aliased from-import without its name node names nothing that could be looked up and is left
// out.
std::unordered_map<std::string, std::string> module_aliases(const std::vector<ImportRecord>& imports) {
  std::unordered_map<std::string, std::string> aliases;
  for (const auto& record : imports) {
    if (!record.alias || record.alias->empty()) continue;
    if (record.type == ImportKind::import_module) {
      aliases[*record.alias] = record.module;
    } else if (record.type == ImportKind::from_import && record.import_name) {
      aliases[*record.alias] = record.module + "." + *record.import_name;
    }
  }
  return aliases;
}

// The import map of another file; it feeds only its log line.
OrderedMap<std::string> file_import_map(const std::vector<ImportRecord>& imports) {
  OrderedMap<std::string> map;
  for (const auto& record : imports) {
    if (record.type == ImportKind::import_module) {
      map.set(record.module, record.module);
      if (record.alias && !record.alias->empty()) map.set(*record.alias, record.module);
    } else if (record.type == ImportKind::from_import && !record.module.empty()) {
      map.set(record.module, record.module);
      if (record.import_name && !record.import_name->empty() && record.alias && !record.alias->empty()) {
        map.set(*record.alias, record.module + "." + *record.import_name);
      }
    }
  }
  return map;
}

}  // namespace

AnalysisRecord resolve_cross_file_references(AnalysisRecord target, const CrossFileContext& context) {
  const auto& log = logger();
  const bool info = log->should_log(spdlog::level::info);
  const SymbolTable& symbols = *context.symbol_table;
  const OrderedMap<std::string>& import_map = *context.import_map;
  const std::string target_path = context.target_file.value_or(std::string());

  if (info) {
    log->info("Resolving cross-file references for target file: {}",
              log_text(context.target_file.value_or("Unknown")));
    log->info("Symbol table keys: {}", json_string_list(symbols.keys()));
    log->info("Import map: {}", json_string_map(import_map));
  }

  static const std::vector<ImportRecord> kNoImports;
  const std::vector<ImportRecord>& imports = target.imports ? *target.imports : kNoImports;
  const auto aliases = module_aliases(imports);

  // The target record, handed over by value, is extended in place.
  AnalysisRecord& result = target;

  // First the target file's own calls: which of them go into another project file.
  for (std::size_t i = 0; i < result.calls.size(); ++i) {
    const CallView call = result.calls[i];
    const std::string_view name = call.name();
    const std::optional<std::string_view> receiver = call.receiver();
    const std::string* defining_path = nullptr;
    if (present(receiver) && import_map.contains(*receiver)) {
      // a. The receiver names a project module. A failed symbol test ends here.
      const std::string* path = import_map.find(*receiver);
      if (places(symbols, name, *path)) defining_path = path;
    } else if (present(receiver) && aliases.count(std::string(*receiver)) != 0) {
      // b. The receiver is an alias of a module that the import map knows.
      if (const std::string* path = import_map.find(aliases.at(std::string(*receiver)))) {
        if (places(symbols, name, *path)) defining_path = path;
      }
    } else if (!present(receiver)) {
      // c. A bare name brought in by a from-import of a project module.
      for (const auto& record : imports) {
        if (record.type != ImportKind::from_import || record.import_name != name) continue;
        const std::string* path = import_map.find(record.module);
        if (path != nullptr && places(symbols, name, *path)) {
          defining_path = path;
          break;
        }
      }
    }
    // d. Otherwise: a receiver in neither map; not cross-file.

    if (defining_path != nullptr) {
      // Marking may move the list's text, and `name` with it: it is written first.
      log->info("Marked call as cross-file: {} in {}", log_text(name), log_text(*defining_path));
      result.calls.mark_cross_file(i, *defining_path);
    } else if (info) {
      log->info("Regular call: {} (receiver: {})", log_text(name), json_optional(receiver));
    }
  }
  log->info("Resolved calls: {} total calls", result.calls.size());
  log->info("Starting with {} calls from target file", result.calls.size());

  // Then the callers in the other files, file by file in the order of the map.
  const std::unordered_set<std::string_view> target_names = names_placed_in(symbols, target_path);
  log->info("Processing cross-file references for {} files", context.files->size());
  std::size_t index = 0;
  for (const auto& [file_path, text] : *context.files) {
    const std::size_t file_index = index++;
    log->info("Analyzing file: {}", log_text(file_path));
    if (file_path == target_path) {
      log->info("Skipping target file: {}", log_text(file_path));
      continue;
    }
    try {
      FileAnalysisPtr file =
          context.prepared != nullptr ? (*context.prepared)[file_index] : FileAnalysisPtr();
      if (!file) file = std::make_shared<const FileAnalysis>(analyze_file(text, info));
      // The lines the file's analysis wrote, in the place they take when it runs right here.
      write_parse_notes(file->tree_notes);
      if (file->failure) throw std::runtime_error(*file->failure);
      if (!file->has_tree) continue;
      // The file's imports feed only this line. Their walk over the whole tree costs about as
      // much as the analysis and cannot fail but for want of memory, so it runs only when the
      // line is written.
      if (info) {
        const std::vector<ImportRecord> file_imports =
            file->imports ? *file->imports
                          : analyze_file(text, true).imports.value_or(std::vector<ImportRecord>{});
        log->info("File {} imports: {}", log_text(file_path), json_string_map(file_import_map(file_imports)));
      }
      write_parse_notes(file->record_notes);
      for (const CallView call : file->record->calls) {
        if (info) {
          log->info("Checking call {} with receiver {} in file {}", log_text(call.name()),
                    json_optional(call.receiver()), log_text(file_path));
        }
        // The receiver and the file's imports play no part: the name alone decides.
        if (target_names.count(call.name()) == 0) {
          log->info("Not a cross-file caller: {} in {} (target function not found)", log_text(call.name()),
                    log_text(file_path));
          continue;
        }
        log->info("Found target function {} in target file {}", log_text(call.name()), log_text(target_path));
        log->info("Found cross-file caller: {} at line {} in {}", log_text(call.name()), call.line(),
                  log_text(file_path));
        add_cross_file_caller(result, call, file_path);
      }
    } catch (const std::exception& e) {
      // What this file already contributed stays; the next file is still examined.
      log->warn("Failed to analyze file {} for cross-file references: {}", log_text(file_path), e.what());
    }
  }

  if (info) log->info("Final callers_by_func: {}", to_json(result.callers_by_func));
  return result;
}

}  // namespace zorbel
