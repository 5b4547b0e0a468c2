#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/downloads.hpp"

namespace fs = std::filesystem;

TEST(Downloads, SuggestedNamesBecomePlainFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"photo.png", "photo.png"},
      {"../../etc/passwd", "passwd"},
      {"a\\b\\evil.exe", "evil.exe"},
      {"..", "download"},
      {"", "download"},
      {".bashrc", "bashrc"},
      {"na\nme\x01.mp4", "name.mp4"},
      {"clip.mp4. ", "clip.mp4"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(shell::safe_download_name(given), expected) << given;
  std::string long_name = std::string(300, 'x') + ".webp";
  std::string cut = shell::safe_download_name(long_name);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.substr(cut.size() - 5), ".webp");
}

class DownloadFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quor-downloads-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(DownloadFolder, NeverTakesAnExistingNameAndReservesThePrivateFile) {
  { std::ofstream(dir / "result.png") << "the user's own file"; }
  { std::ofstream(dir / "result (1).png") << "another"; }
  auto first = shell::reserve_download_path(dir, "result.png");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first.value(), dir / "result (2).png");
  auto second = shell::reserve_download_path(dir, "result.png");
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value(), dir / "result (3).png");
  std::ifstream kept(dir / "result.png");
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "the user's own file");
  struct stat st {};
  ASSERT_EQ(stat(first.value().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  auto plain = shell::reserve_download_path(dir, "notes");
  ASSERT_TRUE(plain);
  auto again = shell::reserve_download_path(dir, "notes");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), dir / "notes (1)");
}

TEST_F(DownloadFolder, ASymlinkInTheWayIsNotFollowed) {
  fs::path outside = dir / "outside.txt";
  fs::create_symlink(outside, dir / "link.txt");
  auto path = shell::reserve_download_path(dir, "link.txt");
  ASSERT_TRUE(path);
  EXPECT_EQ(path.value(), dir / "link (1).txt");
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(DownloadFolder, AMissingFolderIsAnError) {
  auto path = shell::reserve_download_path(dir / "missing", "a.png");
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().find("could not create"), std::string::npos);
}
