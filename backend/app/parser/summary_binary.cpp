/*
 * Turns a BindingSummary into a flat run of bytes and back. Writing goes through the scopes,
 * bindings, calls and name sites in one fixed order with no field tags, so the reader has to ask
 * for the same fields in the same order. Reading fills a local summary, then checks its indexes as
 * a whole, and only then moves the caller's view. The function indexes of scopes need a number the
 * bytes don't hold, so a separate check takes it from the caller.
 */
#include "app/parser/summary_binary.h"

#include <utility>
#include <vector>

#include "app/parser/binary_io.h"

namespace zorbel {
namespace {

using binary::ByteReader;

// The smallest encoded size of each item, for bounding counts by the bytes left: every field
// (a varint, a string's length, a bool, a byte) takes at least one byte.
constexpr std::size_t kScopeBytes = 18;
constexpr std::size_t kBindingBytes = 9;
constexpr std::size_t kNameSiteBytes = 7;

void put_point(std::string& out, SourcePoint p) {
  binary::put_i32(out, p.line);
  binary::put_i32(out, p.column);
}

// The line comes first, as put_point wrote it. Both are i32, so a swap would go unnoticed by the
// reader's checks.
SourcePoint read_point(ByteReader& in) {
  SourcePoint p;
  p.line = in.i32();
  p.column = in.i32();
  return p;
}

void put_strings(std::string& out, const std::vector<std::string>& strings) {
  binary::put_count(out, strings.size());
  for (const std::string& s : strings) binary::put_string(out, s);
}

std::vector<std::string> read_strings(ByteReader& in) {
  // Even an empty string takes one byte for its length, so the count can't exceed the bytes left,
  // which also bounds the reserve below.
  const std::size_t n = in.count(1);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n && in.ok(); ++i) out.push_back(in.string());
  return out;
}

// Checks what the reader cannot see one field at a time; see the header.
bool indexes_hold(const BindingSummary& s) {
  const auto n = static_cast<int64_t>(s.scopes.size());
  // With 3 scopes, 0 to 2 pass while -1 and 3 fail. Fields that may hold -1 have to allow it
  // themselves.
  const auto scope_ok = [n](int32_t i) { return i >= 0 && i < n; };
  // The emptiness test comes first because the others read scopes[0]. The module is the one scope
  // whose parent is -1.
  if (s.scopes.empty() || s.scopes[0].kind != ScopeKind::module || s.scopes[0].parent != -1) return false;
  for (std::size_t i = 0; i < s.scopes.size(); ++i) {
    const SummaryScope& scope = s.scopes[i];
    // An earlier scope: walks up the parents end at the module.
    if (i > 0 && (scope.parent < 0 || static_cast<std::size_t>(scope.parent) >= i)) return false;
    // -1 passes here; the upper limit is left to fits_record.
    if (scope.function < -1) return false;
    // The range is half-open: 2 to 5 covers bindings 2, 3 and 4, and equal ends mean a scope
    // without bindings. This has to come before the loop below, which indexes bindings with the
    // range.
    if (scope.bindings_begin > scope.bindings_end || scope.bindings_end > s.bindings.size()) return false;
    for (uint32_t b = scope.bindings_begin; b < scope.bindings_end; ++b) {
      if (s.bindings[b].scope != static_cast<int32_t>(i)) return false;
    }
  }
  for (const SummaryBinding& b : s.bindings) {
    // Only `defines` may be -1; `scope` and `value_scope` must each name a scope.
    if (!scope_ok(b.scope) || !scope_ok(b.value_scope) || (b.defines != -1 && !scope_ok(b.defines)))
      return false;
  }
  // One index i stands for the same call in all three lists. Each is stored with its own count, so
  // nothing but this test keeps their lengths equal.
  if (s.call_scopes.size() != s.callees.size() || s.call_arguments.size() != s.callees.size()) return false;
  for (const int32_t scope : s.call_scopes) {
    if (!scope_ok(scope)) return false;
  }
  for (const NameSite& site : s.name_sites) {
    if (!scope_ok(site.scope)) return false;
  }
  return true;
}

}  // namespace

