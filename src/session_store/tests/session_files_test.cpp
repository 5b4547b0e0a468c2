/*
 * Tests the layer that writes, reads, deletes and scans session folders, using real files in
 * temporary folders. Stores supplies a home, a workspace and a folder outside both, and its write
 * helper goes through write_session. The tests check argument limits, file modes and the rule that
 * transcript, meta and index entry belong to the same write. Others plant links, leftovers and odd
 * files by hand, then check both the answer and that nothing else on disk was touched.
 */
#include "quor/session_store/session_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "test_support.hpp"

namespace {

// extra goes in straight after the id, so it has to begin with a comma: ,"title":"new" gives
// {"id":"s1","title":"new"}. Without extra the text for s1 is 11 bytes long.
std::string meta_text(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + "\"" + extra + "}";
}

// A home and a workspace side by side, plus a folder outside both.
struct Stores : ss::testing::StoreDirs {
  // Can use base because the inherited part is constructed before this member.
  std::string outside = base / "outside";
  Stores() { std::filesystem::create_directories(outside); }
  // Only joins text, so tests can also name folders that do not exist or that they are about to
  // plant.
  std::string session(const std::string& id) const { return ws + "/.quorbench/sessions/" + id; }
  quor::Outcome<ss::WriteOutcome> write(const std::string& id, const std::string& transcript = "{}",
                                        const std::string& meta = "") const {
    // An empty meta stands for the default one with a matching id, so this helper cannot be used
    // to send an empty meta.
    return ss::write_session(home, ws, id, transcript, meta.empty() ? meta_text(id) : meta);
  }
};

}  // namespace

TEST(ValidateWorkspace, RefusesWhatIsNotAnExistingFolder) {
  Stores s;
  ss::testing::write_file(s.base / "file", "x");
  // Each message is only the start of the expected text, because a missing folder adds the
  // system's own reason at the end. The row " /tmp" shows that the path is not trimmed before it
  // is judged.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"relative/dir", R"(workspace must be an absolute directory path, got "relative/dir")"},
      {" /tmp", R"(workspace must be an absolute directory path, got " /tmp")"},
      {"", R"(workspace must be an absolute directory path, got "")"},
      {"   ", R"(workspace must be an absolute directory path, got "   ")"},
      {"rel\"q\n", R"(workspace must be an absolute directory path, got "rel\"q\n")"},
      {s.base / "file", "workspace " + (s.base / "file") + " is not a directory"},
      {s.base / "missing", "workspace " + (s.base / "missing") + " is not an existing directory: "},
      {std::string("/tmp\0x", 6), "workspace /tmp\0x is not an existing directory: "},
  };
  for (const auto& c : cases) {
    auto r = ss::validate_workspace(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().code, "invalid_workspace");
    // In the row with a zero byte the expected literal ends at that byte, so only "workspace /tmp"
    // is compared.
    EXPECT_THAT(r.error().message, StartsWith(std::string(c.message.c_str()))) << c.text;
  }
  // An accepted path comes back in resolved form, with the dot parts removed.
  auto ok = ss::validate_workspace(s.ws + "/../ws/.");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), s.ws);
}

TEST(SessionId, AcceptsOnlyTheSafeAlphabet) {
  // The length 129 is one past the limit. The explicit length in the last entry keeps the zero
  // byte and the b after it, which a plain literal would lose.
  for (const std::string& bad : std::vector<std::string>{"a/b", "..", ".", "", "../x", "a b", "a\\b", "ä",
                                                         std::string(129, 'a'), std::string("a\0b", 3)}) {
    auto r = ss::check_session_id(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, "invalid_id");
    EXPECT_EQ(r.error().message, R"(id must match ^[A-Za-z0-9._-]{1,128}$ and must not be "." or "..")");
  }
  // Three dots are an ordinary name; only "." and ".." have a meaning for the file system. 128
  // characters is the longest id allowed.
  for (const std::string& good : std::vector<std::string>{"A.b_c-1", "...", std::string(128, 'a'), "s-lq2x9k-1"}) {
    EXPECT_TRUE(ss::check_session_id(good).ok()) << good;
  }
}

