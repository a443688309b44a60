// Thread-safe as AnalysisService is: the target's analysis takes its file's lock, the rest
// parses with a parser of its own. The cached single-file record is only copied, never changed.
#include "app/services/project_analysis.h"

#include <openssl/evp.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/logging.h"
#include "app/parser/imports.h"
#include "app/services/analysis_service.h"
#include "app/services/cross_file_resolution.h"
#include "app/services/text_digest.h"
#include "app/strings.h"

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.services.analysis_service");
  return log;
}

// SHA-256 over a stream of fields. Every string is preceded by its length and every list by
// its size, as fixed-width integers, so distinct inputs give distinct byte streams.
class FieldDigest {
 public:
  FieldDigest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 digest failed");
    }
  }

  void add_size(std::size_t n) {
    unsigned char bytes[8];
    const auto value = static_cast<uint64_t>(n);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    update(bytes, sizeof bytes);
  }
  void add_string(std::string_view s) {
    add_size(s.size());
    update(s.data(), s.size());
  }
  void add_optional(const std::optional<std::string>& s) {
    const unsigned char tag = s ? 1 : 0;
    update(&tag, 1);
    if (s) add_string(*s);
  }

  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1)
      throw std::runtime_error("SHA-256 digest failed");
    return hex_encode(digest, length);
  }

 private:
  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::runtime_error("SHA-256 digest failed");
  }
  struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;
};

}  // namespace

std::string project_digest(const CrossFileContext& context, const std::vector<std::string>& text_digests) {
  const TextMap& files = *context.files;
  FieldDigest d;
  d.add_string(context.target_file.value_or(std::string()));
  d.add_size(files.size());
  std::size_t i = 0;
  for (const auto& entry : files) {
    d.add_string(entry.first);
    d.add_string(text_digests[i++]);
  }
  d.add_size(context.symbol_table->size());
  for (const auto& [name, entries] : *context.symbol_table) {
    d.add_string(name);
    d.add_size(entries.size());
    for (const auto& entry : entries) d.add_optional(entry.file_path);
  }
  d.add_size(context.import_map->size());
  for (const auto& [module, path] : *context.import_map) {
    d.add_string(module);
    d.add_string(path);
  }
  return d.hex();
}

RecordPtr AnalysisService::analyze_project(const CrossFileContext& context) {
  const TextMap& files = *context.files;
  const std::string target_file = context.target_file.value_or(std::string());
  const auto& log = logger();
  log->info("analyze_project called with target_file: {}", log_text(target_file));

  // Without a target text there is nothing to analyse, and nothing is remembered.
  const std::string_view* target_text = files.find(target_file);
  if (target_text == nullptr || target_text->empty()) {
    log->warn("Target file {} not found in files dict", log_text(target_file));
    return std::make_shared<const AnalysisRecord>(empty_record());
  }

  // The key names the target and the number of files, and ends with a digest of every
  // input the result depends on, so that an edit anywhere in the project misses.
  const ParserPool::Lease parser = parsers_.acquire();
  std::vector<std::string_view> texts;
  texts.reserve(files.size());
  for (const auto& entry : files) texts.push_back(entry.second);
  const std::vector<std::string> digests = digests_of(texts, *parser);
  const std::string key = "cross_ref_" + target_file + "_" + std::to_string(files.size()) + "_" +
                          project_digest(context, digests);
  RecordPtr result = cache_.get(key);

  // On a miss, the other files' analyses: kept ones by their text's digest, the rest to be made.
  const bool with_imports = get_logger("app.parser")->should_log(spdlog::level::info);
  std::vector<FileAnalysisPtr> prepared(files.size());
  std::vector<std::size_t> missing;
  if (!result) {
    std::size_t i = 0;
    for (auto entry = files.begin(); entry != files.end(); ++entry, ++i) {
      if (entry->first == target_file) continue;
      prepared[i] = project_files_.find(digests[i]);
      if (!prepared[i] || (with_imports && prepared[i]->has_tree && !prepared[i]->imports)) {
        prepared[i].reset();
        missing.push_back(i);
      }
    }
  }

  // The target's single-file analysis (job 0) and the missing files' analyses run side by side on
  // the parse thread pool. The other files' log lines are kept as notes and written in body order during
  // resolution, so the lines read as if each step ran in turn. The single-file analysis may hand
  // back the cached record: it is only read here.
  RecordPtr single;
  std::exception_ptr target_failure;
  parse_threads_.run(missing.size() + 1, *parser, [&](std::size_t job, PythonParser&) {
    if (job == 0) {
      try {
        single = analyze_with(*target_text, target_file, false);
      } catch (...) {
        target_failure = std::current_exception();
      }
      return;
    }
    const std::size_t i = missing[job - 1];
    try {
      prepared[i] = std::make_shared<const FileAnalysis>(analyze_file(texts[i], with_imports));
    } catch (const std::exception&) {
      prepared[i].reset();  // resolution analyses it again and reports the failure in order
    }
  });
  if (target_failure) std::rethrow_exception(target_failure);
  log->info("Target file analysis: {} functions", single->functions.size());

  // The imports, read from the target's blocks: the file state's when it holds this text, else
  // a parse of their own.
  const std::optional<std::vector<ImportRecord>> imports = imports_of(*parser, *target_text, target_file);
  if (imports) log->info("Extracted {} imports", imports->size());

  // A fresh stored result, or a new one, stored whatever its counts.
  if (result) {
    log->info("Using cached cross-file analysis");
  } else {
    log->info("Computing cross-file references");
    for (const std::size_t i : missing) {
      if (prepared[i] && !prepared[i]->failure) project_files_.put(digests[i], prepared[i]);
    }
    CrossFileContext with_files = context;
    with_files.prepared = &prepared;

    // The one copy of the (possibly shared) single-file record, extended in place.
    AnalysisRecord target = *single;
    target.imports = imports.value_or(std::vector<ImportRecord>{});
    auto extended =
        std::make_shared<AnalysisRecord>(resolve_cross_file_references(std::move(target), with_files));
    extended->file_path = target_file;
    result = std::move(extended);
    cache_.put(key, result);
  }

  log->info("Extended analysis functions: {}", result->functions.size());
  if (log->should_log(spdlog::level::info)) {
    log->info("Extended analysis callers_by_func keys: {}", json_string_list(result->callers_by_func.keys()));
  }
  return result;
}

std::optional<std::vector<ImportRecord>> AnalysisService::imports_of(PythonParser& parser,
                                                                     std::string_view code,
                                                                     const std::string& file_path) {
  if (const std::shared_ptr<FileStates::Slot> slot = file_states_.find(file_path)) {
    std::lock_guard lock(slot->mutex);
    if (slot->state && slot->state->blocks && *slot->state->content == code) {
      return merge_imports(*slot->state->blocks);
    }
  }
  const SharedBlocks blocks = blocks_for(parser, code, nullptr);
  if (!blocks) return std::nullopt;
  return merge_imports(*blocks);
}

}  // namespace zorbel
