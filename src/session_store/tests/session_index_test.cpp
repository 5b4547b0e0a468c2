/*
 * Checks the session index in two stages, first in memory and then on disk. The in-memory tests
 * cover turning metadata into an entry, an entry into JSON, and the sorting, de-duplication and
 * capping of lists. The disk tests build a scratch home, plant or save an index file below it,
 * call the store, and compare the returned value with what is left in the folder. Where a warning
 * matters, stderr is captured around one call, so the capture must start just before that call and
 * be collected before the next one starts.
 */
#include "quor/session_store/session_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

namespace {

// Fills only the id and the update time, the two values that ordering and de-duplication depend on
// here; a test that needs more sets the field itself.
ss::SessionIndexEntry entry(std::string id, std::string updated_at) {
  ss::SessionIndexEntry e;
  e.id = std::move(id);
  e.updated_at = std::move(updated_at);
  return e;
}

std::vector<std::string> ids(const std::vector<ss::SessionIndexEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

std::string index_file(const ScratchDir& home) { return home / ".quorbench/sessions-index.json"; }

}  // namespace

TEST(EntryFromMeta, ReadsEachFieldByItsRule) {
  Json meta = Json::parse(R"({"id":"","title":7,"workspaceId":"  ","cwd":"/w","model":null,
    "createdAt":0,"updatedAt":"  soon ","messageCount":5000000000,"trajectorySteps":-1,"planItems":5.0,
    "appVersion":"0.1.0","extra":true})");
  // The second argument is the fallback id: the metadata holds an empty id, so "s-1" is used in
  // its place.
  auto e = ss::entry_from_meta(meta, "s-1");
  EXPECT_EQ(e.id, "s-1");
  EXPECT_EQ(e.title, "");
  // Plain text fields are copied untrimmed, so two blanks stay two blanks. A blank timestamp is
  // handled differently and ends up empty, as the last check of this test shows.
  EXPECT_EQ(e.workspace_id, "  ");
  EXPECT_EQ(e.cwd, "/w");
  EXPECT_EQ(e.model, "");
  // A numeric timestamp is read as milliseconds since 1970, and 0 is a real value here, not a
  // missing one.
  EXPECT_EQ(e.created_at, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(e.updated_at, "  soon ");
  // 5000000000 does not fit in 32 bits and is held at the maximum; plain truncation would give
  // 705032704.
  EXPECT_EQ(e.message_count, 4294967295u);
  EXPECT_EQ(e.trajectory_steps, 0u);
  EXPECT_EQ(e.plan_items, 0u);
  EXPECT_EQ(e.app_version, "0.1.0");

  // Integers only: a fraction or an exponent is not one, and neither is a blank or negative timestamp.
  for (const char* bad : {"1e0", "1.0", "-1", "\"3\"", "true"}) {
    // The same literal goes into a count and a timestamp, so one loop covers both rules.
    auto m = Json::parse(std::string(R"({"messageCount":)") + bad + R"(,"createdAt":)" + bad + "}");
    auto b = ss::entry_from_meta(m, "x");
    EXPECT_EQ(b.message_count, 0u) << bad;
    // The quoted 3 is the exception: a count refuses text, while a timestamp keeps non-blank text
    // as it stands.
    EXPECT_EQ(b.created_at, std::string(bad) == "\"3\"" ? "3" : "") << bad;
  }
  EXPECT_EQ(ss::entry_from_meta(Json::parse(R"({"createdAt":"   "})"), "x").created_at, "");
}

TEST(EntryJson, WritesAllElevenKeysInOrder) {
  auto e = entry("s1", "");
  // Comparing the dumped text rather than parsed objects makes the key order part of the check.
  EXPECT_EQ(ss::entry_to_json(e).dump(),
            R"({"id":"s1","title":"","workspaceId":"","cwd":"","model":"","createdAt":"","updatedAt":"",)"
            R"("messageCount":0,"trajectorySteps":0,"planItems":0,"appVersion":""})");
}

TEST(Normalise, OrdersNewestFirstDropsRepeatsAndCaps) {
  // The numeric key first, then the date, then the word (key 0) last.
  auto sorted = ss::normalise_index_entries(
      {entry("date", "2024-01-01T00:00:00Z"), entry("word", "no date"), entry("num", "1704067200001")});
  // 2024-01-01T00:00:00Z is 1704067200000 in milliseconds, one less than the key of "num". The
  // order holds only while digits and dates share that scale.
  EXPECT_EQ(ids(sorted.entries), (std::vector<std::string>{"num", "date", "word"}));

  auto deduped = ss::normalise_index_entries(
      {entry("a", "2024-01-01T00:00:00Z"), entry("", "2025-01-01T00:00:00Z"), entry("a", "2024-06-01T00:00:00Z")});
  // The entry with the empty id is dropped although it is the newest, and of the two "a" entries
  // the June one survives.
  ASSERT_EQ(deduped.entries.size(), 1u);
  EXPECT_EQ(deduped.entries[0].updated_at, "2024-06-01T00:00:00Z");
  // Only entries cut by the cap count as pruned; repeats and empty ids do not.
  EXPECT_EQ(deduped.pruned, 0u);

  std::vector<ss::SessionIndexEntry> many;
  // Keys run from 1000 to 3000, giving 2001 distinct entries, one more than the cap of 2000.
  for (int i = 0; i < 2001; ++i) many.push_back(entry("s" + std::to_string(i), std::to_string(1000 + i)));
  auto capped = ss::normalise_index_entries(many);
  EXPECT_EQ(capped.entries.size(), 2000u);
  EXPECT_EQ(capped.pruned, 1u);
  EXPECT_EQ(capped.entries.back().id, "s1");  // the oldest, s0, went

  // An upserted entry replaces its old self and stays ahead of others with the same key.
  auto up = ss::session_index_upsert({entry("x", "5"), entry("y", "5")}, entry("y", "5"));
  EXPECT_EQ(ids(up.entries), (std::vector<std::string>{"y", "x"}));
}

TEST(LoadIndex, MissingFileIsEmptyAndCreatesNothing) {
  ScratchDir home;
  auto loaded = ss::load_session_index(home.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded.value().entries.empty());
  // A missing file is a normal first start, so nothing is reported as moved aside.
  EXPECT_FALSE(loaded.value().quarantined_to);
  EXPECT_TRUE(ss::testing::names_in(home.path()).empty());
}

TEST(LoadIndex, DamagedFilesAreMovedAsideWithTheirReason) {
  struct Case {
    // One case passes an explicit length of 30 so that the string runs past its embedded NUL: 26
    // bytes of valid JSON, the NUL, then "jun". Without the length the string would stop at the
    // NUL and the content would be a valid index.
    std::string content;
    // Compared as a prefix only. The JSON cases stop after the colon, which leaves the parser's
    // own wording unchecked.
    std::string reason;
  } cases[] = {
      {"[]", "the top level is not an object"},
      {R"({"version":2,"entries":[]})", "it declares unsupported version 2"},
      {R"({"version":"1","entries":[]})", "the version field is missing or not a number"},
      {R"({"version":1.0,"entries":[]})", "the version field is missing or not a number"},
      {R"({"version":-1,"entries":[]})", "the version field is missing or not a number"},
      {R"({"entries":[]})", "the version field is missing or not a number"},
      {R"({"version":1})", "the entries field is missing or not an array"},
      {R"({"version":1,"entries":{}})", "the entries field is missing or not an array"},
      {"{\"version\":1,\"entries\":[{\"title\":\"\xff\"}]}", "it is not valid JSON: "},
      {"{", "it is not valid JSON: "},
      {std::string("{\"version\":1,\"entries\":[]}\0junk", 30), "it is not valid JSON: "},
      {"", "it is not valid JSON: "},
  };
  for (const auto& c : cases) {
    ScratchDir home;
    ss::testing::write_file(index_file(home), c.content);
    ::testing::internal::CaptureStderr();
    auto loaded = ss::load_session_index(home.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.ok()) << c.content;
    EXPECT_TRUE(loaded.value().entries.empty());
    ASSERT_TRUE(loaded.value().quarantined_to) << c.content;
    const std::string& moved = *loaded.value().quarantined_to;
    EXPECT_THAT(moved, StartsWith(index_file(home) + ".corrupt-"));
    // The damaged bytes must survive the move unchanged, so the user can still recover something
    // from them.
    EXPECT_EQ(ss::testing::read_file(moved), c.content);
    EXPECT_FALSE(ss::testing::exists_nofollow(index_file(home)));
    EXPECT_THAT(err, StartsWith("[quor] session index " + index_file(home) + " is unreadable (" + c.reason));
    EXPECT_THAT(err, HasSubstr("); moved to " + moved + " and starting from an empty index\n"));
  }
}

TEST(LoadIndex, AFolderOrAnOversizedFileIsNotRead) {
  ScratchDir home;
  ASSERT_EQ(::mkdir((home / ".quorbench").c_str(), 0700), 0);
  // A folder takes the place of the index file. It is moved aside like a damaged file, which frees
  // the name for the second half of the test.
  ASSERT_EQ(::mkdir(index_file(home).c_str(), 0700), 0);
  ::testing::internal::CaptureStderr();
  auto folder = ss::load_session_index(home.path());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("(it is not a regular file)"));
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder.value().quarantined_to);

  ss::testing::write_file(index_file(home), "");
  // Growing an empty file with truncate reaches one byte over the 16 MiB cap without writing any
  // data.
  ASSERT_EQ(::truncate(index_file(home).c_str(), 16777217), 0);
  ::testing::internal::CaptureStderr();
  auto big = ss::load_session_index(home.path());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("(it is 16777217 bytes; the cap is 16777216)"));
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big.value().quarantined_to);
}