TEST(WriteSession, RefusesBadArgumentsInOrderAndCreatesNothing) {
  Stores s;
  const std::string big_transcript(8388609, '[');  // not JSON either: the size is checked first
  // Well-formed JSON with the right id, so its size is the only thing wrong: 11 + 8 + 16400 + 1 =
  // 16420 bytes against a limit of 16384.
  const std::string big_meta = meta_text("s1", ",\"pad\":\"" + std::string(16400, 'x') + "\"");
  // The bad ids come with a meta that carries the same id, so the refusal is due to the id itself
  // and not to a mismatch between the two.
  struct Case {
    std::string id, transcript, meta, code, message;
  } cases[] = {
      {"../x", "{}", meta_text("../x"), "invalid_id", "id must match"},
      {"a/b", "{}", meta_text("a/b"), "invalid_id", "id must match"},
      {"..", "{}", meta_text(".."), "invalid_id", "id must match"},
      {"s1", big_transcript, meta_text("s1"), "payload_too_large", "transcript is 8388609 bytes; the limit is 8388608"},
      {"s1", "{}", big_meta, "payload_too_large",
       "meta is " + std::to_string(big_meta.size()) + " bytes; the limit is 16384"},
      {"s1", "[]", meta_text("s1"), "invalid_json", "transcript must be a JSON object"},
      {"s1", "{", meta_text("s1"), "invalid_json", "transcript is not valid JSON: "},
      {"s1", "{} x", meta_text("s1"), "invalid_json", "transcript is not valid JSON: "},
      {"s1", std::string("{}\0x", 4), meta_text("s1"), "invalid_json", "transcript is not valid JSON: "},
      {"s1", "{}", "nope", "invalid_json", "meta is not valid JSON: "},
      {"s1", "{}", meta_text("s1") + std::string("\0x", 2), "invalid_json", "meta is not valid JSON: "},
      {"s1", "{}", "[]", "invalid_json", "meta must be a JSON object"},
      {"s1", "{}", "{}", "invalid_id", "meta.id must be a non-empty string"},
      {"s1", "{}", R"({"id":""})", "invalid_id", "meta.id must be a non-empty string"},
      {"s1", "{}", R"({"id":1})", "invalid_id", "meta.id must be a non-empty string"},
      {"s1", "{}", meta_text("s2"), "invalid_id",
       "meta.id must equal the id argument so the index cannot name another directory"},
      // A repeated id is ambiguous: readers disagree on which one counts.
      {"s1", "{}", R"({"id":"other","id":"s1"})", "invalid_json", R"(meta repeats the member "id")"},
  };
  for (const auto& c : cases) {
    auto r = s.write(c.id, c.transcript, c.meta);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().code, c.code) << c.message;
    // Compares only the start, since parse errors go on with details from the parser.
    EXPECT_THAT(r.error().message, StartsWith(c.message));
  }
  EXPECT_TRUE(ss::testing::names_in(s.ws).empty());
  EXPECT_TRUE(ss::testing::names_in(s.home).empty());
  // The three are home, workspace and outside. A fourth name would mean that an id such as ../x
  // had created something beside them.
  EXPECT_TRUE(ss::testing::names_in(s.base.path()).size() == 3);
}

