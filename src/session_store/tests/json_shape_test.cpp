/*
 * Checks check_json_shape, which judges whether a text is strict JSON and whether it is an object.
 * A table of hand-picked texts fixes the verdict for single rules of the grammar and of UTF-8. A
 * second test changes a sample at random and compares the verdict with that of Json::accept.
 */
#include "quor/session_store/json_shape.hpp"

#include <gtest/gtest.h>

#include <random>

#include "quor/command_error.hpp"

namespace ss = quor::session_store;

TEST(JsonShape, AcceptsExactlyStrictJson) {
  // is_object does not depend on valid: in this table it is true exactly where the first character
  // after white space is an opening brace, so "{} x" is invalid and still counts as an object.
  struct Case {
    std::string text;
    bool valid;
    bool is_object;
  } cases[] = {
      {"{}", true, true},
      {" \t\r\n{ \"a\" : [ 1 , -0.5e+3 , true , false , null , \"\\u00e9\\ud83d\\ude00\\n\" ] } \n", true, true},
      {"[]", true, false},
      {"\"x\"", true, false},
      {"0", true, false},
      {"-0", true, false},
      {"1E5", true, false},
      {"{\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\":{}}", true, true},
      {std::string(100000, '[') + std::string(100000, ']'), true, false},
      {"", false, false},
      {"   ", false, false},
      {"{", false, true},
      {"{} x", false, true},
      {"{}{}", false, true},
      {"{\"a\":1,}", false, true},
      {"[1,]", false, false},
      {"{\"a\" 1}", false, true},
      {"{a:1}", false, true},
      {"{'a':1}", false, true},
      {"01", false, false},
      {"1.", false, false},
      {".5", false, false},
      {"1e", false, false},
      {"+1", false, false},
      {"-", false, false},
      {"NaN", false, false},
      {"tru", false, false},
      {"nul", false, false},
      {"\"a", false, false},
      {"\"\\x\"", false, false},
      {"\"\\u12\"", false, false},
      {"\"\\ud800\"", false, false},
      {"\"\\udc00\"", false, false},
      {"\"\\ud800\\u0041\"", false, false},
      {"\"tab\there\"", false, false},
      {std::string("\"\0\"", 3), false, false},
      {"\"\xff\"", false, false},
      {"\"\xC0\xAF\"", false, false},          // overlong
      {"\"\xED\xA0\x80\"", false, false},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", false, false},  // past U+10FFFF
      {"\"\xE2\x82\"", false, false},          // cut short
      {"\xEF\xBB\xBF{}", false, false},        // byte order mark
      {"{} // c", false, true},
  };
  for (const auto& c : cases) {
    auto shape = ss::check_json_shape(c.text);
    // Failure messages show only the first 40 bytes, since the row of nested brackets is 200000
    // bytes long. That row also shows that deep nesting is accepted.
    EXPECT_EQ(shape.valid, c.valid) << c.text.substr(0, 40) << " " << shape.error;
    EXPECT_EQ(shape.is_object, c.is_object) << c.text.substr(0, 40);
    // An error text must be present exactly when the verdict is negative.
    EXPECT_EQ(shape.error.empty(), c.valid) << c.text.substr(0, 40);
  }
  EXPECT_FALSE(ss::check_json_shape("{\"a\":1,}").error.empty());
}

// Mutants of a sample document must be judged as the full JSON reader judges them.
TEST(JsonShape, AgreesWithTheFullReaderOnMutants) {
  // The sample mixes escapes, a surrogate pair, numbers, literals, nesting and raw UTF-8 of two,
  // three and four bytes, so that edits land in many kinds of token.
  const std::string sample =
      R"({"messages":[{"role":"user","text":"h\u00e9llo \"q\" \\ \/","n":-12.5e-3},{"ok":true,"no":false,)"
      R"("none":null}],"plan":[],"deep":[[[{"k":"\ud83d\ude00"}]]],"utf8":")"
      "\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80"
      R"("})";
  ASSERT_TRUE(ss::check_json_shape(sample).valid);
  // Mostly characters with a meaning in JSON, plus bytes that can form or break UTF-8 and control
  // characters that a string may not contain.
  const std::string alphabet = "{}[]\",:\\ u0e-+.1aEtfn\xC3\xA9\xFF\x01\t";
  std::mt19937 rng(20240501);
  int disagreements = 0, accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string m = sample;
    // One to three edits keep many mutants valid. At most three characters are erased, so m never
    // becomes empty.
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      std::size_t pos = rng() % m.size();
      char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          m[pos] = ch;
          break;
        case 1:
          m.insert(m.begin() + static_cast<std::ptrdiff_t>(pos), ch);
          break;
        default:
          m.erase(pos, 1);
          break;
      }
    }
    bool reader = quor::Json::accept(m);
    accepted += reader ? 1 : 0;
    if (reader != ss::check_json_shape(m).valid) {
      ++disagreements;
      ADD_FAILURE() << "reader says " << reader << " for: " << m;
      // The sixth disagreement ends the loop, so that one mistake does not flood the output.
      if (disagreements > 5) break;
    }
  }
  // Both verdicts must be well represented, or the comparison says little.
  EXPECT_GT(accepted, 1000);
  EXPECT_LT(accepted, 19000);
}
