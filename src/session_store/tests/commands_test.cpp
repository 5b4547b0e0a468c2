/*
 * Runs the session store commands against a temporary home and workspace and compares their JSON
 * replies, error codes and messages with exact text. Most tests write a session first and then
 * look at it through the other commands and through the files on disk. Commands that use the index
 * take the roots, while list and read need only the workspace. Further tests cover a damaged
 * index, parallel writers and paths that are not valid UTF-8.
 */
#include "quor/session_store/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

namespace {

using Env = ss::testing::StoreDirs;

// The time is a number of milliseconds here; replies show the same moment as
// 2023-11-14T22:13:20.000Z.
Json meta(const std::string& id, const std::string& title = "t") {
  return Json{{"title", title}, {"id", id}, {"updatedAt", 1700000000000}, {"cwd", "/w"}};
}

}  // namespace

TEST(Commands, RepliesKeepTheirKeyOrder) {
  Env e;
  auto info = ss::session_store_info(e.roots);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().dump(),
            R"({"available":true,"home":")" + e.home +
                R"(","layout":"<workspace>/.quorbench/sessions/<id>/{transcript.json,meta.json} + )"
                R"(<root>/.quorbench/sessions-index.json","gitignore":"missing"})");
  EXPECT_EQ(ss::session_store_index(e.roots).value().dump(), R"({"entries":[],"pruned":0})");
  // Asking for info or the index must not create the store folder in the home.
  EXPECT_FALSE(ss::testing::exists_nofollow(e.home + "/.quorbench"));

  auto written = ss::session_store_write(e.roots, e.ws, "s1", "{}", meta("s1"));
  ASSERT_TRUE(written.ok()) << written.error().message;
  // The object form is stored compactly with its keys in byte order.
  const std::string stored = R"({"cwd":"/w","id":"s1","title":"t","updatedAt":1700000000000})";
  // The byte count covers both files: 2 for the transcript {} plus 60 for the stored meta, so 62.
  EXPECT_EQ(written.value().dump(), R"({"bytes":)" + std::to_string(2 + stored.size()) + R"(,"indexEntries":1})");
  EXPECT_EQ(ss::testing::read_file(e.ws + "/.quorbench/sessions/s1/meta.json"), stored);

  // Fields that the meta leaves out still appear in the entry, as empty text or zero. List, index
  // and search must all give this same form.
  const std::string entry = R"({"id":"s1","title":"t","workspaceId":"","cwd":"/w","model":"",)"
                            R"("createdAt":"","updatedAt":"2023-11-14T22:13:20.000Z","messageCount":0,)"
                            R"("trajectorySteps":0,"planItems":0,"appVersion":""})";
  EXPECT_EQ(ss::session_store_list(e.ws).value().dump(), R"({"sessions":[)" + entry + R"(],"skipped":0})");
  EXPECT_EQ(ss::session_store_index(e.roots).value().dump(), R"({"entries":[)" + entry + R"(],"pruned":0})");
  EXPECT_EQ(ss::session_store_search(e.roots, "").value().dump(), R"({"matches":[)" + entry + "]}");
  // The transcript comes back as a JSON string holding the file's text, not as a parsed object.
  EXPECT_EQ(ss::session_store_read(e.ws, "s1").value(), Json("{}"));
  EXPECT_EQ(ss::session_store_info(e.roots).value()["gitignore"], "present");
  EXPECT_EQ(ss::session_store_delete(e.roots, e.ws, "s1").value().dump(), R"({"deleted":true})");
  // Deleting a session that is already gone is a success that answers false, and reading it gives
  // null instead of an error.
  EXPECT_EQ(ss::session_store_delete(e.roots, e.ws, "s1").value().dump(), R"({"deleted":false})");
  EXPECT_TRUE(ss::session_store_read(e.ws, "s1").value().is_null());
}

TEST(Commands, MetaStringIsStoredUnchanged) {
  Env e;
  const std::string text = R"({ "title" : "x", "id":"s1" })";
  // Json(text) is a JSON string, so the meta takes the text route and keeps its spacing and key
  // order, unlike the object form.
  ASSERT_TRUE(ss::session_store_write(e.roots, e.ws, "s1", "{}", Json(text)).ok());
  EXPECT_EQ(ss::testing::read_file(e.ws + "/.quorbench/sessions/s1/meta.json"), text);
}

