#include <gtest/gtest.h>

#include "shell/json_parse.hpp"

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
