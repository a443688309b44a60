#include "app/parser/record_builder.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zorbel {
namespace {

// Where the called name starts: the call's start point advanced over the callee text up to
// and including its last ".". Line feeds start a new row; every other byte is one column.
TSPoint name_position(TSPoint call_start, std::string_view callee, std::size_t name_offset) {
  TSPoint p = call_start;
  for (std::size_t i = 0; i < name_offset; ++i) {
    if (callee[i] == '\n') {
      ++p.row;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Bounds on what one record may hold. A text far below any size limit can ask for a record
// quadratic in its length (each callee text of a long method chain repeats the chain before
// it; each call inside a function repeats the function's name) or multiplicative in it (each
// call of a decorated function is credited once per decorator entry and inner function).
// Past these bounds the analysis fails like any other failure, with the empty record, instead
// of exhausting memory. Ordinary code stays orders of magnitude below them.
constexpr std::size_t kCallTextBaseBudget = std::size_t{64} << 20;  // bytes
constexpr std::size_t kCallTextBudgetPerSourceByte = 16;
constexpr std::size_t kCreditedPositionBudget = std::size_t{1} << 20;  // beyond one per call

// Positions are stored in 32 bits (see record.h): a text below this size keeps every line and
// column within int32_t.
constexpr std::size_t kMaxAnalysedBytes = std::numeric_limits<int32_t>::max();

}  // namespace

std::size_t call_text_budget(std::size_t source_bytes) {
  return kCallTextBaseBudget + kCallTextBudgetPerSourceByte * source_bytes;
}

RecordBuilder::RecordBuilder(const ParseTree& tree)
    : tree_(tree), call_text_budget_(call_text_budget(tree.source.size())) {
  if (tree.source.size() >= kMaxAnalysedBytes)
    fail("text of 2 GiB or more: positions would not fit in 32 bits");
}

void RecordBuilder::fail(std::string why) {
  if (!failure_) failure_ = std::move(why);
}

std::string_view RecordBuilder::node_text(TSNode node) const {
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  if (start > end || end > tree_.source.size()) {
    throw std::runtime_error("node range lies outside the source text");
  }
  return std::string_view(tree_.source).substr(start, end - start);
}

TextRef RecordBuilder::copy_slice(std::size_t start, std::size_t end) {
  TextArena& arena = record_.calls.text();
  const bool extends = run_open_ && start >= run_start_ && start <= run_end_ &&
                       arena.size() == run_at_ + (run_end_ - run_start_);  // nothing added since
  if (!extends) {
    run_open_ = true;
    run_start_ = start;
    run_end_ = start;
    run_at_ = arena.size();
  }
  if (end > run_end_) {
    arena.add(std::string_view(tree_.source).substr(run_end_, end - run_end_));
    run_end_ = end;
  }
  return TextRef{static_cast<uint32_t>(run_at_ + (start - run_start_)), static_cast<uint32_t>(end - start)};
}

int32_t RecordBuilder::add_function(TSNode definition, TSNode name_node) {
  if (failure_ || ts_node_is_null(name_node)) return kNoFunction;
  try {
    const TSPoint start = ts_node_start_point(definition);
    const TSPoint end = ts_node_end_point(definition);
    const std::string_view name = node_text(name_node);
    record_.functions.push_back_row(
        FunctionRow{record_.functions.text().add(name), static_cast<int32_t>(int64_t{start.row} + 1),
                    static_cast<int32_t>(int64_t{end.row} + 1), static_cast<int32_t>(start.column),
                    static_cast<int32_t>(end.column)});
    functions_.push_back({name});
    return static_cast<int32_t>(functions_.size() - 1);
  } catch (const std::exception& e) {
    fail(e.what());
    return kNoFunction;
  }
}

void RecordBuilder::add_call(TSNode call_node, TSNode callee, int32_t enclosing) {
  if (failure_) return;
  try {
    Enclosing* caller = enclosing >= 0 && static_cast<std::size_t>(enclosing) < functions_.size()
                            ? &functions_[static_cast<std::size_t>(enclosing)]
                            : nullptr;
    const std::string_view text = node_text(callee);
    // The text an answer writes out for this call: full_text, plus name and receiver (disjoint
    // parts of it), plus the enclosing name. The record shares most of these bytes, but the
    // answers repeat them in full, so they are what the budget counts.
    call_text_bytes_ += 2 * text.size() + (caller == nullptr ? 0 : caller->name.size());
    if (call_text_bytes_ > call_text_budget_) {
      return fail("call entries would hold more than " + std::to_string(call_text_budget_) +
                  " bytes of text");
    }
    const std::size_t first_dot = text.find('.');
    const std::size_t last_dot = text.rfind('.');
    const std::size_t name_offset = last_dot == std::string_view::npos ? 0 : last_dot + 1;
    const TSPoint at = name_position(ts_node_start_point(call_node), text, name_offset);
    const std::size_t start_byte = ts_node_start_byte(callee);
    CallRow call;
    call.full_text = copy_slice(start_byte, start_byte + text.size());
    call.name = TextRef{call.full_text.offset + static_cast<uint32_t>(name_offset),
                        static_cast<uint32_t>(text.size() - name_offset)};
    call.line = static_cast<int32_t>(int64_t{at.row} + 1);
    call.column = static_cast<int32_t>(at.column);
    call.end_column = call.column + static_cast<int32_t>(call.name.size);
    call.receiver = first_dot == std::string_view::npos
                        ? TextRef::none()
                        : TextRef{call.full_text.offset, static_cast<uint32_t>(first_dot)};
    call.caller_function = TextRef::none();
    call.file_path = TextRef::none();
    if (caller != nullptr) {
      if (caller->name_in_calls.is_none()) caller->name_in_calls = record_.calls.text().add(caller->name);
      call.caller_function = caller->name_in_calls;
    }
    record_.calls.push_back_row(call);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

RecordRows RecordBuilder::take_rows() && {
  RecordRows rows;
  rows.functions = std::move(record_.functions);
  rows.calls = std::move(record_.calls);
  rows.call_text_bytes = call_text_bytes_;
  rows.failure = std::move(failure_);
  return rows;
}

AnalysisRecord RecordBuilder::finish(std::string_view code, const DecoratorMap* scanned) && {
  if (failure_) throw std::runtime_error(*failure_);
  return complete_record(std::move(record_), code, scanned);
}

AnalysisRecord complete_record(AnalysisRecord record, std::string_view code, const DecoratorMap* scanned) {
  // B. The defined names.
  std::unordered_set<std::string_view> defined;
  defined.reserve(record.functions.size());
  for (const FunctionView f : record.functions) defined.insert(f.name());

  // C. The decorator scan over the whole text.
  DecoratorMap own_scan;
  if (scanned == nullptr) own_scan = scan_decorators(code);
  const DecoratorMap& decorators = scanned != nullptr ? *scanned : own_scan;

  // D. The inner-function map, for the names that step E can reach through a decorator: a
  // function's list holds the other-named functions that lie within its lines. A later entry
  // of the same name replaces the list only when its own list is not empty.
  std::unordered_set<std::string_view> decorator_names;
  for (const auto& [fname, names] : decorators) {
    if (defined.count(fname) == 0) continue;
    for (const auto& d : names) decorator_names.insert(d);
  }
  std::unordered_map<std::string_view, std::vector<std::string_view>> inner;
  if (!decorator_names.empty()) {
    const auto& functions = record.functions;
    // Entries come in document order, so their start lines never decrease and the entries
    // that start within a function's lines form one run; the check keeps the full scan
    // for any tree where that would not hold.
    const bool by_line =
        std::is_sorted(functions.begin(), functions.end(),
                       [](const FunctionView& a, const FunctionView& b) { return a.line() < b.line(); });
    for (const FunctionView outer : functions) {
      if (decorator_names.count(outer.name()) == 0) continue;
      auto it = functions.begin();
      if (by_line) {
        it = std::lower_bound(functions.begin(), functions.end(), outer.line(),
                              [](const FunctionView& f, int64_t line) { return f.line() < line; });
      }
      std::vector<std::string_view> found;
      for (; it != functions.end(); ++it) {
        const FunctionView f = *it;
        if (by_line && f.line() > outer.end_line()) break;
        if (f.name() != outer.name() && f.line() >= outer.line() && f.end_line() <= outer.end_line()) {
          found.push_back(f.name());
        }
      }
      if (!found.empty()) inner[outer.name()] = std::move(found);
    }
  }

  // E. The callers, with the credits that decorators pass on to their inner functions.
  const std::size_t position_budget = record.calls.size() + kCreditedPositionBudget;
  std::size_t positions = 0;
  const auto add_position = [&](std::string_view name, const CallView& call) {
    if (++positions > position_budget) {
      throw std::runtime_error("callers_by_func would hold more than " + std::to_string(position_budget) +
                               " positions");
    }
    record.callers_by_func.add(name, call.line(), call.column(), call.end_column());
  };
  for (const CallView call : record.calls) {
    if (defined.count(call.name()) == 0) continue;
    add_position(call.name(), call);
    const auto* decorated_by = decorators.find(call.name());
    if (decorated_by == nullptr) continue;
    for (const auto& decorator : *decorated_by) {
      auto it = inner.find(decorator);
      if (it == inner.end()) continue;
      for (const auto& credited : it->second) add_position(credited, call);
    }
  }

  // F. The counts.
  normalize(record);
  return record;
}

}  // namespace zorbel
