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
#include "app/parser/block_analysis.h"
#include "app/parser/text.h"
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
  const SharedBlocks blocks = blocks_for(*parser, code, nullptr);
  return std::make_shared<const AnalysisRecord>(blocks ? merge_record(*blocks, code) : AnalysisRecord{});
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
  return FileStateView{*slot->state->content, slot->state->blocks};
}

SharedBlocks AnalysisService::blocks_for(PythonParser& parser, std::string_view code,
                                         const FileState* state) {
  const bool has_previous = state != nullptr && state->blocks;
  // The same text under the same path: its blocks serve as they are.
  if (has_previous && *state->content == code) return state->blocks;
  const JobRunner runner{parse_threads_.threads() + 1,
                         [&](std::size_t jobs, const std::function<void(std::size_t)>& job) {
                           parse_threads_.run(jobs, parser, [&](std::size_t i, PythonParser&) { job(i); });
                         }};
  return analyze_blocks(code, has_previous ? state->blocks.get() : nullptr,
                        has_previous ? std::string_view(*state->content) : std::string_view(), &runner);
}

RecordPtr AnalysisService::analyze(std::string_view code, const std::optional<std::string>& file_path,
                                   bool force) {
  return analyze_with(code, file_path, force);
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
  parse_threads_.run(missing.size(), *parser, [&](std::size_t m, PythonParser&) {
    const std::size_t i = missing[m];
    try {
      out[i] = std::make_shared<const FileAnalysis>(analyze_file(texts[i], false));
    } catch (const std::exception&) {
      out[i].reset();
    }
  });
  for (const std::size_t i : missing) {
    if (out[i] && !out[i]->failure) project_files_.put(digests[i], out[i]);
  }
  return out;
}

FileAnalysis AnalysisService::analyze_unstored(std::string_view text) { return analyze_file(text, false); }

RecordPtr AnalysisService::analyze_summarized(std::string_view code, const std::string& file_path,
                                              SummaryPtr& summary) {
  return analyze_with(code, file_path, true, &summary);
}

RecordPtr AnalysisService::analyze_with(std::string_view code, const std::optional<std::string>& file_path_in,
                                        bool force, SummaryPtr* summary) {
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

  // 5-6. The blocks (kept from the file's last text where unchanged, the others parsed) and the
  // record merged from them.
  const auto record = std::make_shared<AnalysisRecord>();
  SharedBlocks blocks;
  {
    const ParserPool::Lease parser = parsers_.acquire();
    blocks = blocks_for(*parser, code, slot && slot->state ? &*slot->state : nullptr);
    if (!blocks) {
      logger()->debug("[Analysis] No tree produced; returning empty result");
    } else {
      *record = merge_record(*blocks, code);
      if (summary != nullptr) *summary = std::make_shared<const BindingSummary>(merge_summary(*blocks));
      normalize(*record);
    }
  }

  // 7. The file state keeps the text and its blocks (also when there are none).
  if (slot) {
    if (!slot->state) slot->state.emplace();
    slot->state->content = text;
    slot->state->blocks = std::move(blocks);
    slot->state->last_modified = clock_();
    file_states_.account(*file_path, *slot);
  }

  // 8. Only records with content are cached. Every record is what any parse of the text gives,
  // since no block depends on the texts before it.
  RecordPtr result = std::move(record);
  if (!has_content(*result)) {
    logger()->debug("[Analysis] Non-fatal: analysis empty; not caching.");
  } else {
    cache_.put(key, result);
  }
  return result;
}

}  // namespace zorbel
