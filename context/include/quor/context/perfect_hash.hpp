#pragma once
// Hash-and-displace perfect hashing over SipHash-1-3 (128-bit output): every key of a fixed set gets its
// own slot, so a lookup is one hash and one comparison.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor::context {

struct SipHash128 {
  std::uint64_t low = 0;   // first output word
  std::uint64_t high = 0;  // second output word
};

// SipHash with `c` compression and `d` finalisation rounds over the bytes of `data`, keys k0 and k1.
std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c, int d);
SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c, int d);
inline SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash128(k0, k1, data, 1, 3);
}

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

struct HashParts {
  std::uint32_t g = 0;   // chooses the displacement pair
  std::uint32_t f1 = 0;  // multiplied by d1
  std::uint32_t f2 = 0;  // added with d2
};

// SipHash-1-3-128 keyed with 0 and `seed`: g = bits 32..63 of low, f1 = bits 0..31 of low, f2 = bits 0..31 of high.
HashParts hash_parts(std::string_view key, std::uint64_t seed);

// ((d1 * f1 + d2 + f2) mod 2^32) mod len, with (d1, d2) = displacements[g mod count]. len and count > 0.
std::size_t displaced_index(const HashParts& h, std::span<const Displacement> displacements, std::size_t len);

// One displacement pair per five keys, at least one.
std::size_t displacement_count(std::size_t keys);

struct PerfectHashLayout {
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> slots;  // slots[i]: index into the key list of the key placed at slot i
};

// Chooses a seed and displacements that give every key its own slot. Nothing for repeated keys.
std::optional<PerfectHashLayout> build_perfect_hash(std::span<const std::string> keys);

// The slot where `key` would be, for a table of `len` entries; nothing for an empty table.
std::optional<std::size_t> perfect_hash_slot(std::string_view key, std::uint64_t seed,
                                             std::span<const Displacement> displacements, std::size_t len);

}  // namespace quor::context
