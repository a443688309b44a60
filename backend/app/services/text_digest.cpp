/*
 * Hashes text with SHA-256 through OpenSSL and returns the digest in hex, using one algorithm
 * object that the first call fetches and later calls share.
 */
#include "app/services/text_digest.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "app/strings.h"

namespace zorbel {

const EVP_MD* sha256() {
  // Kept for the life of the process.
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A failed fetch is remembered as null, so later calls throw again without retrying it.
  if (md == nullptr) throw std::runtime_error("SHA-256 is not available");
  return md;
}

std::string text_digest(std::string_view code) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(code.data(), code.size(), digest, &length, sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return hex_encode(digest, length);
}

}  // namespace zorbel
