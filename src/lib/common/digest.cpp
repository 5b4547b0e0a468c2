/*
 * Hashes the bytes in one OpenSSL call and formats just the digest length that call reports.
 */
#include "quor/digest.hpp"

#include <openssl/evp.h>

#include "quor/hex.hpp"

namespace quor {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower({md, len});
}

}  // namespace quor