TEST(WriteSession, LaysOutPrivateFilesAndTheMarker) {
  Stores s;
  // The uneven spacing would be lost if the transcript were parsed and written out again.
  const std::string transcript = R"({"messages":[], "kept": "as sent" })";
  auto r = s.write("s1", transcript, R"({"title":"T","id":"s1"})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The 23 is the length of the meta text, {"title":"T","id":"s1"}.
  EXPECT_EQ(r.value().bytes, transcript.size() + 23);
  EXPECT_EQ(r.value().index_entries, 1u);
  // The folders on the way to the session must be private too, not just the last one, and so must
  // the store folder in the home.
  for (const auto& d : {s.ws + "/.quorbench", s.ws + "/.quorbench/sessions", s.session("s1"), s.home + "/.quorbench"}) {
    EXPECT_EQ(ss::testing::mode_of(d), 0700u) << d;
  }
  EXPECT_EQ(ss::testing::read_file(s.session("s1") + "/transcript.json"), transcript);
  EXPECT_EQ(ss::testing::read_file(s.session("s1") + "/meta.json"), R"({"title":"T","id":"s1"})");
  for (const auto& f : {"/transcript.json", "/meta.json"}) EXPECT_EQ(ss::testing::mode_of(s.session("s1") + f), 0600u);
  EXPECT_EQ(ss::testing::read_file(s.ws + "/.quorbench/.gitignore"), "*\n!.gitignore\n");
  EXPECT_TRUE(ss::testing::temp_files_below(s.base.path()).empty());
  auto read = ss::read_transcript(s.ws, "s1");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), std::optional<std::string>(transcript));
}

TEST(WriteSession, ExactLimitsAreAccepted) {
  Stores s;
  // The 8 bytes taken off are the wrapping around the padding: six for {"p":" and two for the
  // closing quote and brace.
  std::string transcript = R"({"p":")" + std::string(8388608 - 8, 'x') + "\"}";
  ASSERT_EQ(transcript.size(), 8388608u);
  // Here the wrapping is 18 bytes: ten for {"id":"s1", six for ,"p":" and two for the end. The
  // asserts on both sizes make sure that the test really sits on the limit.
  std::string meta = meta_text("s1", ",\"p\":\"" + std::string(16384 - 18, 'y') + "\"");
  ASSERT_EQ(meta.size(), 16384u);
  auto r = s.write("s1", transcript, meta);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(ss::read_transcript(s.ws, "s1").value()->size(), 8388608u);
}

