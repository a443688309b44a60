#include "app/services/analysis_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>

#include "app/cores.h"
#include "app/logging.h"
#include "app/parser/decorator_scan.h"
#include "app/parser/text.h"
#include "app/parser/text_edit.h"
#include "app/strings.h"

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.services.analysis_service");
  return log;
}

// `mb` mebibytes in bytes, saturating rather than overflowing.
std::size_t mebibytes(int64_t mb) {
  constexpr auto kMax = static_cast<int64_t>(std::numeric_limits<std::size_t>::max() >> 20);
  return static_cast<std::size_t>(std::clamp<int64_t>(mb, 0, kMax)) << 20;
}

// From this size on, a text's decorator scan runs beside its parse; below it, handing the scan
// to another thread costs about what it saves.
constexpr std::size_t kSideScanBytes = 32 * 1024;

// The parse thread pool's own threads: the requested parsing threads less the request's own.
std::size_t own_parse_threads(int64_t parse_threads) {
  const int64_t total = parse_threads > 0 ? parse_threads : static_cast<int64_t>(usable_cores());
  return static_cast<std::size_t>(std::min<int64_t>(total, 256) - 1);
}

}  // namespace

AnalysisService::AnalysisService(const Settings& settings, Clock clock)
    : settings_(settings),
      clock_(std::move(clock)),
      parsers_(2 * usable_cores()),
      cache_(settings.CACHE_TIMEOUT, mebibytes(settings.CACHE_MB), clock_),
      file_states_(mebibytes(settings.STATE_MB)),
      project_files_(mebibytes(settings.PROJECT_CACHE_MB)),
      parse_threads_(parsers_, own_parse_threads(settings.PARSE_THREADS)) {
  parsers_.acquire();  // a first parser now, so that a grammar that cannot load fails at start
}

RecordPtr AnalysisService::peek(std::string_view code) {
  if (is_blank(code) || static_cast<int64_t>(code.size()) > settings_.MAX_FILE_SIZE) return nullptr;
  RecordPtr cached = cache_.get(text_digest(code));
  return cached && has_content(*cached) ? cached : nullptr;
}

RecordPtr AnalysisService::record_of(std::string_view code) {
  if (RecordPtr cached = peek(code)) return cached;
  const ParserPool::Lease parser = parsers_.acquire();
  std::unique_ptr<ParseTree> tree = parser->get_tree(code);
  return std::make_shared<const AnalysisRecord>(parser->analyze_tree(tree.get(), code));
}

std::optional<std::string> AnalysisService::last_text(const std::string& file_path) const {
  const std::shared_ptr<FileStates::Slot> slot = file_states_.find(file_path);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  if (!slot->last_text) return std::nullopt;
  return *slot->last_text;
}

std::optional<FileStateView> AnalysisService::TEST_file_state(const std::string& file_path) const {
  const std::shared_ptr<FileStates::Slot> slot = file_states_.find(file_path);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  if (!slot->state) return std::nullopt;
  return FileStateView{*slot->state->content, slot->state->tree.get()};
}

