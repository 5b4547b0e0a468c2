#pragma once
// The SHA-256 digest as the update packages and the market's artifacts name it.

#include <string>
#include <string_view>

namespace quor {

// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace quor
