#include "app/services/analysis_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/logging.h"
#include "app/parser/text.h"
#include "app/strings.h"

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.services.analysis_service");
  return log;
}

}  // namespace

FileTooLargeError::FileTooLargeError(int64_t max_bytes)
    : std::runtime_error("File too large (max " + std::to_string(max_bytes) + " bytes)"),
      max_bytes_(max_bytes) {}

AnalysisService::AnalysisService(const Settings& settings, Clock clock)
    : settings_(settings), clock_(std::move(clock)), last_sweep_(clock_()) {}

std::string text_digest(std::string_view code) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(code.data(), code.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return hex_encode(digest, length);
}

RecordPtr AnalysisService::get_cache(const std::string& key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  const double age_ms = (clock_() - it->second.stored_at) * 1000.0;
  if (age_ms > static_cast<double>(settings_.CACHE_TIMEOUT)) {
    cache_.erase(it);
    return nullptr;
  }
  return it->second.record;
}

void AnalysisService::put_cache(const std::string& key, RecordPtr value) {
  const double now = clock_();
  // Entries of texts that are never sent again would otherwise stay for the life of the
  // process (every edit of a file leaves one). At most once per cache age, drop the entries a
  // lookup would already treat as expired; answers do not change, memory stays bounded.
  if ((now - last_sweep_) * 1000.0 > static_cast<double>(settings_.CACHE_TIMEOUT)) {
    std::erase_if(cache_, [&](const auto& entry) {
      return (now - entry.second.stored_at) * 1000.0 > static_cast<double>(settings_.CACHE_TIMEOUT);
    });
    last_sweep_ = now;
  }
  cache_[key] = CacheEntry{std::move(value), now};
}

TSInputEdit whole_text_edit(std::string_view old_code, std::string_view new_code) {
  const TextPoint old_end = end_point(old_code);
  const TextPoint new_end = end_point(new_code);
  TSInputEdit edit{};
  edit.start_byte = 0;
  edit.old_end_byte = static_cast<uint32_t>(old_code.size());
  edit.new_end_byte = static_cast<uint32_t>(new_code.size());
  edit.start_point = TSPoint{0, 0};
  edit.old_end_point = TSPoint{old_end.row, old_end.column};
  edit.new_end_point = TSPoint{new_end.row, new_end.column};
  return edit;
}

RecordPtr AnalysisService::peek(std::string_view code) {
  if (is_blank(code) || static_cast<int64_t>(code.size()) > settings_.MAX_FILE_SIZE) return nullptr;
  RecordPtr cached = get_cache(text_digest(code));
  return cached && has_content(*cached) ? cached : nullptr;
}

std::optional<std::string> AnalysisService::last_text(const std::string& file_path) const {
  const FileState* state = file_state(file_path);
  if (state == nullptr) return std::nullopt;
  return state->content;
}

const FileState* AnalysisService::file_state(const std::string& file_path) const {
  auto it = file_states_.find(file_path);
  return it == file_states_.end() ? nullptr : &it->second;
}

std::unique_ptr<ParseTree> AnalysisService::tree_for(std::string_view code,
                                                     const std::optional<std::string>& file_path) {
  FileState* state = nullptr;
  if (file_path) {
    auto it = file_states_.find(*file_path);
    if (it != file_states_.end() && it->second.tree) state = &it->second;
  }
  if (state == nullptr) return parser_.get_tree(code);

  if (state->content == code) {
    // The same text under the same path: its tree serves as it is.
    return std::move(state->tree);
  }

  // A changed text: one whole-buffer edit of the old tree, then a reparse against it.
  std::unique_ptr<ParseTree> old = std::move(state->tree);
  try {
    if (code.size() > UINT32_MAX || old->source.size() > UINT32_MAX) {
      throw std::runtime_error("text exceeds 4 GiB");
    }
    const TSInputEdit edit = whole_text_edit(old->source, code);
    ts_tree_edit(old->tree.get(), &edit);
  } catch (const std::exception& e) {
    logger()->warn("[Analysis] tree.edit failed; will full-parse. {}", e.what());
    old.reset();
  }
  try {
    auto fresh = std::make_unique<ParseTree>();
    fresh->tree = parser_.parse(code, old ? old->tree.get() : nullptr);
    if (!fresh->tree) throw std::runtime_error("the parser gave no tree");
    fresh->source.assign(code);
    return fresh;
  } catch (const std::exception& e) {
    logger()->warn("[Analysis] incremental parse failed; falling back to full parse. {}", e.what());
    return parser_.get_tree(code);
  }
}

RecordPtr AnalysisService::analyze(std::string_view code, const std::optional<std::string>& file_path_in,
                                   bool force) {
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

  // 3-4. The cache, keyed by the text alone.
  const std::string key = text_digest(code);
  if (!force) {
    if (RecordPtr cached = get_cache(key)) {
      if (has_content(*cached)) {
        logger()->debug("[Analysis] Returning cached non-empty result");
        return cached;
      }
      logger()->debug("[Analysis] Cached result empty; forcing fresh parse");
    }
  }

  // 5. The tree: incremental, reused, or fresh.
  std::unique_ptr<ParseTree> tree = tree_for(code, file_path);

  // 6. The record.
  auto record = std::make_shared<AnalysisRecord>();
  if (!tree) {
    logger()->debug("[Analysis] No tree produced; returning empty result");
  } else {
    *record = parser_.analyze_tree(tree.get(), code);
    normalize(*record);
  }

  // 7. The file state keeps the text and its tree (also when there is none).
  if (file_path) {
    FileState& state = file_states_[*file_path];
    state.content.assign(code);
    state.tree = std::move(tree);
    state.last_modified = clock_();
  }

  // 8. Only records with content are cached.
  RecordPtr result = std::move(record);
  if (has_content(*result)) {
    put_cache(key, result);
  } else {
    logger()->debug("[Analysis] Non-fatal: analysis empty; not caching.");
  }
  return result;
}

}  // namespace zorbel
