/*
 * Pins the exact output of the text and JSON error helpers at their edges: malformed UTF-8,
 * multi-byte characters, empty input and values at or just past a limit.
 */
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
  // Each Cyrillic letter takes two bytes, so a cut by bytes would split the second letter here.
  EXPECT_EQ(cut_with_ellipsis("привет", 3), "при…");
  EXPECT_EQ(cut_with_ellipsis("", 0), "");
}

TEST(Text, AsciiLowerLeavesOtherBytes) {
  EXPECT_EQ(ascii_lower("Content-Type: TEXT/Html"), "content-type: text/html");
  // '@', '[', '`' and '{' border the ASCII letter ranges, so an off-by-one in the range test would
  // change them.
  EXPECT_EQ(ascii_lower("HTTPS://Пример.РФ/@[`{"), "https://Пример.РФ/@[`{");
  // The explicit length 4 keeps the embedded NUL, at which a plain literal conversion would stop.
  EXPECT_EQ(ascii_lower(std::string("\xC0\xDE\0Z", 4)), std::string("\xC0\xDE\0z", 4));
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
  // Besides two direct members, the list holds a nested name and one whose parent merely begins
  // with "/request"; both must be left out.
  std::vector<std::string> d{"/request/run_id", "/request/x/y", "/meta/title", "/requestx/a"};
  EXPECT_EQ(quor::duplicates_at(d, "/request"), (std::vector<std::string>{"run_id"}));
  EXPECT_EQ(quor::duplicates_at(d, "/meta"), (std::vector<std::string>{"title"}));
}

TEST(Text, ShownValuesAreCutToAShortHead) {
  using quor::text::kShownHeadCodePoints;
  const std::string huge(20u << 20, 'x');
  std::string q = quor::text::quoted_form(huge);
  EXPECT_EQ(q, "\"" + std::string(kShownHeadCodePoints, 'x') + "\"…");
  EXPECT_EQ(quor::text::shown_head(huge), std::string(kShownHeadCodePoints, 'x') + "…");
  // Cut by code points, not bytes; a value at the limit is shown whole.
  std::string cyr;
  for (std::size_t i = 0; i < kShownHeadCodePoints; ++i) cyr += "ж";
  EXPECT_EQ(quor::text::quoted_form(cyr), "\"" + cyr + "\"");
  // One code point past the limit is enough to bring the ellipsis.
  EXPECT_EQ(quor::text::shown_head(cyr + "ж"), cyr + "…");
  EXPECT_EQ(quor::json_type_phrase(quor::Json(huge)), "string \"" + std::string(kShownHeadCodePoints, 'x') + "\"…");
  EXPECT_EQ(quor::json_type_phrase(quor::Json("a\"b")), R"(string "a\"b")");
}
