#include "app/parser/block_analysis.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "app/parser/scratch_arena.h"
#include "app/parser/text.h"
#include "app/utf8.h"

extern "C" const TSLanguage* tree_sitter_python();

namespace zorbel {
namespace {

// Tree-sitter gave no tree for a block (as for a parse it was told to stop).
struct NoTree : std::runtime_error {
  NoTree() : std::runtime_error("the parser gave no tree") {}
};

// A tree-sitter parser for the blocks of one job. Made where the job runs, so that inside a
// scratch scope it lives (and goes) with the scope's trees.
class BlockParser {
 public:
  BlockParser() : parser_(ts_parser_new()) {
    if (parser_ == nullptr || !ts_parser_set_language(parser_, tree_sitter_python())) {
      ts_parser_delete(parser_);
      throw std::runtime_error("no Python parser could be had from the tree-sitter library");
    }
  }
  ~BlockParser() { ts_parser_delete(parser_); }
  BlockParser(const BlockParser&) = delete;
  BlockParser& operator=(const BlockParser&) = delete;

  // The tree of `source` with the byte ranges `included` alone (all of it when empty).
  TreePtr parse(const std::string& source, const std::vector<TSRange>& included) {
    if (!ts_parser_set_included_ranges(parser_, included.empty() ? nullptr : included.data(),
                                       static_cast<uint32_t>(included.size()))) {
      throw std::runtime_error("tree-sitter refused the ranges of a block");
    }
    return TreePtr(
        ts_parser_parse_string(parser_, nullptr, source.data(), static_cast<uint32_t>(source.size())));
  }