TEST(WriteSession, UnchangedEntryLeavesTheIndexFileAlone) {
  Stores s;
  ASSERT_TRUE(s.write("s1").ok());
  const std::string index = s.home + "/.quorbench/sessions-index.json";
  struct stat before {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  // Only the transcript differs, and the index entry is built from the meta, so there is nothing
  // new to save.
  auto again = s.write("s1", R"({"changed":true})");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().index_entries, 1u);
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  // Saving replaces the file with a new one, so an unchanged inode number shows that no save took
  // place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A changed entry is saved.
  ASSERT_TRUE(s.write("s1", "{}", meta_text("s1", R"(,"title":"new")")).ok());
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  // The old index still exists while its replacement is being written, so the two cannot share an
  // inode number.
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST(WriteSession, PairStaysTogetherWhenOneFileCannotBeReplaced) {
  Stores s;
  ASSERT_TRUE(s.write("s1", R"({"v":1})", meta_text("s1", R"(,"title":"v1")")).ok());
  const std::string dir = s.session("s1");

  // The meta cannot be replaced: the transcript keeps its old content too.
  ASSERT_EQ(::rename((dir + "/meta.json").c_str(), (dir + "/saved-meta").c_str()), 0);
  ss::testing::write_file(dir + "/meta.json/blocker", "x");
  auto meta_fails = s.write("s1", R"({"v":2})", meta_text("s1", R"(,"title":"v2")"));
  ASSERT_FALSE(meta_fails.ok());
  EXPECT_THAT(meta_fails.error().message, StartsWith("cannot replace " + dir + "/meta.json: "));
  EXPECT_EQ(ss::testing::read_file(dir + "/transcript.json"), R"({"v":1})");
  // The real meta has to be back before the second half, which checks that it survives a failed
  // write.
  std::filesystem::remove_all(dir + "/meta.json");
  ASSERT_EQ(::rename((dir + "/saved-meta").c_str(), (dir + "/meta.json").c_str()), 0);

  // The transcript cannot be replaced: the meta goes back to the old one.
  ASSERT_EQ(::rename((dir + "/transcript.json").c_str(), (dir + "/saved-transcript").c_str()), 0);
  ss::testing::write_file(dir + "/transcript.json/blocker", "x");
  auto transcript_fails = s.write("s1", R"({"v":3})", meta_text("s1", R"(,"title":"v3")"));
  ASSERT_FALSE(transcript_fails.ok());
  EXPECT_THAT(transcript_fails.error().message, StartsWith("cannot replace " + dir + "/transcript.json: "));
  // Neither v2 nor v3 may remain: both writes failed, so the pair is still the one from the first
  // write.
  EXPECT_EQ(ss::testing::read_file(dir + "/meta.json"), meta_text("s1", R"(,"title":"v1")"));
  EXPECT_TRUE(ss::testing::temp_files_below(s.base.path()).empty());
}

TEST(WriteSession, ConcurrentWritesOfOneSessionLeaveOneWritesPair) {
  Stores s;
  constexpr int kWriters = 8, kRounds = 12;
  int mismatches = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The latch holds the writers back until all eight have started, so that their writes overlap
    // instead of running one after another.
    std::latch start(kWriters);
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        // Unique across the whole test: writer 5 in round 3 uses 305. A file left from an earlier
        // round can therefore not pass for a current one.
        std::string v = std::to_string(round * 100 + t);
        start.arrive_and_wait();
        auto r = s.write("s1", R"({"v":)" + v + "}", meta_text("s1", R"(,"title":")" + v + "\""));
        EXPECT_TRUE(r.ok()) << r.error().message;
      });
    }
    for (auto& th : threads) th.join();
    // Whichever write came last, transcript, meta and index entry are all its own.
    Json transcript = Json::parse(ss::testing::read_file(s.session("s1") + "/transcript.json"));
    Json meta = Json::parse(ss::testing::read_file(s.session("s1") + "/meta.json"));
    auto index = ss::load_session_index(s.home);
    ASSERT_TRUE(index.ok());
    ASSERT_EQ(index.value().entries.size(), 1u);
    const std::string title = meta["title"].get<std::string>();
    // The same value went into the transcript as a number and into the title as text, so all three
    // places must agree. Mismatches are counted over the rounds and judged once at the end.
    if (std::to_string(transcript["v"].get<int>()) != title || index.value().entries[0].title != title) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Containment, LinkedStoreFolderOutsideTheWorkspaceIsRefusedEverywhere) {
  struct Case {
    std::string link_name;  // relative to the workspace
    std::string target;     // "outside" or "sibling": a folder named like the workspace plus "2"
  } cases[] = {{".quorbench", "outside"}, {".quorbench", "sibling"}};
  for (const auto& c : cases) {
    Stores s;
    // The sibling's path begins with the full text of the workspace path, as /w2 does with /w.
    // Comparing the paths as plain text would wrongly take it for a folder inside.
    std::string target = c.target == "outside" ? s.outside : s.ws + "2";
    // The target holds a complete session, so an operation that followed the link would succeed
    // and be noticed.
    std::filesystem::create_directories(target + "/sessions/s1");
    ss::testing::write_file(target + "/sessions/s1/transcript.json", "{}");
    ss::testing::write_file(target + "/sessions/s1/meta.json", meta_text("s1"));
    ASSERT_EQ(::symlink(target.c_str(), (s.ws + "/" + c.link_name).c_str()), 0);

    // Only failures are collected, so a count of four shows that write, read, delete and scan all
    // refused.
    std::vector<quor::CommandError> errors;
    if (auto r = s.write("s1"); !r) errors.push_back(r.error());
    if (auto r = ss::read_transcript(s.ws, "s1"); !r) errors.push_back(r.error());
    if (auto r = ss::delete_session(s.home, s.ws, "s1"); !r) errors.push_back(r.error());
    if (auto r = ss::scan_workspace_sessions(s.ws); !r) errors.push_back(r.error());
    ASSERT_EQ(errors.size(), 4u) << c.target;
    for (const auto& e : errors) {
      EXPECT_EQ(e.code, "path_escape");
      EXPECT_EQ(e.message, s.ws + "/.quorbench resolves outside the workspace " + s.ws);
    }
    // The target must be as it was planted, with no marker or other file added and the session
    // still there.
    EXPECT_EQ(ss::testing::names_in(target), std::vector<std::string>{"sessions"});
    EXPECT_EQ(ss::testing::read_file(target + "/sessions/s1/transcript.json"), "{}");
    // A refused write must not leave an index entry behind either.
    EXPECT_TRUE(ss::testing::names_in(s.home).empty());
  }
}

