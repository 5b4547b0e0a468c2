/*
 * Checks where the store lives and how it writes files there. The first tests turn a home folder,
 * given directly or taken from the environment, into the store and index roots. The rest follow
 * one atomic write: the name of its temporary file, the private modes, the replacement of the
 * target, and the clean-up after a failure or an earlier process. Writes draw their temporary
 * names from a counter passed in by the caller, so tests that care about the exact name bring
 * their own counter.
 */
#include "quor/session_store/store_roots.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

TEST(StoreRoots, ResolvesOnlyAbsoluteHomes) {
  struct Case {
    std::optional<std::string> home;
    bool ok;
    // Holds the store path when ok is true and the expected error message otherwise.
    std::string store_or_message;
    // The home without its trailing slash, except that "/" stays as it is; the store path below it
    // must not begin with two slashes.
    std::string index_root;
  } cases[] = {
      {"/home/u", true, "/home/u/.quorbench", "/home/u"},
      {"/home/u/", true, "/home/u/.quorbench", "/home/u"},
      {"/", true, "/.quorbench", "/"},
      {"home/user", false, "cannot resolve the desktop harness root: home/user is not an absolute path", ""},
      {"", false, "cannot resolve the desktop harness root:  is not an absolute path", ""},
      {std::nullopt, false, "cannot resolve the home directory: no passwd entry", ""},
  };
  for (const auto& c : cases) {
    // The second value explains why there is no home. It shows up in the message only when home is
    // empty of any value, not when it is an empty string.
    ss::StoreRoots roots{c.home, "no passwd entry"};
    auto store = ss::resolve_store_roots(roots);
    auto root = ss::resolve_index_root(roots);
    ASSERT_EQ(store.ok(), c.ok) << c.store_or_message;
    ASSERT_EQ(root.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(store.value(), c.store_or_message);
      EXPECT_EQ(root.value(), c.index_root);
    } else {
      EXPECT_EQ(store.error().code, "store_io");
      EXPECT_EQ(store.error().message, c.store_or_message);
      EXPECT_EQ(root.error().message, c.store_or_message);
    }
  }
}

