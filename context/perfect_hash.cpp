/*
 * Builds a perfect hash for a fixed set of keys and finds a key's slot in it. build_perfect_hash
 * tries seeds in a fixed order; for each, try_seed groups the keys into buckets and searches a
 * displacement pair per bucket that sends its keys to free slots. perfect_hash_slot later repeats
 * the same hash and formula with the stored seed and pairs, so any change to SipHash, hash_parts
 * or the formula makes tables generated before it useless.
 */
#include "quor/context/perfect_hash.hpp"

#include <algorithm>
#include <set>

namespace quor::context {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

std::uint64_t read_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Starts at the highest byte, so the result is the little-endian value on any host.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Absorbs the message and the length byte; leaves the state ready for finalisation.
SipState absorb(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c, bool wide) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // Sets the 128-bit variant apart from the start, so the low word of siphash128 is not the
  // siphash64 of the same input.
  if (wide) s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = read_le64(p + i);
    s.v3 ^= m;
    s.rounds(c);
    s.v0 ^= m;
  }
  // The last block carries the length modulo 256 in its top byte and the zero to seven leftover
  // bytes below it: "abc" gives 0x0300000000636261. It is absorbed even when nothing is left over.
  std::uint64_t b = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = full; i < n; ++i) b |= static_cast<std::uint64_t>(p[i]) << (8 * (i - full));
  s.v3 ^= b;
  s.rounds(c);
  s.v0 ^= b;
  return s;
}

}  // namespace

std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c, int d) {
  SipState s = absorb(k0, k1, data, c, false);
  s.v2 ^= 0xff;
  s.rounds(d);
  return s.fold();
}

SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c, int d) {
  SipState s = absorb(k0, k1, data, c, true);
  s.v2 ^= 0xee;
  s.rounds(d);
  SipHash128 out;
  out.low = s.fold();
  s.v1 ^= 0xdd;
  s.rounds(d);
  out.high = s.fold();
  return out;
}

HashParts hash_parts(std::string_view key, std::uint64_t seed) {
  SipHash128 h = siphash13_128(0, seed, key);
  return HashParts{static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
                   static_cast<std::uint32_t>(h.high)};
}

std::size_t displaced_index(const HashParts& h, std::span<const Displacement> displacements, std::size_t len) {
  const Displacement& d = displacements[h.g % displacements.size()];
  // Unsigned 32-bit arithmetic wraps, which is the mod 2^32 of the scheme.
  std::uint32_t mixed = d.d1 * h.f1 + d.d2 + h.f2;
  return mixed % len;
}

// Rounds up: five keys give one pair, six give two. The minimum of one keeps the modulo in
// displaced_index from dividing by zero.
std::size_t displacement_count(std::size_t keys) { return std::max<std::size_t>(1, (keys + 4) / 5); }

std::optional<std::size_t> perfect_hash_slot(std::string_view key, std::uint64_t seed,
                                             std::span<const Displacement> displacements, std::size_t len) {
  if (len == 0 || displacements.empty()) return std::nullopt;
  return displaced_index(hash_parts(key, seed), displacements, len);
}

namespace {

// splitmix64: a fixed sequence of seeds keeps the generated table the same from build to build.
std::uint64_t next_seed(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::optional<PerfectHashLayout> try_seed(std::span<const std::string> keys, std::uint64_t seed) {
  const std::size_t n = keys.size();
  const std::size_t buckets = displacement_count(n);
  std::vector<HashParts> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(hash_parts(k, seed));

  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) members[hashes[i].g % buckets].push_back(i);
  // Bucket numbers are sorted instead of the buckets, because a pair must be stored under the
  // number that g selects.
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  // Crowded buckets first, while most slots are still free.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  PerfectHashLayout layout;
  layout.seed = seed;
  layout.displacements.assign(buckets, Displacement{});
  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  layout.slots.assign(n, kFree);
  // try_mark[s] == generation: slot s is taken by the pair being tried.
  std::vector<std::uint64_t> try_mark(n, 0);
  std::uint64_t generation = 0;
  std::vector<std::size_t> tried;

  for (std::size_t b : order) {
    const auto& keys_in = members[b];
    if (keys_in.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        // Makes the marks of the previous try stale without clearing the vector. It has to come
        // before the first comparison, since the marks start at 0.
        ++generation;
        tried.clear();
        bool fits = true;
        for (std::size_t k : keys_in) {
          // Must stay the formula of displaced_index, or lookups go to other slots. With d1 = 2,
          // f1 = 5, d2 = 1, f2 = 4 and n = 7 the sum is 15, which is slot 1.
          std::uint32_t mixed = d1 * hashes[k].f1 + d2 + hashes[k].f2;
          std::size_t slot = mixed % n;
          if (layout.slots[slot] != kFree || try_mark[slot] == generation) {
            fits = false;
            break;
          }
          try_mark[slot] = generation;
          tried.push_back(slot);
        }
        if (!fits) continue;
        // Slots are written only once the whole bucket fits, so a failed try leaves nothing to
        // undo. tried[i] belongs to keys_in[i], as both follow the same order.
        for (std::size_t i = 0; i < keys_in.size(); ++i) layout.slots[tried[i]] = keys_in[i];
        layout.displacements[b] = Displacement{d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

}  // namespace

std::optional<PerfectHashLayout> build_perfect_hash(std::span<const std::string> keys) {
  // Equal keys hash alike under every seed, so without this test they would use up all the
  // attempts below.
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
  std::uint64_t state = 0x71756f7262656e63ULL;
  if (keys.empty()) return PerfectHashLayout{next_seed(state), {Displacement{}}, {}};
  // A seed fails only when two keys collide in all of g, f1 and f2 or a bucket cannot be placed; the next
  // seed nearly always succeeds.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (auto layout = try_seed(keys, next_seed(state))) return layout;
  }
  return std::nullopt;
}

}  // namespace quor::context