// The store's folders are never links, even to folders inside the workspace ("." would have the store
// make the project root 0700 and write its ignore-everything marker there).
TEST(Containment, LinkedStoreFoldersAreRefusedEvenInside) {
  struct Case {
    std::string link;    // relative to the workspace
    std::string target;  // relative to the workspace
    std::string refused; // the link's path in the message, relative to the workspace
  } cases[] = {
      {".quorbench", ".", ".quorbench"},
      {".quorbench", "real-store", ".quorbench"},
      {".quorbench/sessions", "real-sessions", ".quorbench/sessions"},
      {".quorbench/sessions/s1", "real-session", ".quorbench/sessions/s1"},
  };
  for (const auto& c : cases) {
    Stores s;
    std::filesystem::create_directories(s.ws + "/" + c.target);
    // The folders above the link are real ones, so the link under test is the only reason for a
    // refusal.
    std::filesystem::create_directories(std::filesystem::path(s.ws + "/" + c.link).parent_path());
    ::chmod(s.ws.c_str(), 0755);
    ASSERT_EQ(::symlink((s.ws + "/" + c.target).c_str(), (s.ws + "/" + c.link).c_str()), 0);
    const std::string want = s.ws + "/" + c.refused + " is a symbolic link; the store does not follow links for its folders";

    std::vector<quor::CommandError> errors;
    if (auto r = s.write("s1"); !r) errors.push_back(r.error());
    if (auto r = ss::read_transcript(s.ws, "s1"); !r) errors.push_back(r.error());
    if (auto r = ss::delete_session(s.home, s.ws, "s1"); !r) errors.push_back(r.error());
    const bool lists = c.link != ".quorbench/sessions/s1";  // a linked session is only skipped by the list
    if (auto r = ss::scan_workspace_sessions(s.ws); !r) errors.push_back(r.error());
    // For a linked session folder the scan succeeds and leaves that entry out, which makes three
    // errors instead of four.
    ASSERT_EQ(errors.size(), lists ? 4u : 3u) << c.link << " -> " << c.target;
    for (const auto& e : errors) {
      EXPECT_EQ(e.code, "path_escape") << c.link;
      EXPECT_EQ(e.message, want);
    }
    // Delete must not remove the link itself, even though the folder it leads to is inside the
    // workspace.
    EXPECT_TRUE(ss::testing::exists_nofollow(s.ws + "/" + c.link));
    EXPECT_FALSE(ss::testing::exists_nofollow(s.ws + "/.gitignore")) << c.link;
    struct stat st {};
    ASSERT_EQ(::stat(s.ws.c_str(), &st), 0);
    // 0755 was set before the calls. Following the link to "." would have turned the project
    // folder into a private one.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << c.link;
  }
}

TEST(Containment, LinkedSessionFolder) {
  Stores s;
  // Writing a normal session first creates the sessions folder in which the link is placed.
  ASSERT_TRUE(s.write("real").ok());
  // Outside: read and delete refuse and remove nothing.
  ss::testing::write_file(s.outside + "/transcript.json", "{\"secret\":1}");
  ASSERT_EQ(::symlink(s.outside.c_str(), s.session("out").c_str()), 0);
  EXPECT_EQ(ss::read_transcript(s.ws, "out").error().code, "path_escape");
  EXPECT_EQ(ss::delete_session(s.home, s.ws, "out").error().code, "path_escape");
  EXPECT_TRUE(ss::testing::exists_nofollow(s.session("out")));
  EXPECT_EQ(ss::testing::read_file(s.outside + "/transcript.json"), "{\"secret\":1}");
}

