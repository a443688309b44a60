// file: URIs and file-system paths.
//
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorbel::lsp {

// The path of a "file://" URI (percent escapes decoded, an empty or "localhost" authority);
// nullopt for any other URI, an escape that does not decode, or a NUL byte. The path may hold
// bytes that are not UTF-8 (file names can): never put it in a message as it is.
std::optional<std::string> path_of_uri(std::string_view uri);

// The "file://" URI of an absolute path, with every byte outside the unreserved set and '/'
// percent-encoded.
std::string uri_of_path(std::string_view path);

// `path` with symbolic links, ".", ".." and repeated slashes resolved as the file system does
// for the part of it that exists, and lexically for the rest (a file not yet created, or one
// deleted). A relative path comes back as it is.
std::string canonical_path(std::string_view path);

// The key under which a document is indexed: the canonical path for a file URI (so that one
// file has one key whatever name reached it), else the URI itself.
std::string document_key(std::string_view uri);
// The URI of a key made by document_key.
std::string uri_of_key(std::string_view key);

// The last segment of a key, for the text of a message: valid UTF-8 whatever bytes the file's
// name holds (bytes that are not UTF-8 become U+FFFD).
std::string display_name(std::string_view key);

}  // namespace zorbel::lsp