 private:
  TSParser* parser_;
};

// The point of byte `at` of `text`, counting on from `from` at byte `from_byte`.
TSPoint advance(std::string_view text, std::size_t from_byte, TSPoint from, std::size_t at) {
  for (std::size_t i = from_byte; i < at; ++i) {
    if (text[i] == '\n') {
      ++from.row;
      from.column = 0;
    } else {
      ++from.column;
    }
  }
  return from;
}

// The ranges of `source` (a piece after `offset` bytes of header) that a parse reads: all but the
// broken statements left out. Empty when nothing is left out; empty too when everything is, which
// `left_out` then tells.
std::vector<TSRange> included_ranges(std::string_view source, std::size_t offset,
                                     const std::vector<ByteSpan>& left_out) {
  std::vector<TSRange> ranges;
  if (left_out.empty()) return ranges;
  std::size_t at = 0;
  TSPoint point{0, 0};
  const auto add = [&](std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    const TSPoint start = advance(source, at, point, begin);
    const TSPoint stop = advance(source, begin, start, end);
    ranges.push_back(TSRange{start, stop, static_cast<uint32_t>(begin), static_cast<uint32_t>(end)});
    at = end;
    point = stop;
  };
  std::size_t next = 0;
  for (const ByteSpan& gap : left_out) {
    add(next, offset + gap.begin);
    next = offset + gap.end;
  }
  add(next, source.size());
  // Only the header left: nothing of the piece is read.
  if (ranges.size() == 1 && offset > 0 && ranges[0].end_byte <= offset) ranges.clear();
  return ranges;
}

// A piece of a class parsed behind the class's header keeps only what lies in the class's body:
// the header's own calls, names and scopes belong to the class's first piece. Its class scope
// becomes scope 1, the body's scopes follow. False when the tree holds no class at the top.
bool strip_header(BlockAnalysis& a) {
  BindingSummary& s = a.summary;
  std::size_t cls = 1;
  while (cls < s.scopes.size() && !(s.scopes[cls].kind == ScopeKind::class_body && s.scopes[cls].parent == 0))
    ++cls;
  if (cls >= s.scopes.size()) return false;
  const auto index = [cls](int32_t scope) {
    return scope <= 0 || static_cast<std::size_t>(scope) < cls ? -1 : scope - static_cast<int32_t>(cls) + 1;
  };
  BindingSummary kept;
  kept.scopes.push_back(s.scopes[0]);
  for (std::size_t k = cls; k < s.scopes.size(); ++k) {
    SummaryScope scope = std::move(s.scopes[k]);
    scope.parent = k == cls ? 0 : index(scope.parent);
    kept.scopes.push_back(std::move(scope));
  }
  for (SummaryBinding& b : s.bindings) {
    if (index(b.scope) < 0) continue;
    b.scope = index(b.scope);
    b.value_scope = index(b.value_scope);
    if (b.defines >= 0) b.defines = index(b.defines);
    kept.bindings.push_back(std::move(b));
  }
  CallList calls;
  const TextArena& arena = a.rows.calls.text();
  if (arena.size() > 0) calls.text().add(arena.bytes());  // the rows' references stay as they are
  for (std::size_t i = 0; i < s.call_scopes.size() && i < a.rows.calls.size(); ++i) {
    if (index(s.call_scopes[i]) < 0) continue;
    kept.call_scopes.push_back(index(s.call_scopes[i]));
    kept.callees.push_back(std::move(s.callees[i]));
    if (i < s.call_arguments.size()) kept.call_arguments.push_back(std::move(s.call_arguments[i]));
    calls.push_back_row(a.rows.calls.rows()[i]);
  }
  for (NameSite& site : s.name_sites) {
    if (index(site.scope) < 0) continue;
    site.scope = index(site.scope);
    kept.name_sites.push_back(std::move(site));
  }
  a.rows.calls = std::move(calls);
  a.summary = std::move(kept);
  a.continues_class = true;
  return true;
}

std::size_t bytes_of(const BlockAnalysis& a) {
  std::size_t total = sizeof(BlockAnalysis) + a.rows.heap_bytes() + a.summary.heap_bytes();
  for (const ImportRecord& r : a.imports) {
    total += sizeof(ImportRecord) + r.module.capacity() + (r.import_name ? r.import_name->capacity() : 0) +
             (r.alias ? r.alias->capacity() : 0);
  }
  return total;
}

BlockAnalysisPtr analyze_block(BlockParser& parser, std::string_view code, const TextBlock& block,
                               bool with_header = true) {
  auto out = std::make_shared<BlockAnalysis>();
  ParseTree tree;
  const bool header = with_header && block.header.end > block.header.begin;
  if (header) tree.source.assign(code.substr(block.header.begin, block.header.end - block.header.begin));
  const std::size_t offset = tree.source.size();
  tree.source.append(code.substr(block.begin, block.end - block.begin));
  const std::vector<TSRange> ranges = included_ranges(tree.source, offset, block.left_out);
  if (!block.left_out.empty() && ranges.empty()) {
    // Nothing but broken statements: nothing to parse.
    out->summary = summarize_bindings(nullptr);
    out->has_error = true;
    out->parsed = false;
    out->heap_bytes = bytes_of(*out);
    return out;
  }
  tree.tree = parser.parse(tree.source, ranges);
  if (!tree.tree || ts_node_is_null(tree.root())) throw NoTree();
  SummarizedRows made = summarize_rows(tree);
  out->rows = std::move(made.rows);
  out->summary = std::move(made.summary);
  out->imports = std::move(made.imports);
  out->has_error = ts_node_has_error(tree.root()) || !block.left_out.empty();
  // A header that does not parse as a class: the piece on its own, as it stands.
  if (header && !strip_header(*out)) return analyze_block(parser, code, block, false);
  out->heap_bytes = bytes_of(*out);
  return out;
}

// The length of the longest common prefix and, of what lies past it in both, suffix. Compares a
// few kilobytes at a time with memcmp, then byte by byte within the first run that differs.
std::pair<std::size_t, std::size_t> common_ends(std::string_view a, std::string_view b) {
  constexpr std::size_t kRun = 4096;
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t prefix = 0;
  while (prefix + kRun <= n && std::memcmp(a.data() + prefix, b.data() + prefix, kRun) == 0) prefix += kRun;
  while (prefix < n && a[prefix] == b[prefix]) ++prefix;
  const std::size_t most = n - prefix;
  std::size_t suffix = 0;
  while (suffix + kRun <= most &&
         std::memcmp(a.data() + a.size() - suffix - kRun, b.data() + b.size() - suffix - kRun, kRun) == 0) {
    suffix += kRun;
  }
  while (suffix < most && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
  return {prefix, suffix};
}

// True when `code` is UTF-8, knowing that its first `prefix` and last `suffix` bytes are those of
// a text that is: only the bytes between them, and the characters they may cut, are read.
bool is_valid_utf8_between(std::string_view code, std::size_t prefix, std::size_t suffix) {
  constexpr std::size_t kLongest = 4;  // bytes of one UTF-8 sequence
  std::size_t from = prefix > kLongest ? prefix - kLongest : 0;
  std::size_t to =
      code.size() - suffix + kLongest < code.size() ? code.size() - suffix + kLongest : code.size();
  // Start and end on character boundaries: a continuation byte (10xxxxxx) begins none.
  while (from > 0 && (static_cast<unsigned char>(code[from]) & 0xC0) == 0x80) --from;
  while (to < code.size() && (static_cast<unsigned char>(code[to]) & 0xC0) == 0x80) ++to;
  return is_valid_utf8(code.substr(from, to - from));
}

// The analysis `previous` holds for `block` of `code`, or null: a block with the same bytes that
// lies in the part both texts share at their start, or at their end.
BlockAnalysisPtr reusable(const TextBlock& block, std::string_view code, const BlockedText& previous,
                          std::string_view previous_text, std::size_t prefix, std::size_t suffix) {
  std::size_t old_begin = 0;
  if (block.end <= prefix) {
    old_begin = block.begin;
  } else if (block.begin >= code.size() - suffix) {
    old_begin = block.begin - code.size() + previous_text.size();
  } else {
    return nullptr;
  }
  const auto it = std::lower_bound(previous.blocks.begin(), previous.blocks.end(), old_begin,
                                   [](const TextBlock& b, std::size_t at) { return b.begin < at; });
  if (it == previous.blocks.end() || it->begin != old_begin ||
      it->end - it->begin != block.end - block.begin || it->left_out != block.left_out ||
      it->header_rows != block.header_rows ||
      code.substr(block.header.begin, block.header.end - block.header.begin) !=
          previous_text.substr(it->header.begin, it->header.end - it->header.begin)) {
    return nullptr;
  }
  return previous.analyses[static_cast<std::size_t>(it - previous.blocks.begin())];
}

// Bytes of blocks that one job parses at least, so that a job pays for its parser and thread.
constexpr std::size_t kJobBytes = 32 * 1024;

// The scratch pages a thread keeps after a job: about what one job's trees take, so that the next
// job does not fault them in again while a request's threads do not hold large parses' peaks.
constexpr std::size_t kJobKeptBytes = std::size_t{4} << 20;

// What turns a block analysis's rows into the text's: a piece parsed behind a header counts its
// rows from the header's first.
int32_t row_shift(const TextBlock& block, const BlockAnalysis& analysis) {
  return static_cast<int32_t>(block.row) -
         (analysis.continues_class ? static_cast<int32_t>(block.header_rows) : 0);
}

SourcePoint shifted(SourcePoint p, int32_t rows) { return SourcePoint{p.line + rows, p.column}; }

TextRef shifted(TextRef ref, uint32_t base) {
  return ref.is_none() ? ref : TextRef{ref.offset + base, ref.size};
}

}  // namespace

std::size_t BlockedText::heap_bytes() const {
  std::size_t total = blocks.capacity() * sizeof(TextBlock) + analyses.capacity() * sizeof(BlockAnalysisPtr);
  for (const TextBlock& b : blocks) total += b.left_out.capacity() * sizeof(ByteSpan);
  for (const BlockAnalysisPtr& a : analyses) total += a->heap_bytes;
  return total;
}

bool BlockedText::has_error() const {
  return std::any_of(analyses.begin(), analyses.end(),
                     [](const BlockAnalysisPtr& a) { return a->has_error; });
}

std::unique_ptr<BlockedText> analyze_blocks(std::string_view code, const BlockedText* previous,
                                            std::string_view previous_text, const JobRunner* runner,
                                            ParseNotes* notes) {
  if (is_blank(code)) {
    parse_note(notes, spdlog::level::debug, "Empty code provided to get_tree");
    return nullptr;
  }
  try {
    if (code.size() > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("text exceeds 4 GiB");
    const auto [prefix, suffix] =
        previous != nullptr ? common_ends(code, previous_text) : std::pair<std::size_t, std::size_t>{0, 0};
    // Names and callee texts are handed on as UTF-8 strings; bytes that are no UTF-8 would
    // reach every reader of the record (and the JSON answers) as they are. The previous text
    // was checked when its blocks were made.
    if (previous != nullptr ? !is_valid_utf8_between(code, prefix, suffix) : !is_valid_utf8(code)) {
      throw std::runtime_error("text is not valid UTF-8");
    }

    auto out = std::make_unique<BlockedText>();
    out->blocks = previous != nullptr
                      ? cut_blocks(code, PreviousCut{previous->blocks, previous_text.size(), prefix, suffix})
                      : cut_blocks(code);
    {
      // The last block starts a line: the text ends where that block's bytes end, from its row.
      const TextBlock& last = out->blocks.back();
      const TextPoint tail = end_point(code.substr(last.begin));
      out->end =
          SourcePoint{static_cast<int32_t>(last.row + tail.row + 1), static_cast<int32_t>(tail.column)};
    }
    out->analyses.resize(out->blocks.size());
    std::vector<std::size_t> missing;
    std::size_t missing_bytes = 0;
    for (std::size_t i = 0; i < out->blocks.size(); ++i) {
      const TextBlock& b = out->blocks[i];
      if (previous != nullptr) {
        out->analyses[i] = reusable(b, code, *previous, previous_text, prefix, suffix);
      }
      if (!out->analyses[i]) {
        missing.push_back(i);
        missing_bytes += b.end - b.begin;
      }
    }

    // The blocks to parse, in runs of about equal bytes: one run per job.
    const std::size_t threads = runner != nullptr ? std::max<std::size_t>(runner->threads, 1) : 1;
    const std::size_t jobs =
        std::clamp<std::size_t>(missing_bytes / kJobBytes, 1, std::max<std::size_t>(threads * 4, 1));
    std::vector<std::size_t> run_starts;  // into `missing`
    {
      const std::size_t per_job = missing_bytes / jobs + 1;
      std::size_t bytes = 0;
      for (std::size_t m = 0; m < missing.size(); ++m) {
        if (run_starts.empty() || bytes >= per_job) {
          run_starts.push_back(m);
          bytes = 0;
        }
        const TextBlock& b = out->blocks[missing[m]];
        bytes += b.end - b.begin;
      }
      run_starts.push_back(missing.size());
    }
    const std::size_t runs = run_starts.size() - 1;
    std::vector<std::string> failures(runs);
    std::vector<char> no_tree(runs, 0);
    const auto job = [&](std::size_t r) {
      try {
        // The job's trees live in the thread's scratch arena (when installed), dropped whole when
        // the job ends: no tree is freed node by node, and no thread's heap keeps a large parse's
        // peak. Inside a scope the caller opened (an index worker's), the caller's holds.
        const ScratchScope scratch(kJobKeptBytes);
        BlockParser parser;
        for (std::size_t m = run_starts[r]; m < run_starts[r + 1]; ++m) {
          const std::size_t i = missing[m];
          out->analyses[i] = analyze_block(parser, code, out->blocks[i]);
        }
      } catch (const NoTree&) {
        no_tree[r] = 1;
      } catch (const std::exception& e) {
        failures[r] = e.what();
        if (failures[r].empty()) failures[r] = "unknown failure";
      }
    };
    if (runs > 1 && runner != nullptr && runner->run && threads > 1) {
      runner->run(runs, job);
    } else {
      for (std::size_t r = 0; r < runs; ++r) job(r);
    }
    for (std::size_t r = 0; r < runs; ++r) {
      if (no_tree[r] != 0) {
        parse_note(notes, spdlog::level::warn, "Parser returned invalid tree");
        return nullptr;
      }
      if (!failures[r].empty()) throw std::runtime_error(failures[r]);
    }
    return out;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    parse_note(notes, spdlog::level::err, "Failed to get tree: {}", e.what());
    return nullptr;
  }
}

AnalysisRecord merge_record(const BlockedText& blocks, std::string_view code, ParseNotes* notes,
                            const DecoratorMap* decorators) {
  try {
    if (code.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
      throw std::runtime_error("text of 2 GiB or more: positions would not fit in 32 bits");
    }
    AnalysisRecord record;
    std::size_t functions = 0;
    std::size_t calls = 0;
    std::size_t call_text = 0;
    for (const BlockAnalysisPtr& a : blocks.analyses) {
      if (a->rows.failure) throw std::runtime_error(*a->rows.failure);
      functions += a->rows.functions.size();
      calls += a->rows.calls.size();
      call_text += a->rows.call_text_bytes;
    }
    const std::size_t budget = call_text_budget(code.size());
    if (call_text > budget) {
      throw std::runtime_error("call entries would hold more than " + std::to_string(budget) +
                               " bytes of text");
    }
    record.functions.reserve(functions);
    record.calls.reserve(calls);
    for (std::size_t i = 0; i < blocks.blocks.size(); ++i) {
      const RecordRows& rows = blocks.analyses[i]->rows;
      const int32_t shift = row_shift(blocks.blocks[i], *blocks.analyses[i]);
      if (!rows.functions.empty()) {
        const uint32_t base = record.functions.text().add(rows.functions.text().bytes()).offset;
        for (FunctionRow row : rows.functions.rows()) {
          row.name = shifted(row.name, base);
          row.line += shift;
          row.end_line += shift;
          record.functions.push_back_row(row);
        }
      }
      if (!rows.calls.empty()) {
        const uint32_t base = record.calls.text().add(rows.calls.text().bytes()).offset;
        for (CallRow row : rows.calls.rows()) {
          row.name = shifted(row.name, base);
          row.full_text = shifted(row.full_text, base);
          row.receiver = shifted(row.receiver, base);
          row.caller_function = shifted(row.caller_function, base);
          row.file_path = shifted(row.file_path, base);
          row.line += shift;
          record.calls.push_back_row(row);
        }
      }
    }
    record = complete_record(std::move(record), code, decorators);
    parse_note(notes, spdlog::level::info, " Analyzed tree: {} functions, {} calls",
               record.metadata.function_count, record.metadata.call_count);
    return record;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    parse_note(notes, spdlog::level::err, "Failed to analyze tree: {}", e.what());
    return AnalysisRecord{};
  }
}

BindingSummary merge_summary(const BlockedText& blocks) {
  BindingSummary out;
  out.scopes.emplace_back();  // the module's, filled in below
  std::size_t scopes = 1;
  std::size_t bindings = 0;
  std::size_t calls = 0;
  std::size_t sites = 0;
  for (const BlockAnalysisPtr& a : blocks.analyses) {
    scopes += a->summary.scopes.size() - 1;
    bindings += a->summary.bindings.size();
    calls += a->summary.callees.size();
    sites += a->summary.name_sites.size();
  }
  out.scopes.reserve(scopes);
  out.call_scopes.reserve(calls);
  out.callees.reserve(calls);
  out.call_arguments.reserve(calls);
  out.name_sites.reserve(sites);

  std::vector<SummaryBinding> module;  // the module scope's, block by block
  std::vector<SummaryBinding> rest;    // the other scopes', in scope order but for classes in pieces
  rest.reserve(bindings);
  int32_t functions = 0;
  int32_t open_class = -1;  // the scope of the class that the last block of whole statements opens
  for (std::size_t i = 0; i < blocks.blocks.size(); ++i) {
    const BlockAnalysis& a = *blocks.analyses[i];
    const BindingSummary& s = a.summary;
    const int32_t shift = row_shift(blocks.blocks[i], a);
    const auto base = static_cast<int32_t>(out.scopes.size()) - 1;
    // A class's later piece: its scope 1 is the class, its body's scopes follow.
    const bool continues = a.continues_class && open_class > 0 && s.scopes.size() > 1;
    const auto scope_of = [&](int32_t scope) {
      if (scope <= 0) return scope;
      if (!continues) return scope + base;
      return scope == 1 ? open_class : scope - 1 + base;
    };
    if (continues) out.scopes[static_cast<std::size_t>(open_class)].end = shifted(s.scopes[1].end, shift);
    const std::size_t first_new = out.scopes.size();
    for (std::size_t k = continues ? 2 : 1; k < s.scopes.size(); ++k) {
      SummaryScope scope = s.scopes[k];
      scope.parent = scope_of(scope.parent);
      if (scope.function >= 0) scope.function += functions;
      scope.start = shifted(scope.start, shift);
      scope.end = shifted(scope.end, shift);
      scope.name_start = shifted(scope.name_start, shift);
      out.scopes.push_back(std::move(scope));
    }
    if (!continues) {
      open_class = -1;
      for (std::size_t k = first_new; k < out.scopes.size() && open_class < 0; ++k) {
        if (out.scopes[k].kind == ScopeKind::class_body && out.scopes[k].parent == 0) {
          open_class = static_cast<int32_t>(k);
        }
      }
    }
    for (SummaryBinding b : s.bindings) {
      b.at = shifted(b.at, shift);
      b.scope = scope_of(b.scope);
      b.value_scope = scope_of(b.value_scope);
      if (b.defines >= 0) b.defines = scope_of(b.defines);
      (b.scope == 0 ? module : rest).push_back(std::move(b));
    }
    for (const int32_t scope : s.call_scopes) out.call_scopes.push_back(scope_of(scope));
    out.callees.insert(out.callees.end(), s.callees.begin(), s.callees.end());
    out.call_arguments.insert(out.call_arguments.end(), s.call_arguments.begin(), s.call_arguments.end());
    for (NameSite site : s.name_sites) {
      site.scope = scope_of(site.scope);
      site.at = shifted(site.at, shift);
      out.name_sites.push_back(std::move(site));
    }
    functions += static_cast<int32_t>(a.rows.functions.size());
  }

  // Bindings by scope, then name, then the order met, as one walk of the whole text sorts them.
  // Each block's run of a scope is sorted already: a scope whose bindings come from several
  // blocks (the module, a class in pieces) is merged by name, the earlier block's first among
  // equals; the others are only placed.
  const auto by_name = [](const SummaryBinding& x, const SummaryBinding& y) { return x.name < y.name; };
  std::stable_sort(module.begin(), module.end(), by_name);
  std::vector<uint32_t> starts(out.scopes.size() + 1, 0);
  starts[1] = static_cast<uint32_t>(module.size());
  for (const SummaryBinding& b : rest) ++starts[static_cast<std::size_t>(b.scope) + 1];
  for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
  out.bindings.resize(module.size() + rest.size());
  std::move(module.begin(), module.end(), out.bindings.begin());
  {
    std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
    for (SummaryBinding& b : rest) out.bindings[next[static_cast<std::size_t>(b.scope)]++] = std::move(b);
  }
  for (std::size_t k = 0; k < out.scopes.size(); ++k) {
    SummaryScope& scope = out.scopes[k];
    scope.bindings_begin = starts[k] == starts[k + 1] ? 0 : starts[k];
    scope.bindings_end = starts[k] == starts[k + 1] ? 0 : starts[k + 1];
    if (k > 0 && scope.kind == ScopeKind::class_body && starts[k + 1] - starts[k] > 1) {
      std::stable_sort(out.bindings.begin() + starts[k], out.bindings.begin() + starts[k + 1], by_name);
    }
  }

  // The module spans the text's first token to its end, as the root of a whole parse does.
  SummaryScope& root = out.scopes[0];
  root.kind = ScopeKind::module;
  for (std::size_t i = 0; i < blocks.analyses.size(); ++i) {
    if (!blocks.analyses[i]->parsed) continue;
    root.start = shifted(blocks.analyses[i]->summary.scopes[0].start,
                         row_shift(blocks.blocks[i], *blocks.analyses[i]));
    root.end = blocks.end;
    root.name_start = root.start;
    break;
  }
  return out;
}

std::vector<ImportRecord> merge_imports(const BlockedText& blocks) {
  std::vector<ImportRecord> out;
  for (const BlockAnalysisPtr& a : blocks.analyses)
    out.insert(out.end(), a->imports.begin(), a->imports.end());
  return out;
}

}  // namespace zorbel
