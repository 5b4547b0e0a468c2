#include <gtest/gtest.h>

#include <algorithm>

#include "shell/json_parse.hpp"

using shell::Json;

TEST(JsonParse, ReportsRepeatedMembersByPointerAndKeepsTheLast) {
  auto r = shell::parse_json(R"({"a":1,"request":{"run_id":"x","run_id":"y","n":[{"k":1,"k":2}]},"a":3})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["request"]["run_id"], "y");
  EXPECT_EQ(r.value["a"], 3);
  EXPECT_EQ(r.duplicates, (std::vector<std::string>{"/request/run_id", "/request/n/0/k", "/a"}));
  // Key order is kept as written.
  EXPECT_EQ(r.value.begin().key(), "a");
}

TEST(JsonParse, ErrorsAndPlainValues) {
  EXPECT_FALSE(shell::parse_json("{").ok);
  EXPECT_FALSE(shell::parse_json("[1,]").ok);
  EXPECT_FALSE(shell::parse_json(std::string_view("{}\0junk", 7)).ok);
  auto s = shell::parse_json(R"("x/y~z")");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.value, "x/y~z");
  auto esc = shell::parse_json(R"({"a/b":1,"a/b":2})");
  EXPECT_EQ(esc.duplicates, (std::vector<std::string>{"/a~1b"}));
}

TEST(JsonParse, ContainersBelowTheDepthLimitAreReadThroughAsNull) {
  // 60000 levels: the reader must neither build them nor spend more than linear time on them.
  const std::size_t depth = 60000;
  std::string text = R"({"a":{"a":1,"a":2},"deep":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"z":[{"k":0}]})";
  auto r = shell::parse_json(text);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.too_deep.has_value());
  EXPECT_EQ(r.too_deep->rfind("/deep/0/0/", 0), 0u);
  EXPECT_EQ(std::count(r.too_deep->begin(), r.too_deep->end(), '/'), static_cast<long>(shell::kMaxJsonDepth));
  EXPECT_EQ(r.value["z"][0]["k"], 0);  // what follows the deep value is read as usual
  EXPECT_EQ(r.duplicates, (std::vector<std::string>{"/a/a"}));

  // Exactly at the limit nothing is cut.
  std::string at_limit = std::string(shell::kMaxJsonDepth, '[') + std::string(shell::kMaxJsonDepth, ']');
  auto ok = shell::parse_json(at_limit);
  ASSERT_TRUE(ok.ok);
  EXPECT_FALSE(ok.too_deep.has_value());
  // One level more: the innermost container stands as null.
  auto over = shell::parse_json("[" + at_limit + "]");
  ASSERT_TRUE(over.ok);
  std::string inner_pointer;
  for (std::size_t i = 0; i < shell::kMaxJsonDepth; ++i) inner_pointer += "/0";
  EXPECT_EQ(over.too_deep, inner_pointer);
  EXPECT_EQ(over.value.flatten(), Json({{inner_pointer, nullptr}}));
}
