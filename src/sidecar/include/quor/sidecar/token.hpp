#pragma once
// Tokens for the daemon: 16 bytes of the kernel's random source as 32 lowercase hexadecimal characters.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quor::sidecar {

// Nothing when neither getrandom(2) nor /dev/urandom gives 16 bytes: there is no weaker fallback.
std::optional<std::string> mint_sidecar_token();

// The same with the two sources given: `getrandom_fn` behaves like getrandom(2) (returns the count or -1
// with errno set); `urandom_path` is read when it fails.
using RandomCall = std::function<long(void* buf, std::size_t len)>;
std::optional<std::string> mint_sidecar_token_from(const RandomCall& getrandom_fn, const char* urandom_path);

}  // namespace quor::sidecar
