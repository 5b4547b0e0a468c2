/*
 * Holds helpers for hashing an open file, wording system errors and naming temporary files.
 */
#include "file_util.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "quor/hex.hpp"

namespace quor::updates::fileutil {

std::string errno_text(int err) { return std::strerror(err); }

bool sha256_fd(int fd, std::string& hex, std::string& error) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    error = "the SHA-256 digest is unavailable";
    return false;
  }
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      error = errno_text(errno);
      return false;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // Only the first len bytes of md are filled: 32 for SHA-256, giving 64 hex digits.
  hex = hex_lower({md, len});
  return true;
}

std::string random_suffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without OpenSSL's random source, the process id mixed with a stack address still varies the
    // name. It is not unpredictable, so callers need an exclusive create, as write_package_file
    // does with O_EXCL.
    auto v = static_cast<unsigned long long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&bytes);
    std::memcpy(bytes, &v, sizeof bytes);
  }
  return hex_lower(bytes);
}

}  // namespace quor::updates::fileutil
