// Paths inside a workspace, resolved from the folder's descriptor by both walks: nothing may lead outside.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "workspace.hpp"

namespace {

namespace fs = std::filesystem;
using quord::PathError;
using quord::PathFailure;
using quord::Resolution;
using quord::Workspace;

// A file that can't be opened gives an empty string, so comparing it with the expected text fails
// the test.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Only the string is folded here, against the literal root "/ws"; no such folder has to exist.
// Each row gives the result, the components left after folding and the failure kind.
TEST(ToolPaths, SplitsAndFoldsBelowTheWorkspaceOnlyByWholeComponents) {
  struct Case {
    const char* path;
    bool ok;
    std::vector<std::string> comps;
    PathError why;
  };
  // The rows cover how "." and ".." fold: "src/./b/../../a.txt" goes src, src/b, src, root and
  // ends as {"a.txt"}. "/ws/../ws/a" leaves the root and comes back, so it is accepted, while
  // "src/../../x" ends above it. "/ws-evil" and "/wsx" begin with the characters of "/ws" but are
  // different components.
  const Case cases[] = {
      {"src/a.txt", true, {"src", "a.txt"}, PathError::None},
      {"./src//a.txt/", true, {"src", "a.txt"}, PathError::None},
      {"", true, {}, PathError::None},
      {".", true, {}, PathError::None},
      {"/ws/src/a.txt", true, {"src", "a.txt"}, PathError::None},
      {"/ws", true, {}, PathError::None},
      {"/ws-evil/a.txt", false, {}, PathError::Outside},
      {"/wsx", false, {}, PathError::Outside},
      {"/etc/passwd", false, {}, PathError::Outside},
      {"/", false, {}, PathError::Outside},
      {"../x", false, {}, PathError::Outside},
      {"src/../../x", false, {}, PathError::Outside},
      {"src/../a.txt", true, {"a.txt"}, PathError::None},
      {"src/./b/../../a.txt", true, {"a.txt"}, PathError::None},
      {"/ws/../ws/a", true, {"a"}, PathError::None},
      {"/ws/src/../../ws-evil/a", false, {}, PathError::Outside},
      {"/ws/..", false, {}, PathError::Outside},
      {"/../ws/a", false, {}, PathError::Outside},
  };
  for (const auto& c : cases) {
    std::vector<std::string> comps;
    // A fresh failure for each row, so a kind left by an earlier row can't satisfy the check on
    // f.kind.
    PathFailure f;
    EXPECT_EQ(quord::components_below("/ws", c.path, comps, f), c.ok) << c.path;
    EXPECT_EQ(comps, c.comps) << c.path;
    EXPECT_EQ(f.kind, c.why) << c.path;
  }
  std::vector<std::string> comps;
  PathFailure f;
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end at "a".
  EXPECT_FALSE(quord::components_below("/ws", std::string("a\0b", 3), comps, f));
  EXPECT_EQ(f.kind, PathError::Invalid);
}

// Each test gets its own temporary tree: the workspace "ws", beside it a folder "outside" holding
// a secret and a sibling whose name starts with "ws", and inside the workspace links that leave it
// or stay in it.
class Resolve : public testing::TestWithParam<Resolution> {
 protected:
  void SetUp() override {
    // This setting lives outside the fixture, so TearDown puts Auto back; otherwise later tests
    // would run with the walk chosen here.
    quord::set_resolution(GetParam());
    std::string pattern = (fs::temp_directory_path() / "quor-paths-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so afterwards the pattern is
    // the path of the new folder.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ws_ = dir_ / "ws";
    fs::create_directories(ws_ / "src");
    fs::create_directories(dir_ / "ws-evil");
    fs::create_directories(dir_ / "outside");
    std::ofstream(ws_ / "src" / "a.txt") << "inside";
    std::ofstream(dir_ / "outside" / "secret") << "secret";
    std::ofstream(dir_ / "ws-evil" / "b.txt") << "evil";
    fs::create_directory_symlink(dir_ / "outside", ws_ / "abs-out");    // an absolute link leaving
    fs::create_directory_symlink("../outside", ws_ / "rel-out");        // a relative link leaving
    fs::create_symlink(dir_ / "outside" / "secret", ws_ / "secret-link");
    fs::create_directory_symlink("src", ws_ / "src-link");              // a link that stays inside
    PathFailure f;
    w_ = Workspace::open(ws_.string(), f);
    ASSERT_TRUE(w_) << static_cast<int>(f.kind);
  }
  void TearDown() override {
    quord::set_resolution(Resolution::Auto);
    fs::remove_all(dir_);
  }
  // Opens a file and also checks that descriptor and failure exclude each other: a valid
  // descriptor comes with no failure, an invalid one with a failure set.
  PathFailure open_file(std::vector<std::string> comps) {
    PathFailure f;
    quord::Fd fd = w_.open_file(comps, f);
    EXPECT_EQ(static_cast<bool>(fd), !f) << quord::join_components(comps);
    return f;
  }

  fs::path dir_, ws_;
  Workspace w_;
};

TEST_P(Resolve, LinksThatLeaveAreRefusedAndOnlyTheBeneathWalkFollowsInsideLinks) {
  EXPECT_FALSE(open_file({"src", "a.txt"}));
  for (auto comps : std::vector<std::vector<std::string>>{{"abs-out", "secret"}, {"rel-out", "secret"}, {"secret-link"}}) {
    PathFailure f = open_file(comps);
    // Both kinds are accepted because the two walks may name the refusal differently; what counts
    // is that the file is not opened.
    EXPECT_TRUE(f.kind == PathError::Outside || f.kind == PathError::Link) << quord::join_components(comps);
  }
  PathFailure inside = open_file({"src-link", "a.txt"});
  if (GetParam() == Resolution::Walk) {
    EXPECT_EQ(inside.kind, PathError::Link);
  } else {
    // A PathFailure converts to true when it holds a failure, so this expects the open to have
    // succeeded.
    EXPECT_FALSE(inside);
  }
  EXPECT_EQ(open_file({"src"}).kind, PathError::IsADirectory);
  EXPECT_EQ(open_file({"src", "missing"}).kind, PathError::NotFound);
  EXPECT_EQ(open_file({"src", "a.txt", "x"}).kind, PathError::NotADirectory);
}

TEST_P(Resolve, CreatesMissingFoldersOnlyInside) {
  PathFailure f;
  // Neither "new" nor "new/deep" exists yet, so both levels must be made by this one call.
  quord::Fd made = w_.open_dir({"new", "deep"}, true, f);
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(ws_ / "new" / "deep"));
  for (const char* link : {"abs-out", "rel-out"}) {
    PathFailure refused;
    EXPECT_FALSE(w_.open_dir({link, "planted"}, true, refused)) << link;
    EXPECT_TRUE(refused.kind == PathError::Outside || refused.kind == PathError::Link) << link;
  }
  // A refusal alone is not enough: the folder must not have been created through the link before
  // the call failed.
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "planted"));
}

