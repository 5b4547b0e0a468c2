#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/home.hpp"

namespace {

class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("HOME", saved_->c_str(), 1);
    else
      ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeEnv, FoldersFollowTheOneHomeRule) {
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/u", 1);
  shell::PathResolver paths("org.example.app");
  ASSERT_TRUE(paths.home_dir());
  EXPECT_EQ(paths.home_dir().value(), "/home/u");
  EXPECT_EQ(paths.app_data_dir().value(), "/home/u/.local/share/org.example.app");

  // A relative HOME is an error here exactly as in the stores, not a silent switch to another folder.
  ::setenv("HOME", "relative/home", 1);
  EXPECT_EQ(shell::home_from_environment().home, std::optional<std::string>("relative/home"));
  auto relative = paths.home_dir();
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().find("relative/home"), std::string::npos);
  EXPECT_FALSE(paths.data_dir());

  // An empty HOME falls back to the user database in both.
  ::setenv("HOME", "", 1);
  auto fallback = paths.home_dir();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback.value().string(), *shell::home_from_environment().home);
  EXPECT_EQ(fallback.value().string().front(), '/');
}

}  // namespace
