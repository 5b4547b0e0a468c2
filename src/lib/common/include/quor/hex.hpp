#pragma once
// Bytes as lower-case hexadecimal digits, the form digests, tokens and random names take everywhere.

#include <cstddef>
#include <span>
#include <string>

namespace quor {

// Two digits per byte, high nibble first: {0x0f, 0xa0} → "0fa0".
inline std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace quor