TEST(StoreRoots, EnvironmentKeepsHomeAsGivenAndFallsBackToTheUserDatabase) {
  const char* saved = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned.
  std::string saved_value = saved ? saved : "";
  ::setenv("HOME", "relative/home", 1);
  // A relative HOME passes through unchanged here; refusing it is left to resolve_store_roots and
  // resolve_index_root.
  EXPECT_EQ(ss::store_roots_from_environment().home, std::optional<std::string>("relative/home"));
  ::setenv("HOME", "", 1);
  // An empty HOME counts as not set, so the home comes from the user database instead.
  auto fallback = ss::store_roots_from_environment();
  ASSERT_TRUE(fallback.home.has_value()) << fallback.home_error;
  EXPECT_EQ(fallback.home->front(), '/');
  // HOME is shared by the whole process, so it is put back for later tests, and an unset variable
  // is unset again rather than left empty.
  if (saved)
    ::setenv("HOME", saved_value.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(TempNames, FormAndStandInForUnusableNames) {
  EXPECT_EQ(ss::temp_file_name("/w/s/meta.json", 4711, 3), ".meta.json.4711.3.tmp");
  // A name that is not valid UTF-8, like a path with no file name at all, is replaced by "entry".
  EXPECT_EQ(ss::temp_file_name("/w/s/\xff\xfe.json", 4711, 3), ".entry.4711.3.tmp");
  EXPECT_EQ(ss::temp_file_name("/", 1, 0), ".entry.1.0.tmp");
}

TEST(AtomicWrite, FreshFolderGetsPrivateModesAndNoTempRemains) {
  ScratchDir dir;
  const std::string folder = dir / "a/b";
  const std::string target = folder + "/meta.json";
  std::atomic<std::uint64_t> counter{7};
  ASSERT_TRUE(ss::atomic_write_file(target, "{\"x\":1}", counter).ok());
  EXPECT_EQ(ss::testing::read_file(target), "{\"x\":1}");
  EXPECT_EQ(ss::testing::mode_of(folder), 0700u);
  // The parent created along the way must be private too, not just the innermost folder.
  EXPECT_EQ(ss::testing::mode_of(dir / "a"), 0700u);
  EXPECT_EQ(ss::testing::mode_of(target), 0600u);
  EXPECT_EQ(ss::testing::names_in(folder), std::vector<std::string>{"meta.json"});
  // One name per write: two writes take n and n+1.
  ASSERT_TRUE(ss::atomic_write_file(target, "{}", counter).ok());
  EXPECT_EQ(counter.load(), 9u);
}

TEST(AtomicWrite, ResetsAWideFolderAndAWideFileToPrivate) {
  ScratchDir dir;
  const std::string folder = dir / "store";
  // The umask can narrow the mode given to mkdir, so the chmod calls below set the wide modes
  // explicitly.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ss::testing::write_file(folder + "/f.json", "old");
  ::chmod((folder + "/f.json").c_str(), 0644);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(ss::atomic_write_file(folder + "/f.json", "new", ss::session_temp_counter()).ok());
  EXPECT_EQ(ss::testing::mode_of(folder), 0700u);
  EXPECT_EQ(ss::testing::mode_of(folder + "/f.json"), 0600u);
  EXPECT_EQ(ss::testing::read_file(folder + "/f.json"), "new");
}

TEST(AtomicWrite, FailedRenameLeavesTheFolderAsItWas) {
  ScratchDir dir;
  const std::string target = dir / "meta.json";
  ss::testing::write_file(target + "/inner", "keep");  // a non-empty folder cannot be replaced by a file
  auto r = ss::atomic_write_file(target, "{}", ss::session_temp_counter());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "store_io");
  EXPECT_EQ(r.error().message.rfind("cannot replace " + target + ": ", 0), 0u) << r.error().message;
  // The temporary file has to be removed when the rename fails; otherwise a second name would show
  // up here.
  EXPECT_EQ(ss::testing::names_in(dir.path()), std::vector<std::string>{"meta.json"});
  EXPECT_EQ(ss::testing::read_file(target + "/inner"), "keep");
}

TEST(AtomicWrite, LeftoverOfAnEarlierProcessWithOurPidDoesNotFailTheWrite) {
  ScratchDir dir;
  std::atomic<std::uint64_t> counter{40};
  const std::string target = dir / "companion.json";
  // Exactly the name the next write will pick: same target, same pid, and 40 as the counter's
  // current value. This can happen for real when the system reuses a pid.
  const std::string leftover = dir / ss::temp_file_name(target, ::getpid(), 40);
  ss::testing::write_file(leftover, "torn");
  ASSERT_TRUE(ss::atomic_write_file(target, "whole", counter).ok());
  EXPECT_EQ(ss::testing::read_file(target), "whole");
  EXPECT_FALSE(ss::testing::exists_nofollow(leftover));
  EXPECT_TRUE(ss::testing::temp_files_below(dir.path()).empty());
}

TEST(AtomicWrite, TargetWithoutParentAndBlockedFolderAreStoreErrors) {
  // A bare file name is refused rather than taken as relative to the current folder.
  auto no_parent = ss::atomic_write_file("meta.json", "{}", ss::session_temp_counter());
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message, "meta.json has no parent directory");

  ScratchDir dir;
  ss::testing::write_file(dir / "plain", "x");
  // A regular file already has the folder's name, so creation must fail instead of accepting the
  // path because it exists.
  auto blocked = ss::create_private_dir(dir / "plain");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().code, "store_io");
  EXPECT_EQ(blocked.error().message.rfind("cannot create " + (dir / "plain") + ": ", 0), 0u);
}

TEST(Gitignore, WrittenOnlyWhenNothingHasTheName) {
  ScratchDir dir;
  ASSERT_TRUE(ss::ensure_gitignore(dir.path(), ss::session_temp_counter()).ok());
  EXPECT_EQ(ss::testing::read_file(dir / ".gitignore"), "*\n!.gitignore\n");
  EXPECT_EQ(ss::testing::mode_of(dir / ".gitignore"), 0600u);

  // Whatever is already there stays exactly as it is: other content, a folder, a dangling link.
  ScratchDir other, folder, link;
  ss::testing::write_file(other / ".gitignore", "mine\n");
  ASSERT_EQ(::mkdir((folder / ".gitignore").c_str(), 0755), 0);
  // A check that follows links would find nothing behind this one and write the file, so the name
  // itself has to be tested.
  ASSERT_EQ(::symlink("/nonexistent/target", (link / ".gitignore").c_str()), 0);
  for (const ScratchDir* d : {&other, &folder, &link})
    ASSERT_TRUE(ss::ensure_gitignore(d->path(), ss::session_temp_counter()).ok());
  EXPECT_EQ(ss::testing::read_file(other / ".gitignore"), "mine\n");
  EXPECT_EQ(ss::testing::mode_of(folder / ".gitignore"), 0755u);
  char buf[64] = {};
  // readlink adds no terminator. The zeroed buffer and the byte held back provide it for the
  // comparison below.
  ASSERT_GT(::readlink((link / ".gitignore").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "/nonexistent/target");
}
