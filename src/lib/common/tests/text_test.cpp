#include <gtest/gtest.h>

#include "quor/json_parse.hpp"
#include "quor/text.hpp"

using namespace quor::text;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000\t yes \u00a0\u2029"), "yes");
  EXPECT_EQ(trim("\u200b x"), "\u200b x");  // zero-width space is not white space
  EXPECT_EQ(trim(""), "");
}

TEST(Text, CodePointsAndCuts) {
  EXPECT_EQ(code_points("привет"), 6u);
  EXPECT_EQ(cut_with_ellipsis("привет", 6), "привет");
  EXPECT_EQ(cut_with_ellipsis("привет", 3), "при…");
  EXPECT_EQ(cut_with_ellipsis("", 0), "");
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("ok ✓ 𝄞"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
}

TEST(CommandError, TwoMembersCodeFirst) {
  auto j = quor::serialize_command_error({"invalid_id", "bad \"id\" \\ \n ид"});
  EXPECT_EQ(j.dump(), R"({"code":"invalid_id","message":"bad \"id\" \\ \n ид"})");
}

TEST(JsonHelpers, DuplicatesAt) {
  std::vector<std::string> d{"/request/run_id", "/request/x/y", "/meta/title", "/requestx/a"};
  EXPECT_EQ(quor::duplicates_at(d, "/request"), (std::vector<std::string>{"run_id"}));
  EXPECT_EQ(quor::duplicates_at(d, "/meta"), (std::vector<std::string>{"title"}));
}