TEST(Quarantine, SameMillisecondGetsANumberedName) {
  ScratchDir home;
  const std::string path = index_file(home);
  std::vector<std::string> moved;
  for (int i = 0; i < 3; ++i) {
    ss::testing::write_file(path, "[" + std::to_string(i) + "]");
    ::testing::internal::CaptureStderr();
    // The fixed stamp 1234 forces the name clash that two moves in one millisecond would cause.
    // The first move gets the bare stamp, the later ones "-1" and "-2".
    auto q = ss::quarantine_index(path, "test", 1234);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(q.ok());
    moved.push_back(*q.value().quarantined_to);
  }
  EXPECT_EQ(moved,
            (std::vector<std::string>{path + ".corrupt-1234", path + ".corrupt-1234-1", path + ".corrupt-1234-2"}));
  // The second file still holds its own content, so the third move did not overwrite it.
  EXPECT_EQ(ss::testing::read_file(path + ".corrupt-1234-1"), "[1]");
}

TEST(LoadIndex, KeepsObjectEntriesAndDropsTheRest) {
  ScratchDir home;
  ss::testing::write_file(index_file(home), R"({"version":1,"updatedAt":5,"other":1,"entries":[
    {"id":"a","updatedAt":"2024-01-01T00:00:00Z","junk":1}, 7, "x", {"title":"no id"},
    {"id":"a","updatedAt":"2023-01-01T00:00:00Z"}, {"id":"b","updatedAt":"2025-01-01T00:00:00Z"}]})");
  auto loaded = ss::load_session_index(home.path());
  ASSERT_TRUE(loaded.ok());
  // Bad items inside a well-formed entries array are skipped one by one; they do not condemn the
  // whole file.
  EXPECT_FALSE(loaded.value().quarantined_to);
  EXPECT_EQ(ids(loaded.value().entries), (std::vector<std::string>{"b", "a"}));
  // The newer "a" comes first in the file here and last in the Normalise test, so the date decides
  // which repeat is kept, not the position.
  EXPECT_EQ(loaded.value().entries[1].updated_at, "2024-01-01T00:00:00Z");
}

