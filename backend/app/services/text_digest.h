// The key a text is cached and stored under, and the SHA-256 that every digest here uses.
//
// Thread-safe: pure functions.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace zorbel {

// OpenSSL's SHA-256, fetched once for the process. Handing EVP_sha256() to each digest made
// OpenSSL look the algorithm up again under a lock every time: the index's workers, hashing a
// file each, waited at that lock in turn. Throws std::runtime_error when OpenSSL has none.
const EVP_MD* sha256();

// The result cache's key of a text: its SHA-256 as 64 lower-case hex digits.
std::string text_digest(std::string_view code);

}  // namespace zorbel