// A field added, dropped or moved here needs the same change in read_binary_summary, and bytes
// written earlier no longer match.
void write_binary(std::string& out, const BindingSummary& summary) {
  binary::put_count(out, summary.scopes.size());
  for (const SummaryScope& s : summary.scopes) {
    binary::put_u8(out, static_cast<uint8_t>(s.kind));
    binary::put_i32(out, s.parent);
    put_point(out, s.start);
    put_point(out, s.end);
    binary::put_string(out, s.name);
    put_point(out, s.name_start);
    binary::put_i32(out, s.function);
    binary::put_u8(out, static_cast<uint8_t>(s.method));
    binary::put_bool(out, s.is_property_setter);
    binary::put_string(out, s.self_name);
    binary::put_string(out, s.returns);
    put_strings(out, s.returned);
    put_strings(out, s.bases);
    put_strings(out, s.parameters);
    put_strings(out, s.returned_items);
    binary::put_string(out, s.decorator);
    binary::put_u32(out, s.bindings_begin);
    binary::put_u32(out, s.bindings_end);
  }
  binary::put_count(out, summary.bindings.size());
  for (const SummaryBinding& b : summary.bindings) {
    binary::put_string(out, b.name);
    binary::put_u8(out, static_cast<uint8_t>(b.kind));
    binary::put_i32(out, b.scope);
    binary::put_i32(out, b.value_scope);
    binary::put_string(out, b.value);
    binary::put_string(out, b.module);
    binary::put_i32(out, b.level);
    binary::put_i32(out, b.defines);
    binary::put_bool(out, b.on_instance);
    put_point(out, b.at);
  }
  binary::put_count(out, summary.call_scopes.size());
  for (const int32_t scope : summary.call_scopes) binary::put_i32(out, scope);
  put_strings(out, summary.callees);
  put_strings(out, summary.call_arguments);
  binary::put_count(out, summary.name_sites.size());
  for (const NameSite& site : summary.name_sites) {
    binary::put_string(out, site.name);
    binary::put_string(out, site.receiver);
    put_point(out, site.at);
    binary::put_i32(out, site.end_column);
    binary::put_i32(out, site.scope);
    binary::put_bool(out, site.store);
    binary::put_u8(out, static_cast<uint8_t>(site.use));
  }
}

std::optional<BindingSummary> read_binary_summary(std::string_view& in) {
  ByteReader reader(in);
  BindingSummary summary;
  const std::size_t scopes = reader.count(kScopeBytes);
  summary.scopes.reserve(scopes);
  // A failed read ends the loop after the current item, which may be pushed half filled; the check
  // of reader.ok() at the end discards the whole summary.
  for (std::size_t i = 0; i < scopes && reader.ok(); ++i) {
    SummaryScope s;
    // The argument is the highest enumerator accepted, so one added after it must replace it here.
    // The same goes for the other enumerator calls.
    s.kind = reader.enumerator(ScopeKind::comprehension);
    s.parent = reader.i32();
    s.start = read_point(reader);
    s.end = read_point(reader);
    s.name = reader.string();
    s.name_start = read_point(reader);
    s.function = reader.i32();
    s.method = reader.enumerator(MethodKind::property);
    s.is_property_setter = reader.boolean();
    s.self_name = reader.string();
    s.returns = reader.string();
    s.returned = read_strings(reader);
    s.bases = read_strings(reader);
    s.parameters = read_strings(reader);
    s.returned_items = read_strings(reader);
    s.decorator = reader.string();
    s.bindings_begin = reader.u32();
    s.bindings_end = reader.u32();
    summary.scopes.push_back(std::move(s));
  }
  const std::size_t bindings = reader.count(kBindingBytes);
  summary.bindings.reserve(bindings);
  for (std::size_t i = 0; i < bindings && reader.ok(); ++i) {
    SummaryBinding b;
    b.name = reader.string();
    b.kind = reader.enumerator(BindingKind::nonlocal_decl);
    b.scope = reader.i32();
    b.value_scope = reader.i32();
    b.value = reader.string();
    b.module = reader.string();
    b.level = reader.i32();
    b.defines = reader.i32();
    b.on_instance = reader.boolean();
    b.at = read_point(reader);
    summary.bindings.push_back(std::move(b));
  }
  const std::size_t calls = reader.count(1);
  summary.call_scopes.reserve(calls);
  for (std::size_t i = 0; i < calls && reader.ok(); ++i) summary.call_scopes.push_back(reader.i32());
  summary.callees = read_strings(reader);
  summary.call_arguments = read_strings(reader);
  const std::size_t sites = reader.count(kNameSiteBytes);
  summary.name_sites.reserve(sites);
  for (std::size_t i = 0; i < sites && reader.ok(); ++i) {
    NameSite site;
    site.name = reader.string();
    site.receiver = reader.string();
    site.at = read_point(reader);
    site.end_column = reader.i32();
    site.scope = reader.i32();
    site.store = reader.boolean();
    site.use = reader.enumerator(NameUse::decorates);
    summary.name_sites.push_back(std::move(site));
  }
  // reader.ok() is asked first, so the index checks run only on a summary that was read
  // completely. `in` is assigned after both, which leaves it untouched on failure.
  if (!reader.ok() || !indexes_hold(summary)) return std::nullopt;
  in = reader.rest();
  return summary;
}

bool fits_record(const BindingSummary& summary, std::size_t function_count) {
  for (const SummaryScope& s : summary.scopes) {
    // Negative values are skipped before the cast, which would turn -1 into a huge index. With
    // function_count 3, indexes 0 to 2 pass and 3 fails.
    if (s.function >= 0 && static_cast<std::size_t>(s.function) >= function_count) return false;
  }
  return true;
}

}  // namespace zorbel