TEST_P(Resolve, AWriteGoesToTheFolderThatWasOpenedEvenWhenItIsSwappedForALink) {
  PathFailure f;
  quord::Fd src = w_.open_dir({"src"}, false, f);
  ASSERT_TRUE(src);
  // Between the check and the write the folder becomes a link to a folder outside.
  fs::rename(ws_ / "src", ws_ / "src-moved");
  fs::create_directory_symlink(dir_ / "outside", ws_ / "src");
  // The descriptor stays with the folder itself, not its name, so the write lands in what is now
  // "src-moved" and the secret behind the new link keeps its text.
  ASSERT_TRUE(quord::write_replacing(src.get(), "secret", "written", f));
  EXPECT_EQ(slurp(dir_ / "outside" / "secret"), "secret");
  EXPECT_EQ(slurp(ws_ / "src-moved" / "secret"), "written");
}

TEST_P(Resolve, AWriteNeverReplacesALinkAndKeepsTheFileMode) {
  PathFailure f;
  quord::Fd root = w_.open_dir({}, false, f);
  ASSERT_TRUE(root);
  EXPECT_FALSE(quord::write_replacing(root.get(), "secret-link", "x", f));
  EXPECT_EQ(f.kind, PathError::Link);
  EXPECT_EQ(slurp(dir_ / "outside" / "secret"), "secret");
  EXPECT_TRUE(fs::is_symlink(ws_ / "secret-link"));

  ::chmod((ws_ / "src" / "a.txt").c_str(), 0750);
  // The file was just given mode 0750, so a replacement that took a default creation mode would
  // show up in the check below.
  quord::Fd src = w_.open_dir({"src"}, false, f);
  ASSERT_TRUE(quord::write_replacing(src.get(), "a.txt", "new text", f));
  EXPECT_EQ(slurp(ws_ / "src" / "a.txt"), "new text");
  struct stat st {};
  ASSERT_EQ(::stat((ws_ / "src" / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // "src" held only a.txt, so one entry afterwards means the replacement kept the name and left
  // nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws_ / "src"), fs::directory_iterator()), 1) << "no temporary left";
}

TEST_P(Resolve, KindOfNeverFollowsTheLastComponent) {
  PathFailure f;
  EXPECT_EQ(w_.kind_of({"secret-link"}, f), Workspace::Kind::Link);
  EXPECT_EQ(w_.kind_of({"src"}, f), Workspace::Kind::Dir);
  EXPECT_EQ(w_.kind_of({"src", "a.txt"}, f), Workspace::Kind::File);
  // The missing parent counts as Missing too, not as a failure; the check on f below depends on
  // that.
  EXPECT_EQ(w_.kind_of({"nothing", "here"}, f), Workspace::Kind::Missing);
  EXPECT_FALSE(f);
  // Only the last component may be a link that is merely reported; a link in the middle that leads
  // outside is a refusal.
  w_.kind_of({"abs-out", "secret"}, f);
  EXPECT_TRUE(f.kind == PathError::Outside || f.kind == PathError::Link);
}

// Runs every Resolve test once with each walk; the lambda puts the walk's name into the test name,
// so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(BothWalks, Resolve, testing::Values(Resolution::Beneath, Resolution::Walk),
                         [](const auto& info) { return info.param == Resolution::Walk ? "Walk" : "Beneath"; });

}  // namespace
