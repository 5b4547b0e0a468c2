/*
 * Mints a token of 32 lowercase hex digits from 16 random bytes, taken from getrandom or else from
 * the urandom file, with both sources passed in so that a caller can replace them.
 */
#include "quor/sidecar/token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "quor/hex.hpp"

namespace quor::sidecar {
namespace {

constexpr std::size_t TOKEN_BYTES = 16;

bool fill_from_file(const char* path, unsigned char* buf, std::size_t len) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == len;
}

}  // namespace

std::optional<std::string> mint_sidecar_token_from(const RandomCall& getrandom_fn, const char* urandom_path) {
  unsigned char bytes[TOKEN_BYTES];
  std::size_t got = 0;
  while (got < TOKEN_BYTES) {
    long n = getrandom_fn(bytes + got, TOKEN_BYTES - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The file fallback fills the buffer again from byte 0, so a partial result from getrandom is
  // overwritten. If the file is short too, the caller gets nullopt, not a weaker token.
  if (got < TOKEN_BYTES && !fill_from_file(urandom_path, bytes, TOKEN_BYTES)) return std::nullopt;
  return hex_lower(bytes);
}

std::optional<std::string> mint_sidecar_token() {
  return mint_sidecar_token_from([](void* buf, std::size_t len) { return static_cast<long>(::getrandom(buf, len, 0)); },
                                 "/dev/urandom");
}

}  // namespace quor::sidecar