TEST(SaveIndex, WritesTheCompactFileAndRewritesAPrunedOne) {
  ScratchDir home;
  std::vector<ss::SessionIndexEntry> many;
  Json file = {{"version", 1}, {"entries", Json::array()}};
  // The times are JSON numbers here and must still sort by value: s2000 carries 3000 and comes
  // first.
  for (int i = 0; i < 2001; ++i) file["entries"].push_back({{"id", "s" + std::to_string(i)}, {"updatedAt", 1000 + i}});
  ss::testing::write_file(index_file(home), file.dump());

  // Unlike a pure read, this call writes the file back when the cap removed something; the checks
  // below look at that rewritten file.
  auto read = ss::read_session_index(home.path());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().entries.size(), 2000u);
  EXPECT_EQ(read.value().pruned, 1u);

  std::string bytes = ss::testing::read_file(index_file(home));
  EXPECT_THAT(bytes, StartsWith(R"({"version":1,"updatedAt":)"));
  EXPECT_THAT(bytes, HasSubstr(R"(,"entries":[{"id":"s2000","title":"","workspaceId":"","cwd":"","model":"",)"));
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  EXPECT_EQ(Json::parse(bytes)["entries"].size(), 2000u);
  EXPECT_EQ(ss::testing::read_file(home / ".quorbench/.gitignore"), "*\n!.gitignore\n");
  EXPECT_EQ(ss::testing::mode_of(index_file(home)), 0600u);

  // Read again: nothing more is pruned, so nothing is saved.
  struct stat before {};
  ::stat(index_file(home).c_str(), &before);
  auto again = ss::read_session_index(home.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().pruned, 0u);
  struct stat after {};
  ::stat(index_file(home).c_str(), &after);
  // A save puts a new file in place by renaming, which would change the inode, so an equal inode
  // shows that the file was left alone.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// A writer killed mid-write leaves its temporary index file; the next save removes those whose writer is gone.