// A writer killed mid-write leaves its temporary files; the next write into that folder removes those
// whose process is gone, and only those.
TEST(WriteSession, RemovesTemporaryFilesOfWritersThatNoLongerExist) {
  Stores s;
  ASSERT_TRUE(s.write("s1").ok());
  // The child exits at once and is then waited for, which gives a pid that no longer belongs to a
  // process. Without the wait it would remain as a zombie and still count as existing.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string folder = s.session("s1");
  const std::string gone = ".transcript.json." + std::to_string(dead) + ".7.tmp";
  const std::string live = ".transcript.json.1.7.tmp";  // pid 1 is always there
  // Belongs to this running process, so it could be a write in progress on another thread. The
  // high counter keeps it clear of the names that the test's own writes use.
  const std::string own = ".meta.json." + std::to_string(::getpid()) + ".999999.tmp";
  // Has a dead pid but no counter before .tmp, so it does not fit the pattern and must stay.
  const std::string other = ".notes." + std::to_string(dead) + ".tmp";  // not a temporary name
  for (const auto& n : {gone, live, own, other}) ss::testing::write_file(folder + "/" + n, "partial");
  ASSERT_TRUE(s.write("s1").ok());
  auto names = ss::testing::names_in(folder);
  // The order of names in a folder is not defined, so both lists are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {own, other, live, "meta.json", "transcript.json"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST(DeleteSession, RemovesTheFolderWithoutFollowingLinksInside) {
  Stores s;
  ASSERT_TRUE(s.write("s1").ok());
  ASSERT_TRUE(s.write("s2").ok());
  ss::testing::write_file(s.outside + "/keep/file", "precious");
  std::filesystem::create_directories(s.session("s1") + "/nested/deeper");
  // One link leads to a folder and sits two levels down, the other leads to a file at the top.
  // Removal has to go into nested folders but delete links as links.
  ASSERT_EQ(::symlink((s.outside + "/keep").c_str(), (s.session("s1") + "/nested/link").c_str()), 0);
  ASSERT_EQ(::symlink((s.outside + "/keep/file").c_str(), (s.session("s1") + "/file-link").c_str()), 0);

  auto deleted = ss::delete_session(s.home, s.ws, "s1");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  EXPECT_TRUE(deleted.value());
  EXPECT_FALSE(ss::testing::exists_nofollow(s.session("s1")));
  // Had the folder link been followed, this file would have been deleted along with the session.
  EXPECT_EQ(ss::testing::read_file(s.outside + "/keep/file"), "precious");
  auto index = ss::load_session_index(s.home).value();
  ASSERT_EQ(index.entries.size(), 1u);
  EXPECT_EQ(index.entries[0].id, "s2");

  // Nothing on disk and nothing in the index: false. Only an index entry left: true.
  EXPECT_FALSE(ss::delete_session(s.home, s.ws, "never").value());
  // Removing the folder by hand leaves the index entry as the only trace, and delete has to clear
  // that as well.
  std::filesystem::remove_all(s.session("s2"));
  EXPECT_TRUE(ss::delete_session(s.home, s.ws, "s2").value());
  EXPECT_TRUE(ss::load_session_index(s.home).value().entries.empty());
}

