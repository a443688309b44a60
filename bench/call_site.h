// A call site as the language-server comparisons count it, and what our server's call
// hierarchy item says the site is.
//
// Thread-safe: values and pure functions.
#pragma once

#include <rapidjson/document.h>

#include <array>
#include <compare>
#include <string>
#include <string_view>

#include "lsp_peer.h"

namespace zorbel::bench::lsp_compare {

struct Site {
  std::string file;
  int line = 0;
  int character = 0;
  auto operator<=>(const Site&) const = default;
};

inline std::string where(const Site& s) {
  return s.file + ":" + std::to_string(s.line + 1) + ":" + std::to_string(s.character + 1);
}

// What our server says a site is, by the detail of its caller item (pyright's sites are read the
// same way; their kind is not used).
enum class SiteKind {
  plain,
  possible,             // the receiver's type is unknown: not resolved
  dispatch,             // a call in a base class reaching the target through its override
  constructor,          // `Cls(...)` as a caller of Cls.__init__ or __new__
  reference,            // a bound method loaded as a value, not called
  property_read,        // a read of a property's attribute
  property_assignment,  // an assignment to it
  decorator,            // a call of a decorated function, credited to the decorator's inner function
  applied,              // `@name` applying the target as a decorator
  through_variable,     // a call under a variable, attribute or import alias bound to the target
  through_parameter,    // a call of a parameter the target is handed to
  through_return,       // a call of what a call returns
};
constexpr std::array<SiteKind, 12> kSiteKinds = {SiteKind::plain,
                                                 SiteKind::possible,
                                                 SiteKind::dispatch,
                                                 SiteKind::constructor,
                                                 SiteKind::reference,
                                                 SiteKind::property_read,
                                                 SiteKind::property_assignment,
                                                 SiteKind::decorator,
                                                 SiteKind::applied,
                                                 SiteKind::through_variable,
                                                 SiteKind::through_parameter,
                                                 SiteKind::through_return};

// As the server's detail spells the kind (plain has no detail of its own).
inline const char* site_kind_name(SiteKind kind) {
  switch (kind) {
    case SiteKind::plain:
      return "plain";
    case SiteKind::possible:
      return "possible";
    case SiteKind::dispatch:
      return "dispatch";
    case SiteKind::constructor:
      return "constructor";
    case SiteKind::reference:
      return "reference";
    case SiteKind::property_read:
      return "property read";
    case SiteKind::property_assignment:
      return "property assignment";
    case SiteKind::decorator:
      return "decorator";
    case SiteKind::applied:
      return "applied";
    case SiteKind::through_variable:
      return "through a variable";
    case SiteKind::through_parameter:
      return "through a parameter";
    case SiteKind::through_return:
      return "through a return value";
  }
  return "?";
}

// The kind a caller item's detail names: the text before its ":" ("dispatch: calls the method
// this one overrides"), or the whole detail ("property read"). Any other detail, such as the
// caller's file name, marks plain calls.
inline SiteKind site_kind_of(const rapidjson::Value& item) {
  const rapidjson::Value* detail = member(item, {"detail"});
  if (detail == nullptr || !detail->IsString()) return SiteKind::plain;
  const std::string_view text = detail->GetString();
  const std::string_view head = text.substr(0, text.find(':'));
  for (const SiteKind kind : kSiteKinds) {
    if (head == site_kind_name(kind)) return kind;
  }
  return SiteKind::plain;
}

}  // namespace zorbel::bench::lsp_compare
