// The JSON answers of the view routes (highlight, navigate, dead code, CodeLens, close): compact,
// keys in declared order, with test printers of the same form.
//
// Thread-safe: pure functions over values.
#pragma once

#include <iosfwd>
#include <string>

#include "app/services/results.h"

namespace zorbel {

// Writers: compact JSON, keys in declared order. A HighlightInfo leaves out function_name and
// file_path when absent; a NavigationResult always writes line and column, null when absent.
std::string write_highlight_result(const HighlightResult& result);
std::string write_navigation_result(const NavigationResult& result);
std::string write_dead_code_report(const DeadCodeReport& report);
std::string write_codelens_result(const CodeLensResult& result);
std::string write_close_result(const CloseResult& result);

// Test printers: each prints the value as its answer would.
void PrintTo(const HighlightRange& range, std::ostream* os);
void PrintTo(const HighlightInfo& info, std::ostream* os);
void PrintTo(const HighlightResult& result, std::ostream* os);
void PrintTo(const NavigationResult& result, std::ostream* os);
void PrintTo(const CloseResult& result, std::ostream* os);
void PrintTo(const DeadFunction& function, std::ostream* os);
void PrintTo(const DeadCodeReport& report, std::ostream* os);
void PrintTo(const CodeLensItem& item, std::ostream* os);
void PrintTo(const CodeLensResult& result, std::ostream* os);

}  // namespace zorbel