TEST(ReadTranscript, MissingIsNothingAndOddFilesAreErrors) {
  Stores s;
  auto missing = ss::read_transcript(s.ws, "never");
  // A session that was never written is not an error; the result is present but holds no text.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());

  // Creates a folder under the name of the transcript file.
  std::filesystem::create_directories(s.session("dir") + "/transcript.json");
  auto dir = ss::read_transcript(s.ws, "dir");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message, s.session("dir") + "/transcript.json is not a regular file");

  ss::testing::write_file(s.session("big") + "/transcript.json", "");
  // Extends the empty file to one byte over the limit without writing any data, so the size test
  // stays cheap.
  ASSERT_EQ(::truncate((s.session("big") + "/transcript.json").c_str(), 8388609), 0);
  auto big = ss::read_transcript(s.ws, "big");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, "payload_too_large");
  EXPECT_EQ(big.error().message, s.session("big") + "/transcript.json is 8388609 bytes; the limit is 8388608");

  // The byte \xff cannot occur in UTF-8, so the content is refused as unreadable although the file
  // itself can be opened.
  ss::testing::write_file(s.session("bin") + "/transcript.json", "{\"\xff\"}");
  auto bin = ss::read_transcript(s.ws, "bin");
  ASSERT_FALSE(bin.ok());
  EXPECT_EQ(bin.error().code, "store_io");
  EXPECT_THAT(bin.error().message, StartsWith("cannot read " + s.session("bin") + "/transcript.json: "));
}

TEST(ScanSessions, ListsGoodSessionsAndCountsTheRest) {
  Stores s;
  // A workspace without a store folder gives an empty list, not an error.
  auto empty = ss::scan_workspace_sessions(s.ws);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().entries.empty());
  EXPECT_EQ(empty.value().skipped, 0u);

  // The older session is written first, so the expected order comes from updatedAt, newest first,
  // and not from the order of writing.
  ASSERT_TRUE(s.write("good", "{}", meta_text("good", R"(,"updatedAt":"2024-01-01T00:00:00Z")")).ok());
  ASSERT_TRUE(s.write("newer", "{}", meta_text("newer", R"(,"updatedAt":"2025-01-01T00:00:00Z")")).ok());
  std::filesystem::create_directories(s.session("no-meta"));
  ss::testing::write_file(s.ws + "/.quorbench/sessions/plain-file", "x");
  ss::testing::write_file(s.session("array") + "/meta.json", "[]");
  // The padding alone is already past the 16384 bytes allowed for a meta.
  ss::testing::write_file(s.session("huge") + "/meta.json",
                          meta_text("huge", ",\"p\":\"" + std::string(16385, 'x') + "\""));
  // The id in the meta wins over the folder's name, so this one is listed as other-id. The next
  // one has no id and is listed under its folder's name, no-id.
  ss::testing::write_file(s.session("renamed") + "/meta.json", meta_text("other-id"));
  ss::testing::write_file(s.session("no-id") + "/meta.json", R"({"title":"t"})");
  // Leads to a good session in the same workspace, but is still skipped; following it would list
  // that session twice.
  ASSERT_EQ(::symlink(s.session("good").c_str(), s.session("linked").c_str()), 0);
  ss::testing::write_file(s.outside + "/meta.json", meta_text("stolen"));
  std::filesystem::create_directories(s.session("meta-link"));
  // Here the folder is real and only the meta file is a link. The id stolen must not turn up in
  // the list.
  ASSERT_EQ(::symlink((s.outside + "/meta.json").c_str(), (s.session("meta-link") + "/meta.json").c_str()), 0);

  auto scanned = ss::scan_workspace_sessions(s.ws);
  ASSERT_TRUE(scanned.ok());
  std::vector<std::string> ids;
  for (const auto& e : scanned.value().entries) ids.push_back(e.id);
  // Stops the test before ids[1] and begin() + 2 could go past the end.
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], "newer");
  EXPECT_EQ(ids[1], "good");
  // The last two have no time, so their order is not part of the check; only the two dated ones
  // are pinned to their places.
  std::sort(ids.begin() + 2, ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"newer", "good", "no-id", "other-id"}));
  // no-meta, plain-file, array, huge, linked, meta-link (its meta.json points outside)
  EXPECT_EQ(scanned.value().skipped, 6u);
}