std::unique_ptr<ParseTree> AnalysisService::tree_for(PythonParser& parser, std::string_view code,
                                                     FileState* state, const TextEdits* edits) {
  if (state == nullptr || !state->tree) return parser.get_tree(code);

  if (*state->content == code) {
    // The same text under the same path: its tree serves as it is.
    return std::move(state->tree);
  }

  // A changed text: the old tree edited by exactly what changed, then a reparse against it, so
  // tree-sitter reuses every subtree the edit left alone.
  std::unique_ptr<ParseTree> old = std::move(state->tree);
  try {
    if (code.size() > UINT32_MAX || old->source.size() > UINT32_MAX) {
      throw std::runtime_error("text exceeds 4 GiB");
    }
    if (edits != nullptr && old->source == edits->base) {
      // The client's own edits, each exactly as made.
      for (const TSInputEdit& edit : edits->edits) ts_tree_edit(old->tree.get(), &edit);
    } else {
      const TSInputEdit edit = minimal_edit(old->source, code);
      ts_tree_edit(old->tree.get(), &edit);
    }
  } catch (const std::exception& e) {
    logger()->warn("[Analysis] tree.edit failed; will full-parse. {}", e.what());
    old.reset();
  }
  try {
    auto fresh = std::make_unique<ParseTree>();
    fresh->tree = parser.parse(code, old ? old->tree.get() : nullptr);
    if (!fresh->tree) throw std::runtime_error("the parser gave no tree");
    // A tree with syntax errors is kept, as editors built on tree-sitter keep it: while the
    // programmer types, the file is broken most of the time, and a fresh parse of a large file
    // on every keystroke would cost more than a cold analysis. Error recovery may settle
    // differently from an old tree than from nothing, so such a tree is marked, and its record
    // is never handed to another request through the text-keyed cache.
    fresh->shaped_by_edits = old && ts_node_has_error(ts_tree_root_node(fresh->tree.get()));
    fresh->source.assign(code);
    return fresh;
  } catch (const std::exception& e) {
    logger()->warn("[Analysis] incremental parse failed; falling back to full parse. {}", e.what());
    return parser.get_tree(code);
  }
}

RecordPtr AnalysisService::analyze(std::string_view code, const std::optional<std::string>& file_path,
                                   bool force) {
  return analyze_with(code, file_path, force, nullptr, nullptr);
}

RecordPtr AnalysisService::analyze_edited(std::string_view code, const std::string& file_path,
                                          const TextEdits& edits) {
  return analyze_with(code, file_path, false, &edits, nullptr);
}