TEST(SaveIndex, RemovesTemporaryFilesOfWritersThatNoLongerExist) {
  ScratchDir home;
  ASSERT_TRUE(ss::save_session_index(home.path(), {}).ok());
  // The child exits at once and is then reaped. Without the wait it would remain as a zombie and
  // its pid would still be taken.
  pid_t dead = ::fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // process.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string folder = home / ".quorbench";
  // The name follows the form of temp_file_name: a dot, the target's name, the writer's pid, a
  // counter and ".tmp". The pid is what ties a leftover to its writer.
  const std::string gone = ".sessions-index.json." + std::to_string(dead) + ".3.tmp";
  const std::string live = ".sessions-index.json.1.3.tmp";  // pid 1 is always there
  for (const auto& n : {gone, live}) ss::testing::write_file(folder + "/" + n, "partial");
  ASSERT_TRUE(ss::save_session_index(home.path(), {}).ok());
  EXPECT_FALSE(ss::testing::exists_nofollow(folder + "/" + gone));
  // The file of a running process has to stay, because that process may still be about to rename
  // it.
  EXPECT_TRUE(ss::testing::exists_nofollow(folder + "/" + live));
}

TEST(SearchIndex, MatchesTitleOrCwdWithoutRegardToCase) {
  ScratchDir home;
  auto a = entry("a", "3");
  a.cwd = "/home/u/proj";
  auto b = entry("b", "2");
  // Mixed-case Cyrillic, found below by a lower-case query, so ignoring case has to work beyond
  // ASCII.
  b.title = "Мой ПРОЕКТ";
  auto c = entry("c", "1");
  c.title = "other";
  ASSERT_TRUE(ss::save_session_index(home.path(), {a, b, c}).ok());
  struct Case {
    std::string query;
    // Expected ids in result order, newest first by the keys 3, 2 and 1; the empty query matches
    // all three entries.
    std::vector<std::string> ids;
  } cases[] = {
      {"PROJ", {"a"}}, {"проект", {"b"}}, {"", {"a", "b", "c"}}, {" other", {}},  // the query is not trimmed
      {"zzz", {}},
  };
  for (const auto& q : cases) {
    auto found = ss::search_session_index(home.path(), q.query);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(ids(found.value()), q.ids) << q.query;
  }
}