TEST(Commands, MetaShapeIsCheckedBeforeTheHomeFolder) {
  Env e;
  // With no usable home, the write would fail later anyway. Getting invalid_json rather than
  // store_io shows that the shape of the meta is judged first.
  ss::StoreRoots no_home{std::nullopt, "no passwd entry"};
  for (const Json& bad : {Json(5), Json(nullptr), Json::array(), Json(true)}) {
    auto r = ss::session_store_write(no_home, e.ws, "s1", "{}", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "invalid_json");
    EXPECT_EQ(r.error().message, "meta must be a JSON object or a JSON string containing one");
  }
  // A parsed object cannot hold the same member twice, so repeated names are handed over
  // separately in the last argument.
  auto repeated = ss::session_store_write(e.roots, e.ws, "s1", "{}", meta("s1"), {"id"});
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().message, R"(meta repeats the member "id")");
  EXPECT_TRUE(ss::testing::names_in(e.ws).empty());
}

TEST(Commands, OnlyListAndReadWorkWithoutAHomeFolder) {
  Env e;
  ASSERT_TRUE(ss::session_store_write(e.roots, e.ws, "s1", "{}", meta("s1")).ok());
  // This home is set but relative, so it passes the check for a missing home and fails the one for
  // an absolute path.
  ss::StoreRoots relative{"home/user", {}};
  EXPECT_TRUE(ss::session_store_list(e.ws).ok());
  EXPECT_TRUE(ss::session_store_read(e.ws, "s1").ok());
  const std::string message = "cannot resolve the desktop harness root: home/user is not an absolute path";
  std::vector<quor::Outcome<Json>> failing = {ss::session_store_info(relative), ss::session_store_index(relative),
                                              ss::session_store_write(relative, e.ws, "s1", "{}", meta("s1")),
                                              ss::session_store_delete(relative, e.ws, "s1"),
                                              ss::session_store_search(relative, "x")};
  for (const auto& r : failing) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "store_io");
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(Commands, DamagedIndexAnswersEmptyAndIsSetAside) {
  Env e;
  // The text is valid JSON of the wrong kind, so the parser accepts it and the check of the top
  // level has to catch it.
  ss::testing::write_file(e.home + "/.quorbench/sessions-index.json", "[]");
  ::testing::internal::CaptureStderr();
  auto index = ss::session_store_index(e.roots);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index.value().dump(), R"({"entries":[],"pruned":0})");
  EXPECT_THAT(err, HasSubstr("(the top level is not an object)"));
  auto names = ss::testing::names_in(e.home + "/.quorbench");
  // One name means that the damaged file was renamed and that no fresh index was written in its
  // place by the read.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], StartsWith("sessions-index.json.corrupt-"));
  // The next write starts the index again.
  auto written = ss::session_store_write(e.roots, e.ws, "s1", "{}", meta("s1"));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value()["indexEntries"], 1);
}

TEST(Commands, ParallelWritesOfDifferentSessionsAllReachTheIndex) {
  Env e;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 20; ++i) {
    // i is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, i] {
      std::string id = "s" + std::to_string(i);
      if (!ss::session_store_write(e.roots, e.ws, id, "{}", meta(id)).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // All writers update the one index file, so a lost update would show as fewer than 20 entries
  // here. The list below counts the session folders independently of the index.
  EXPECT_EQ(ss::session_store_index(e.roots).value()["entries"].size(), 20u);
  EXPECT_EQ(ss::session_store_list(e.ws).value()["sessions"].size(), 20u);
  EXPECT_TRUE(ss::testing::temp_files_below(e.base.path()).empty());
}

TEST(Commands, FailedTaskText) {
  auto err = ss::session_task_failed("the job panicked");
  EXPECT_EQ(err.code, "store_io");
  EXPECT_EQ(err.message, "session store task failed: the job panicked");
}

TEST(Commands, MessagesWithNonUtf8PathsStaySerialisable) {
  Env e;
  const std::string odd = e.base / "ws-\xff";
  std::filesystem::create_directories(odd);
  // A plain file where the store folder belongs makes the write fail with a message that names the
  // path. Going through the link shows that the message uses the resolved path, with the byte \xff
  // replaced by U+FFFD.
  ss::testing::write_file(odd + "/.quorbench", "not a folder");
  ASSERT_EQ(::symlink(odd.c_str(), (e.base / "link").c_str()), 0);
  auto r = ss::session_store_write(e.roots, e.base / "link", "s1", "{}", meta("s1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "store_io");
  EXPECT_THAT(r.error().message, HasSubstr("ws-\xEF\xBF\xBD/.quorbench is not a directory"));
  EXPECT_NO_THROW(quor::serialize_command_error(r.error()).dump());
}