std::vector<std::string> AnalysisService::digests_of(const std::vector<std::string_view>& texts,
                                                     PythonParser& own) {
  std::vector<std::string> digests(texts.size());
  std::exception_ptr failure;
  std::mutex failure_mutex;
  parse_threads_.run(texts.size(), own, [&](std::size_t i, PythonParser&) {
    try {
      digests[i] = text_digest(texts[i]);
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return digests;
}

std::vector<FileAnalysisPtr> AnalysisService::analyze_stored(const std::vector<std::string_view>& texts) {
  const ParserPool::Lease parser = parsers_.acquire();
  const std::vector<std::string> digests = digests_of(texts, *parser);
  std::vector<FileAnalysisPtr> out(texts.size());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out[i] = project_files_.find(digests[i]);
    if (!out[i]) missing.push_back(i);
  }
  parse_threads_.run(missing.size(), *parser, [&](std::size_t m, PythonParser& own) {
    const std::size_t i = missing[m];
    try {
      out[i] = std::make_shared<const FileAnalysis>(analyze_file(own, texts[i], false));
    } catch (const std::exception&) {
      out[i].reset();
    }
  });
  for (const std::size_t i : missing) {
    if (out[i] && !out[i]->failure) project_files_.put(digests[i], out[i]);
  }
  return out;
}

FileAnalysis AnalysisService::analyze_unstored(std::string_view text) {
  const ParserPool::Lease parser = parsers_.acquire();
  return analyze_file(*parser, text, false);
}

RecordPtr AnalysisService::analyze_summarized(std::string_view code, const std::string& file_path,
                                              const TextEdits* edits, SummaryPtr& summary) {
  return analyze_with(code, file_path, true, edits, nullptr, &summary);
}

RecordPtr AnalysisService::analyze_with(std::string_view code, const std::optional<std::string>& file_path_in,
                                        bool force, const TextEdits* edits, bool* shaped_by_edits,
                                        SummaryPtr* summary) {
  if (shaped_by_edits != nullptr) *shaped_by_edits = false;
  if (summary != nullptr) *summary = std::make_shared<const BindingSummary>(summarize_bindings(nullptr));
  // 1. Blank text: nothing to analyse, nothing to remember.
  if (is_blank(code)) {
    logger()->debug("[Analysis] Empty code; returning empty result");
    return std::make_shared<const AnalysisRecord>(empty_record());
  }
  // 2. Size limit, in UTF-8 bytes.
  if (static_cast<int64_t>(code.size()) > settings_.MAX_FILE_SIZE)
    throw FileTooLargeError(settings_.MAX_FILE_SIZE);

  const std::optional<std::string> file_path =
      file_path_in && !file_path_in->empty() ? file_path_in : std::nullopt;

  // The file's slot is held from here on: requests on one file see each other's states in
  // turn. Its last text is the one sent, whether or not the cache answers.
  std::shared_ptr<FileStates::Slot> slot;
  std::unique_lock<std::mutex> slot_lock;
  SharedText text;
  if (file_path) {
    slot = file_states_.slot(*file_path);
    slot_lock = std::unique_lock(slot->mutex);
    text = std::make_shared<const std::string>(code);
    slot->last_text = text;
  }

  // 3-4. The cache, keyed by the text alone.
  const std::string key = text_digest(code);
  if (!force) {
    if (RecordPtr cached = cache_.get(key)) {
      if (has_content(*cached)) {
        logger()->debug("[Analysis] Returning cached non-empty result");
        if (slot) file_states_.account(*file_path, *slot);
        return cached;
      }
      logger()->debug("[Analysis] Cached result empty; forcing fresh parse");
    }
  }

  // 5-6. The tree (incremental, reused or fresh) and the record.
  const auto record = std::make_shared<AnalysisRecord>();
  std::unique_ptr<ParseTree> tree;
  {
    const ParserPool::Lease parser = parsers_.acquire();
    FileState* state = slot && slot->state ? &*slot->state : nullptr;
    std::optional<DecoratorMap> decorators;
    if (code.size() >= kSideScanBytes) {
      // The decorator scan reads only the text, so it runs on the parse thread pool while the tree is
      // parsed; the tree stays with whichever thread parses it until run() returns.
      std::exception_ptr failed[2];
      parse_threads_.run(2, *parser, [&](std::size_t job, PythonParser& own) {
        try {
          if (job == 0) {
            tree = tree_for(own, code, state, edits);
          } else {
            decorators = scan_decorators(code);
          }
        } catch (...) {
          failed[job] = std::current_exception();
        }
      });
      for (const std::exception_ptr& failure : failed) {
        if (failure) std::rethrow_exception(failure);
      }
    } else {
      tree = tree_for(*parser, code, state, edits);
    }
    if (!tree) {
      logger()->debug("[Analysis] No tree produced; returning empty result");
    } else {
      const DecoratorMap* scanned = decorators ? &*decorators : nullptr;
      if (summary != nullptr) {
        SummarizedRecord made = analyze_and_summarize(tree.get(), code, nullptr, scanned);
        *record = std::move(made.record);
        *summary = std::make_shared<const BindingSummary>(std::move(made.summary));
      } else {
        *record = parser->analyze_tree(tree.get(), code, nullptr, scanned);
      }
      normalize(*record);
    }
  }

  const bool from_edited_tree = tree && tree->shaped_by_edits;

  // 7. The file state keeps the text and its tree (also when there is none).
  if (slot) {
    if (!slot->state) slot->state.emplace();
    slot->state->content = text;
    slot->state->tree = std::move(tree);
    slot->state->imports.reset();
    slot->state->last_modified = clock_();
    file_states_.account(*file_path, *slot);
  }
  // A large tree no one keeps is deleted on the disposer's thread while this answer goes out.
  if (code.size() >= kSideScanBytes) disposer_.dispose(std::move(tree));
  tree.reset();

  // 8. Only records with content are cached, and only those that any parse of the text gives.
  RecordPtr result = std::move(record);
  if (!has_content(*result)) {
    logger()->debug("[Analysis] Non-fatal: analysis empty; not caching.");
  } else if (!from_edited_tree) {
    cache_.put(key, result);
  }
  if (shaped_by_edits != nullptr) *shaped_by_edits = from_edited_tree;
  return result;
}

}  // namespace zorbel
