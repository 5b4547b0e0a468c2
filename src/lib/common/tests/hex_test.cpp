/*
 * Checks the hex text for zero nibbles, both byte extremes and an empty span.
 */
#include <gtest/gtest.h>

#include <array>

#include "quor/hex.hpp"

TEST(Hex, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
  const std::array<unsigned char, 6> bytes = {0x00, 0x0f, 0xa0, 0x7f, 0x80, 0xff};
  EXPECT_EQ(quor::hex_lower(bytes), "000fa07f80ff");
  EXPECT_EQ(quor::hex_lower({}), "");
}
