// file: URIs and file-system paths.
//
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorbel::lsp {

// The path of a "file://" URI (percent escapes decoded, an empty or "localhost" authority);
// nullopt for any other URI or an escape that does not decode.
std::optional<std::string> path_of_uri(std::string_view uri);

// The "file://" URI of an absolute path, with every byte outside the unreserved set and '/'
// percent-encoded.
std::string uri_of_path(std::string_view path);

// The key under which a document is indexed: its path for a file URI, else the URI itself.
std::string document_key(std::string_view uri);
// The URI of a key made by document_key.
std::string uri_of_key(std::string_view key);

}  // namespace zorbel::lsp
