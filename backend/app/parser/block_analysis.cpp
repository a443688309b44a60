#include "app/parser/block_analysis.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "app/parser/text.h"
#include "app/utf8.h"

extern "C" const TSLanguage* tree_sitter_python();

namespace zorbel {
namespace {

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

// The ranges of `source` that a parse reads: all but the broken statements left out. Empty when
// nothing is left out; a single empty range when everything is.
std::vector<TSRange> included_ranges(std::string_view source, const std::vector<ByteSpan>& left_out) {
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
    add(next, gap.begin);
    next = gap.end;
  }
  add(next, source.size());
  return ranges;
}

std::size_t bytes_of(const BlockAnalysis& a) {
  std::size_t total = sizeof(BlockAnalysis) + a.rows.heap_bytes() + a.summary.heap_bytes();
  for (const ImportRecord& r : a.imports) {
    total += sizeof(ImportRecord) + r.module.capacity() + (r.import_name ? r.import_name->capacity() : 0) +
             (r.alias ? r.alias->capacity() : 0);
  }
  return total;
}

BlockAnalysisPtr analyze_block(BlockParser& parser, std::string_view code, const TextBlock& block) {
  auto out = std::make_shared<BlockAnalysis>();
  ParseTree tree;
  tree.source.assign(code.substr(block.begin, block.end - block.begin));
  const std::vector<TSRange> ranges = included_ranges(tree.source, block.left_out);
  if (!block.left_out.empty() && ranges.empty()) {
    // Nothing but broken statements: nothing to parse.
    out->summary = summarize_bindings(nullptr);
    out->has_error = true;
    out->heap_bytes = bytes_of(*out);
    return out;
  }
  tree.tree = parser.parse(tree.source, ranges);
  if (!tree.tree || ts_node_is_null(tree.root())) throw std::runtime_error("the parser gave no tree");
  SummarizedRows made = summarize_rows(tree);
  out->rows = std::move(made.rows);
  out->summary = std::move(made.summary);
  out->imports = std::move(made.imports);
  out->has_error = ts_node_has_error(tree.root()) || !block.left_out.empty();
  out->heap_bytes = bytes_of(*out);
  return out;
}

// The length of the longest common prefix and, of what lies past it in both, suffix.
std::pair<std::size_t, std::size_t> common_ends(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t prefix = 0;
  while (prefix < n && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < n - prefix && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
  return {prefix, suffix};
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
      it->end - it->begin != block.end - block.begin || it->left_out != block.left_out) {
    return nullptr;
  }
  return previous.analyses[static_cast<std::size_t>(it - previous.blocks.begin())];
}

// Bytes of blocks that one job parses at least, so that a job pays for its parser and thread.
constexpr std::size_t kJobBytes = 32 * 1024;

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
    // Names and callee texts are handed on as UTF-8 strings; bytes that are no UTF-8 would
    // reach every reader of the record (and the JSON answers) as they are.
    if (!is_valid_utf8(code)) throw std::runtime_error("text is not valid UTF-8");

    auto out = std::make_unique<BlockedText>();
    out->blocks = cut_blocks(code);
    out->analyses.resize(out->blocks.size());
    std::vector<std::size_t> missing;
    std::size_t missing_bytes = 0;
    const auto [prefix, suffix] =
        previous != nullptr ? common_ends(code, previous_text) : std::pair<std::size_t, std::size_t>{0, 0};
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
    const auto job = [&](std::size_t r) {
      try {
        BlockParser parser;
        for (std::size_t m = run_starts[r]; m < run_starts[r + 1]; ++m) {
          const std::size_t i = missing[m];
          out->analyses[i] = analyze_block(parser, code, out->blocks[i]);
        }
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
    for (const std::string& failure : failures) {
      if (!failure.empty()) {
        if (failure == "the parser gave no tree") {
          parse_note(notes, spdlog::level::warn, "Parser returned invalid tree");
          return nullptr;
        }
        throw std::runtime_error(failure);
      }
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
      const auto shift = static_cast<int32_t>(blocks.blocks[i].row);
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
  out.bindings.reserve(bindings);
  out.call_scopes.reserve(calls);
  out.callees.reserve(calls);
  out.name_sites.reserve(sites);

  // The module's bindings come first, in name order and, among equal names, in the order met;
  // each block's are already in that order, and blocks come in text order.
  std::vector<SummaryBinding> rest;  // the other scopes', in scope order
  rest.reserve(bindings);
  int32_t functions = 0;
  for (std::size_t i = 0; i < blocks.blocks.size(); ++i) {
    const BindingSummary& s = blocks.analyses[i]->summary;
    const auto shift = static_cast<int32_t>(blocks.blocks[i].row);
    const auto base = static_cast<int32_t>(out.scopes.size()) - 1;
    const auto scope_of = [base](int32_t scope) { return scope <= 0 ? scope : scope + base; };
    for (std::size_t k = 1; k < s.scopes.size(); ++k) {
      SummaryScope scope = s.scopes[k];
      scope.parent = scope_of(scope.parent);
      if (scope.function >= 0) scope.function += functions;
      scope.start = shifted(scope.start, shift);
      scope.end = shifted(scope.end, shift);
      out.scopes.push_back(std::move(scope));
    }
    for (SummaryBinding b : s.bindings) {
      b.scope = scope_of(b.scope);
      b.value_scope = scope_of(b.value_scope);
      if (b.defines >= 0) b.defines = scope_of(b.defines);
      (b.scope == 0 ? out.bindings : rest).push_back(std::move(b));
    }
    for (const int32_t scope : s.call_scopes) out.call_scopes.push_back(scope_of(scope));
    out.callees.insert(out.callees.end(), s.callees.begin(), s.callees.end());
    for (NameSite site : s.name_sites) {
      site.scope = scope_of(site.scope);
      site.at = shifted(site.at, shift);
      out.name_sites.push_back(std::move(site));
    }
    functions += static_cast<int32_t>(blocks.analyses[i]->rows.functions.size());
  }
  std::stable_sort(out.bindings.begin(), out.bindings.end(),
                   [](const SummaryBinding& a, const SummaryBinding& b) { return a.name < b.name; });
  const auto module_bindings = static_cast<uint32_t>(out.bindings.size());
  for (SummaryBinding& b : rest) out.bindings.push_back(std::move(b));
  for (SummaryScope& s : out.scopes) s.bindings_begin = s.bindings_end = 0;
  out.scopes[0].bindings_end = module_bindings;
  for (uint32_t i = module_bindings; i < out.bindings.size();) {
    const int32_t scope = out.bindings[i].scope;
    uint32_t j = i;
    while (j < out.bindings.size() && out.bindings[j].scope == scope) ++j;
    out.scopes[static_cast<std::size_t>(scope)].bindings_begin = i;
    out.scopes[static_cast<std::size_t>(scope)].bindings_end = j;
    i = j;
  }

  // The module spans the text's first token to its end, as the root of a whole parse does.
  SummaryScope& module = out.scopes[0];
  module.kind = ScopeKind::module;
  if (!blocks.analyses.empty()) {
    module.start = blocks.analyses.front()->summary.scopes[0].start;
    module.end = shifted(blocks.analyses.back()->summary.scopes[0].end,
                         static_cast<int32_t>(blocks.blocks.back().row));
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
