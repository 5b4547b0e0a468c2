/*
 * Tests the hashing from the bottom up: first SipHash against known vectors, then the split of its
 * output into three parts, the arithmetic that turns the parts into a slot, and last the builder
 * that finds a seed and displacements for a key set. A failure in an early test therefore tends to
 * explain those in later ones. Lookup and builder must agree exactly, as a layout is only usable
 * with the same hash.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quor/context/perfect_hash.hpp"

using namespace quor::context;

namespace {

// Gives the bytes 0, 1, 2 and so on, the message form of the reference vectors. The first byte is
// zero, so the length must travel with the string.
std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// SipHash reads its key in little-endian order, so byte 00 ends up lowest in the word.
constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;  // key bytes 00..0f
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

}  // namespace

// The reference SipHash-2-4 vectors pin the rounds, the key schedule and the 128-bit finalisation; the
// 1-3 vectors (a different round count on the same code) come from CPython's string hash with a zero key.
TEST(SipHash, MatchesReferenceVectors) {
  EXPECT_EQ(siphash64(kRefK0, kRefK1, "", 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash64(kRefK0, kRefK1, counting_bytes(15), 2, 4), 0xa129ca6149be45e5ULL);
  SipHash128 h = siphash128(kRefK0, kRefK1, "", 2, 4);
  EXPECT_EQ(h.low, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(h.high, 0x930255c71472f66dULL);

  struct Case {
    std::size_t len;
    std::uint64_t want;
  };
  // Lengths around the 8-byte block boundary exercise the tail and the length byte.
  for (const Case& c : {Case{1, 0x68a914128e01e473ULL}, Case{7, 0x2f098ab0c751325aULL},
                        Case{8, 0xead411e67ebe2eeaULL}, Case{9, 0x75927f9d95124362ULL},
                        Case{15, 0xf30eb725bb91c9eaULL}, Case{16, 0x8972188433a5c5b7ULL},
                        Case{17, 0x4883c49a2c009c1dULL}, Case{64, 0x75e05fd5bbc870c6ULL}}) {
    EXPECT_EQ(siphash64(0, 0, counting_bytes(c.len), 1, 3), c.want) << "length " << c.len;
  }
  EXPECT_EQ(siphash64(0, 0, "/index.html", 1, 3), 0x400c586a6e2df20aULL);
}

TEST(SipHash, HashPartsSplitTheHalvesAndUseTheSeedAsSecondKey) {
  SipHash128 h = siphash13_128(0, 42, "/index.html");
  HashParts p = hash_parts("/index.html", 42);
  // The low word supplies g from its upper half and f1 from its lower half; f2 is the lower half
  // of the high word, whose upper half goes unused.
  EXPECT_EQ(p.g, static_cast<std::uint32_t>(h.low >> 32));
  EXPECT_EQ(p.f1, static_cast<std::uint32_t>(h.low));
  EXPECT_EQ(p.f2, static_cast<std::uint32_t>(h.high));
  // Shows that the two key positions are not interchangeable, so a seed passed as the first key
  // would give other slots.
  EXPECT_NE(siphash13_128(0, 42, "/index.html").low, siphash13_128(42, 0, "/index.html").low);
}

TEST(PerfectHash, DisplacedIndexWrapsAt32Bits) {
  HashParts h{3, 0xffffffffu, 0x80000000u};
  // g = 3 picks the last of the four pairs. The others are zero, so a wrong pick would leave only
  // 0x80000000 % 77 = 2.
  std::vector<Displacement> ds{{0, 0}, {0, 0}, {0, 0}, {2, 0x80000001u}};
  // 2 * 0xffffffff + 0x80000001 + 0x80000000 = 0x2ffffffff -> mod 2^32 = 0xffffffff -> mod 77 = 4294967295 % 77
  EXPECT_EQ(displaced_index(h, ds, 77), 0xffffffffu % 77);
}

TEST(PerfectHash, EveryKeyGetsItsOwnSlotForSetsOfManySizes) {
  for (std::size_t n : {1u, 2u, 5u, 6u, 77u, 300u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/chunk-" + std::to_string(i) + ".js");
    auto layout = build_perfect_hash(keys);
    ASSERT_TRUE(layout) << n;
    EXPECT_EQ(layout->displacements.size(), displacement_count(n));
    ASSERT_EQ(layout->slots.size(), n);
    // slots maps a slot to the index of its key, so n different values over n slots mean that each
    // key is placed once.
    std::set<std::size_t> placed(layout->slots.begin(), layout->slots.end());
    EXPECT_EQ(placed.size(), n) << "a key was placed twice";
    for (std::size_t slot = 0; slot < n; ++slot) {
      const std::string& key = keys[layout->slots[slot]];
      // Goes the other way, from key to slot, using only what a lookup has: the seed, the
      // displacements and the count.
      EXPECT_EQ(perfect_hash_slot(key, layout->seed, layout->displacements, n), slot) << key;
    }
  }
  // Both values fit one displacement for five keys, rounded up: 77 / 5 gives 16 and 1 / 5 gives 1.
  EXPECT_EQ(displacement_count(77), 16u);
  EXPECT_EQ(displacement_count(1), 1u);
}

TEST(PerfectHash, EmptyAndRepeatedKeySets) {
  auto empty = build_perfect_hash({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->slots.empty());
  // With no slots there is nothing to take a remainder by, so the lookup must return no value.
  EXPECT_FALSE(perfect_hash_slot("/index.html", empty->seed, empty->displacements, 0));
  std::vector<std::string> repeated{"/a", "/b", "/a"};
  // Equal keys hash alike under every seed, so no layout can part them and the builder has to give
  // up.
  EXPECT_FALSE(build_perfect_hash(repeated));
}

TEST(PerfectHash, SameKeysGiveTheSameLayout) {
  std::vector<std::string> keys{"/index.html", "/favicon.svg", "/brand/quor-mark.svg", "/assets/a.js"};
  auto a = build_perfect_hash(keys), b = build_perfect_hash(keys);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seed, b->seed);
  EXPECT_EQ(a->slots, b->slots);
}
