/*
 * Runs the companion store commands against real files in a throwaway home folder. Each test
 * builds a Home, hands its roots to the commands, and then inspects the reply and the disk
 * separately. Files the store would refuse to write are placed directly, so that reading them back
 * can be tested. Error codes and messages are compared as text, which makes their wording part of
 * what is pinned.
 */
#include "quor/companion_store/companion_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace cs = quor::companion_store;
using quor::Json;
using ::testing::StartsWith;

namespace {

// Owns a temporary home folder for the length of a test; the destructor removes the whole tree,
// including files placed by hand.
class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/quor-companion-test-XXXXXX";
    // mkdtemp rewrites the X characters in place, hence the writable array. The resolved path is
    // kept because expected messages are built from it.
    path_ = std::filesystem::canonical(::mkdtemp(tmpl)).string();
  }
  ~Home() { std::filesystem::remove_all(path_); }
  cs::StoreRoots roots() const { return {path_, {}}; }
  std::string store() const { return path_ + "/.quorbench"; }
  std::string file() const { return store() + "/companion.json"; }
  // Goes around the store's own write, so its size limit and folder permissions do not apply.
  void place(const std::string& bytes) const {
    std::filesystem::create_directories(store());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  // A file that cannot be opened yields an empty string, the same as an empty file.
  std::string content() const {
    std::stringstream ss;
    ss << std::ifstream(file(), std::ios::binary).rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

unsigned mode_of(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself and not its target. A failed call gives 0, which matches none of
  // the expected modes.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(CompanionStore, MissingFileReadsNullAndClearsFalse) {
  Home h;
  EXPECT_TRUE(cs::companion_store_read(h.roots()).value().is_null());
  EXPECT_EQ(cs::companion_store_clear(h.roots()).value(), Json(false));
  // Neither reading nor clearing may create the store folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(h.store()));
}

TEST(CompanionStore, LimitTextRoundTripsAndOneByteMoreLeavesTheOldFile) {
  Home h;
  const std::string head = R"({"pairingId":"p","pad":")", tail = "\xC3\xA9\"}";  // a two-byte character at the end
  // head is 24 bytes and tail 4, so 16356 filler bytes bring the record to exactly 16384. The
  // accented letter takes two bytes, so a limit counted in characters would see only 16383.
  const std::string record = head + std::string(16384 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(record.size(), 16384u);
  ASSERT_TRUE(cs::companion_store_write(h.roots(), record).value().is_null());
  EXPECT_EQ(cs::companion_store_read(h.roots()).value(), Json(record));

  auto over = cs::companion_store_write(h.roots(), std::string(16385, 'y'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, "payload_too_large");
  EXPECT_EQ(over.error().message, "companion payload is 16385 bytes; the limit is 16384");
  // Read straight from disk to show that the refused write did not truncate or replace the earlier
  // record.
  EXPECT_EQ(h.content(), record);

  EXPECT_EQ(cs::companion_store_clear(h.roots()).value(), Json(true));
  EXPECT_TRUE(cs::companion_store_read(h.roots()).value().is_null());
}

TEST(CompanionStore, WriteIsPrivateWithoutMarkerOrLeftovers) {
  Home h;
  // The folder starts out with wider permissions, so the 0700 below proves that a write tightens
  // an existing folder too.
  std::filesystem::create_directories(h.store());
  ::chmod(h.store().c_str(), 0755);
  auto& session_counter = quor::session_store::session_temp_counter();
  const auto session_before = session_counter.load();
  const auto own_before = cs::companion_temp_counter().load();
  ASSERT_TRUE(cs::companion_store_write(h.roots(), "{}").ok());
  // The second write has a file to replace, which the first did not.
  ASSERT_TRUE(cs::companion_store_write(h.roots(), "{\"a\":1}").ok());
  EXPECT_EQ(mode_of(h.store()), 0700u);
  EXPECT_EQ(mode_of(h.file()), 0600u);
  EXPECT_EQ(h.content(), "{\"a\":1}");
  // Listing the folder catches a temporary file left behind, or any extra file beside the store.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(h.store())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"companion.json"});
  // Each write takes one number from this store's counter, and the session store's counter must
  // not move.
  EXPECT_EQ(cs::companion_temp_counter().load(), own_before + 2);
  EXPECT_EQ(session_counter.load(), session_before);
}

TEST(CompanionStore, UnreadableFilesAreCorrupt) {
  struct Case {
    std::string name;
    std::function<void(const Home&)> setup;
    std::string message_after_path;
  } cases[] = {
      {"oversized", [](const Home& h) { h.place(std::string(16385, 'x')); }, " is 16385 bytes; the limit is 16384"},
      {"folder", [](const Home& h) { std::filesystem::create_directories(h.file()); }, " is not a regular file"},
      {"not utf-8", [](const Home& h) { h.place("{\"k\":\"\xff\"}"); }, " is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // A fresh home per case keeps one case's file or folder from affecting the next.
    Home h;
    c.setup(h);
    auto r = cs::companion_store_read(h.roots());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, "store_corrupt") << c.name;
    EXPECT_EQ(r.error().message, h.file() + c.message_after_path) << c.name;
  }
}

TEST(CompanionStore, HomeProblemsAndFailuresAreStoreIo) {
  // A relative home has to fail in all three commands with the same message, before any file is
  // touched.
  cs::StoreRoots relative{"home/user", {}};
  for (const auto& r : {cs::companion_store_read(relative), cs::companion_store_write(relative, "{}"),
                        cs::companion_store_clear(relative)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "store_io");
    EXPECT_EQ(r.error().message, "cannot resolve the desktop harness root: home/user is not an absolute path");
  }
  Home h;
  // A non-empty folder in the file's place can be neither replaced by a rename nor removed by
  // unlink, so both commands reach their failure branch.
  std::filesystem::create_directories(h.file() + "/inner");
  auto blocked = cs::companion_store_write(h.roots(), "{}");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().code, "store_io");
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_THAT(blocked.error().message, StartsWith("cannot replace " + h.file() + ": "));
  auto clear = cs::companion_store_clear(h.roots());
  ASSERT_FALSE(clear.ok());
  EXPECT_THAT(clear.error().message, StartsWith("cannot remove " + h.file() + ": "));

  auto failed = cs::companion_task_failed("cancelled");
  EXPECT_EQ(failed.code, "store_io");
  EXPECT_EQ(failed.message, "companion store task failed: cancelled");
}
