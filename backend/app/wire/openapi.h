// The OpenAPI 3.1 document of the HTTP API: every route and record, field descriptions
// included. The request records' schemas follow their readers (tests check each field's
// required and nullable marks against the reader).
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zorbel {

// The document as compact JSON.
std::string openapi_document();

// Every (method, path) that the OpenAPI document describes; methods in upper case ("GET").
std::vector<std::pair<std::string, std::string>> openapi_routes();

}  // namespace zorbel
