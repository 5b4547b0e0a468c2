// The file tools as the page's local tool executor calls them on a workspace on disk.

#include "daemon_fixture.hpp"

namespace {

using namespace quord_test;

// Lines are counted from 1. The answer frames the text with a header giving the range and a footer
// that names the next offset or the end of the file.
TEST_F(Daemon, ReadFileAnswersLineRangesAndRefusesWhatItCannotShow) {
  spit(ws_ / "three.txt", "one\ntwo\nthree\n");
  spit(ws_ / "empty.txt", "");
  // One byte over 1 MiB, the 1048577 bytes that the refusal below reports.
  spit(ws_ / "big.txt", std::string(1024 * 1024 + 1, 'x'));
  // The explicit length keeps the NUL and the byte after it, which a plain literal would lose.
  spit(ws_ / "bin.dat", std::string("a\0b", 3));

  Answer page = get("/tools/read_file", "path=three.txt&offset=2&limit=1");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body["content"], "[read_file] three.txt — строки 2-2 из 3\n\ntwo\n\n"
                                  "[read_file] файл продолжается: запросите offset=3, limit=1 (всего 3 строк)");
  EXPECT_EQ(page.body["truncated"], true);
  EXPECT_EQ(page.body["totalLines"], 3);
  EXPECT_EQ(page.body["endsWithNewline"], true);
  Answer rest = get("/tools/read_file", "path=three.txt&offset=0");
  EXPECT_EQ(rest.body["content"], "[read_file] three.txt — строки 1-3 из 3\n\none\ntwo\nthree\n\n[read_file] конец файла.");
  EXPECT_EQ(rest.body["truncated"], false);
  // An empty file has zero lines, but reading it without an offset is no error. An explicit
  // offset=2 is, as the first refused case shows.
  EXPECT_EQ(get("/tools/read_file", "path=empty.txt").body["content"],
            "[read_file] empty.txt — строки 0-0 из 0\n\n[read_file] конец файла.");

  struct Case {
    const char* query;
    int status;
    const char* code;
    const char* error;
  };
  // A null error means that only the status and code are checked. The last path climbs out of the
  // workspace and back into it by name, and is refused although it would end at an existing file
  // inside.
  const Case refused[] = {
      {"path=empty.txt&offset=2", 400, "OUT_OF_RANGE", "[read_file] empty.txt: offset=2 за концом файла (всего 0 строк)."},
      {"path=three.txt&offset=4", 400, "OUT_OF_RANGE", "[read_file] three.txt: offset=4 за концом файла (всего 3 строк)."},
      {"path=three.txt&limit=2001", 400, "INVALID_ARGUMENT", "limit должен быть целым числом от 1 до 2000."},
      {"path=three.txt&offset=1.5", 400, "INVALID_ARGUMENT", "offset должен быть целым числом от 1 до 9007199254740991."},
      {"path=", 400, "INVALID_ARGUMENT", "path должен быть непустой строкой без NUL."},
      {"path=missing.txt", 404, "FILE_NOT_FOUND", "[read_file] missing.txt: файл не найден."},
      {"path=big.txt", 413, "FILE_TOO_LARGE", "[read_file] big.txt: файл превышает лимит 1 MiB UTF-8 (1048577 bytes)."},
      {"path=bin.dat", 422, "BINARY_FILE", nullptr},
      {"path=..%2Fws%2Fthree.txt", 403, "PATH_OUTSIDE_WORKSPACE", nullptr},
  };
  for (const auto& c : refused) {
    Answer a = get("/tools/read_file", c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body["code"], c.code) << c.query;
    EXPECT_EQ(a.body["isError"], true) << c.query;
    if (c.error != nullptr) {
      EXPECT_EQ(a.body["error"], c.error) << c.query;
    }
  }
}

// The tree has a hidden .git folder and a link to a folder outside, both with text that would
// match, so a search that entered either would show up as an extra result.
TEST_F(Daemon, GlobGrepAndListDirSearchOnlyTheWorkspace) {
  spit(ws_ / "README.md", "Top\n");
  spit(ws_ / "docs" / "guide" / "deep.md", "alpha\nBeta line\n");
  spit(ws_ / "src" / "a.ts", "const beta = 1;\nfoo(bar\n");
  spit(ws_ / "src" / "nested" / "b.ts", "beta again\n");
  spit(ws_ / ".git" / "config", "beta hidden\n");
  spit(dir_ / "outside" / "x.md", "beta outside\n");
  fs::create_directory_symlink(dir_ / "outside", ws_ / "out-link");

  auto files = [&](const std::string& q) { return get("/tools/glob", q).body["files"]; };
  EXPECT_EQ(files("pattern=*.md"), Json({"README.md", "docs/guide/deep.md"}));
  EXPECT_EQ(files("pattern=src/*.ts"), Json({"src/a.ts"}));
  // The pattern applies below "path", but results stay relative to the workspace. ** also matches
  // no folder at all, which is why src/a.ts is found.
  EXPECT_EQ(files("pattern=**/*.{ts,md}&path=src"), Json({"src/a.ts", "src/nested/b.ts"}));
  // [!a] excludes names starting with a, so a.ts drops out and b.ts stays.
  EXPECT_EQ(files("pattern=[!a]*.ts"), Json({"src/nested/b.ts"}));
  EXPECT_EQ(get("/tools/glob", "pattern=*&path=..").status, 403);
  EXPECT_EQ(get("/tools/glob", "pattern=").body["code"], "INVALID_ARGUMENT");

  auto matches = [&](const std::string& q) { return get("/tools/grep", q).body["matches"]; };
  // Case-insensitive by default; neither .git nor the link out of the workspace is searched.
  EXPECT_EQ(matches("pattern=beta"),
            Json({"docs/guide/deep.md:2: Beta line", "src/a.ts:1: const beta = 1;", "src/nested/b.ts:1: beta again"}));
  // "Beta line" is ruled out twice here, by its capital letter and by the .ts filter.
  EXPECT_EQ(matches("pattern=beta&case_insensitive=false&glob=*.ts"),
            Json({"src/a.ts:1: const beta = 1;", "src/nested/b.ts:1: beta again"}));
  EXPECT_EQ(matches("pattern=foo(bar"), Json({"src/a.ts:2: foo(bar"})) << "an invalid expression is searched as text";
  EXPECT_EQ(matches("pattern=beta&path=src%2Fnested"), Json({"src/nested/b.ts:1: beta again"}));
  EXPECT_EQ(get("/tools/grep", "pattern=x&case_insensitive=yes").status, 400);

  Answer root = get("/tools/list_dir", "path=.");
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.body["cwd"], ws_.string());
  // .git is listed here although grep skips it. The link appears among the files, since it is not
  // followed to learn that it leads to a folder.
  EXPECT_EQ(root.body["dirs"], Json({".git", "docs", "src"}));
  EXPECT_EQ(root.body["files"], Json({"README.md", "out-link"}));
  EXPECT_EQ(get("/tools/list_dir", "path=src").body["dirs"], Json({"nested"}));
  Answer file = get("/tools/list_dir", "path=README.md");
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body["error"], "[list_dir] README.md: путь указывает на файл, а не на директорию.");
  EXPECT_EQ(get("/tools/list_dir", "path=out-link").status, 400) << "a link is listed as an entry, never entered";
  EXPECT_EQ(get("/tools/list_dir", "path=none").body["code"], "FILE_NOT_FOUND");
}

// A mutation takes two requests: the first checks it and returns a preview with an approval id,
// the second decides. The file is read after each step to show when the change really happens.
TEST_F(Daemon, WritesAndEditsChangeNothingBeforeTheApproval) {
  spit(ws_ / "a.txt", "old\n");
  Answer held = post("/tools/write_file", Json{{"path", "a.txt"}, {"content", "new\n"}, {"accessMode", "workspace_write"}});
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(held.body["needsApproval"], true);
  EXPECT_EQ(held.body["command"], "write_file a.txt");
  EXPECT_EQ(held.body["preview"], Json({{"path", "a.txt"}, {"before", "old\n"}, {"after", "new\n"}}));
  EXPECT_EQ(slurp(ws_ / "a.txt"), "old\n");
  std::string id = held.body["approvalId"];

  Answer denied = post("/tools/approvals/" + id, Json{{"decision", "deny"}});
  EXPECT_EQ(denied.body["isError"], true);
  EXPECT_EQ(slurp(ws_ / "a.txt"), "old\n");
  // The denial used up the id, so a later approval finds nothing and cannot revive the write.
  EXPECT_EQ(post("/tools/approvals/" + id, Json{{"decision", "approve"}}).status, 404) << "decided once";
  EXPECT_EQ(slurp(ws_ / "a.txt"), "old\n");

  // The parent folders new and new/dir do not exist beforehand; the approved write creates them.
  Answer wrote = approved("write_file", Json{{"path", "new/dir/b.txt"}, {"content", "bee"}, {"accessMode", "full_access"}});
  EXPECT_EQ(wrote.status, 200);
  EXPECT_EQ(wrote.body["content"], "Записан файл new/dir/b.txt.");
  EXPECT_EQ(slurp(ws_ / "new" / "dir" / "b.txt"), "bee");

  // An LF old_string finds its CRLF text and the inserted text takes CRLF line ends.
  spit(ws_ / "crlf.txt", "a\r\nb\r\nc\r\n");
  Answer edited = approved("edit_file", Json{{"path", "crlf.txt"}, {"old_string", "a\nb"}, {"new_string", "x\ny"},
                                             {"accessMode", "workspace_write"}});
  EXPECT_EQ(edited.body["content"], "Изменён файл crlf.txt.");
  // Only the matched part is replaced, and the untouched third line keeps its own line end.
  EXPECT_EQ(slurp(ws_ / "crlf.txt"), "x\r\ny\r\nc\r\n");

  // Two occurrences make "x" ambiguous: it is refused without replace_all and gives "y y" with it.
  spit(ws_ / "twice.txt", "x x");
  struct Case {
    Json args;
    int status;
    const char* code;
  };
  // These are refused at the proposal, before there is anything to approve. The file keeps its
  // content, which the replace_all edit below relies on.
  const Case refused[] = {
      {{{"path", "twice.txt"}, {"old_string", "x"}, {"new_string", "y"}}, 400, "OLD_STRING_NOT_UNIQUE"},
      {{{"path", "twice.txt"}, {"old_string", "z"}, {"new_string", "y"}}, 400, "OLD_STRING_NOT_FOUND"},
      {{{"path", "twice.txt"}, {"old_string", ""}, {"new_string", "y"}}, 400, "INVALID_ARGUMENT"},
      {{{"path", "twice.txt"}, {"old_string", "x"}, {"new_string", "y"}, {"replace_all", "yes"}}, 400, "INVALID_ARGUMENT"},
      {{{"path", "missing.txt"}, {"old_string", "x"}, {"new_string", "y"}}, 404, "FILE_NOT_FOUND"},
  };
  for (const auto& c : refused) {
    Json args = c.args;
    // The access mode is added to each case, since without one the request would fail as read-only
    // and hide the code under test.
    args["accessMode"] = "workspace_write";
    Answer a = post("/tools/edit_file", args);
    EXPECT_EQ(a.status, c.status) << args.dump();
    EXPECT_EQ(a.body["code"], c.code) << args.dump();
  }
  EXPECT_EQ(approved("edit_file", Json{{"path", "twice.txt"}, {"old_string", "x"}, {"new_string", "y"},
                                       {"replace_all", true}, {"accessMode", "workspace_write"}}).status, 200);
  EXPECT_EQ(slurp(ws_ / "twice.txt"), "y y");

  // A file changed after its preview is not overwritten with what the owner did not see.
  Answer stale = post("/tools/write_file", Json{{"path", "a.txt"}, {"content", "mine"}, {"accessMode", "workspace_write"}});
  // The change falls between preview and approval. Carrying out the approval now would destroy
  // text that the preview never showed, so the answer is 409 and the file stays.
  spit(ws_ / "a.txt", "changed meanwhile");
  Answer late = post("/tools/approvals/" + stale.body["approvalId"].get<std::string>(), Json{{"decision", "approve"}});
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body["code"], "FILE_CHANGED");
  EXPECT_EQ(slurp(ws_ / "a.txt"), "changed meanwhile");

  Answer read_only = post("/tools/write_file", Json{{"path", "a.txt"}, {"content", "x"}, {"accessMode", "read_only"}});
  EXPECT_EQ(read_only.status, 403);
  EXPECT_EQ(read_only.body["code"], "POLICY_DENIED");
  EXPECT_EQ(read_only.body["denied"], true);
  EXPECT_EQ(post("/tools/write_file", Json{{"path", "a.txt"}, {"content", "x"}}).body["code"], "POLICY_DENIED")
      << "a request without an access mode is read-only";
  // The content is one byte over the limit, and the refusal comes at the proposal.
  EXPECT_EQ(post("/tools/write_file", Json{{"path", "a.txt"}, {"content", std::string(1024 * 1024 + 1, 'x')},
                                           {"accessMode", "workspace_write"}}).body["error"],
            "content превышает лимит 1 MiB UTF-8.");
}

TEST_F(Daemon, AWriteOutsideTheWorkspaceIsRefusedAndNothingChangesOutside) {
  // A sibling whose name begins with the workspace's own name: comparing paths as plain text by
  // prefix would take it for the inside.
  fs::path evil = dir_ / (ws_.filename().string() + "-evil");
  spit(evil / "x", "sibling");
  spit(dir_ / "etc" / "passwd", "root");
  fs::create_directory_symlink(dir_ / "etc", ws_ / "etc-link");
  fs::create_symlink(dir_ / "etc" / "passwd", ws_ / "passwd-link");
  // The cases climb out directly, by absolute path, through a linked folder, through a linked file
  // and by folding. "etc-link/new.txt" does not exist yet, so its parent has to be resolved, and
  // "a/../../x" folds to "../x".
  const std::string cases[] = {"../x", (dir_ / "etc" / "passwd").string(), evil.string() + "/x", "etc-link/passwd",
                               "etc-link/new.txt", "passwd-link", "a/../../x"};
  for (const auto& path : cases) {
    Answer a = post("/tools/write_file", Json{{"path", path}, {"content", "pwned"}, {"accessMode", "full_access"}});
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(a.body["code"], "PATH_OUTSIDE_WORKSPACE") << path;
    // Even full_access does not lift the boundary, and without an id there is nothing that could
    // be approved later.
    EXPECT_FALSE(a.body.contains("approvalId")) << path;
  }
  EXPECT_EQ(slurp(evil / "x"), "sibling");
  EXPECT_EQ(slurp(dir_ / "etc" / "passwd"), "root");
  EXPECT_FALSE(fs::exists(dir_ / "etc" / "new.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  // The workspace's own absolute path is inside.
  EXPECT_EQ(approved("write_file", Json{{"path", (ws_ / "in.txt").string()}, {"content", "ok"}, {"accessMode", "full_access"}}).status,
            200);
  EXPECT_EQ(slurp(ws_ / "in.txt"), "ok");
}

TEST_F(Daemon, AMutationWithoutTheTokenIsRefusedAndAppliesNothing) {
  spit(ws_ / "a.txt", "old");
  Answer anonymous = post("/tools/write_file", Json{{"path", "a.txt"}, {"content", "x"}, {"accessMode", "full_access"}}, false);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body["code"], "DAEMON_TOKEN_INVALID");
  // This proposal carries the token and stays pending while the requests without it are tried
  // below.
  Answer held = post("/tools/write_file", Json{{"path", "a.txt"}, {"content", "new"}, {"accessMode", "full_access"}});
  std::string id = held.body["approvalId"];
  EXPECT_EQ(post("/tools/approvals/" + id, Json{{"decision", "approve"}}, false).status, 401);
  EXPECT_EQ(post("/tools/shell", Json{{"command", "touch ran"}, {"accessMode", "full_access"}}, false).status, 401);
  EXPECT_EQ(slurp(ws_ / "a.txt"), "old");
  EXPECT_FALSE(fs::exists(ws_ / "ran"));
  // Every read needs it too: files, jobs, MCP servers (their arguments hold secrets), sessions (their
  // prompts), skills, goals and what the platform facts tell about the user; only the health check is open.
  EXPECT_EQ(call("GET", "/tools/read_file?path=a.txt&workspace=" + ws_.string()).status, 401);
  // The last route does not exist and still gives 401, so the token is checked before a caller can
  // learn which routes there are. The second call in the loop shows that the page's Origin does
  // not stand in for the token.
  for (const char* path : {"/tools/read_file?path=a.txt", "/tools/grep?pattern=old", "/tools/glob?pattern=*", "/jobs",
                           "/tools/platform", "/goals", "/mcp/servers", "/mcp/tools", "/sessions/s1/events",
                           "/sessions/s1/turns", "/sessions/s1/feedback", "/sessions/s1/schedules", "/skills",
                           "/tools/terminal", "/market/installed", "/market/catalog", "/market/offers",
                           "/telemetry/status", "/no/such/route"}) {
    EXPECT_EQ(call("GET", path).status, 401) << path;
    EXPECT_EQ(call("GET", path, {{"Origin", "quor://localhost"}}).status, 401) << path;
  }
  EXPECT_EQ(call("GET", "/health").status, 200);
  // The refused approval is still pending for the owner.
  EXPECT_EQ(post("/tools/approvals/" + id, Json{{"decision", "approve"}}).status, 200);
  EXPECT_EQ(slurp(ws_ / "a.txt"), "new");
}

TEST_F(Daemon, OnlyLoopbackHostNamesReachTheDaemon) {
  std::string port = std::to_string(port_);
  // The name is compared whole and without regard to case. Names that merely begin with a loopback
  // name, such as "localhost.evil.example", are refused.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:" + port, "200"}, {"localhost:" + port, "200"}, {"[::1]:" + port, "200"},
      {"LOCALHOST:" + port, "200"}, {"evil.example:" + port, "403"}, {"127.0.0.1.evil.example", "403"},
      {"localhost.evil.example:" + port, "403"},
  };
  for (const auto& [host, status] : cases) {
    // The request is written by hand because the Host header itself is under test, and it asks to
    // close the connection so that the answer has an end.
    std::string answer = raw("GET /health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    // "HTTP/1.1 " is nine characters long, so the three from index 9 are the status code.
    EXPECT_EQ(answer.substr(9, 3), status) << host;
    if (status == "403") {
      EXPECT_NE(answer.find("DAEMON_HOST_FORBIDDEN"), std::string::npos) << host;
    }
  }
  EXPECT_EQ(raw("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n").substr(9, 3), "403") << "no Host at all";
  // Two Host headers are malformed even though the first alone would pass, so the answer is 400
  // and not 403.
  EXPECT_EQ(raw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n").substr(9, 3), "400");
}

}  // namespace

namespace {

using namespace quord_test;

// An approval naming another command leaves the held one approvable; a full store refuses new proposals
// instead of forgetting the oldest.
TEST_F(Daemon, HeldOperationsAreTakenOnlyByAMatchingApprovalAndNeverDroppedWhenTheStoreIsFull) {
  Answer held = post("/tools/shell", Json{{"command", "touch one"}, {"accessMode", "full_access"}});
  // The fallback "none" turns a missing id into failed checks below instead of an exception here.
  const std::string id = held.body.value("approvalId", std::string("none"));
  Answer other = post("/tools/approvals/" + id, Json{{"decision", "approve"}, {"command", "touch two"}});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["code"], "COMMAND_MISMATCH");
  // The same id still works after the mismatch. The file is looked for right after the answer, so
  // the command must have finished by then.
  EXPECT_EQ(post("/tools/approvals/" + id, Json{{"decision", "approve"}, {"command", "touch one"}}).status, 200);
  EXPECT_TRUE(fs::exists(ws_ / "one"));
  EXPECT_FALSE(fs::exists(ws_ / "two"));

  std::string first;
  // The approval above emptied the store, so exactly 256 proposals fit and the next one is
  // refused.
  for (int i = 0; i < 256; ++i) {
    Answer a = post("/tools/shell", Json{{"command", "touch f" + std::to_string(i)}, {"accessMode", "full_access"}});
    ASSERT_EQ(a.status, 200) << i << " " << a.body;
    if (i == 0) first = a.body["approvalId"];
  }
  // A file write is refused after 256 shell commands, because both kinds of proposal share one
  // store.
  Answer full = post("/tools/write_file", Json{{"path", "x.txt"}, {"content", "x"}, {"accessMode", "full_access"}});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body["code"], "APPROVALS_FULL");
  EXPECT_EQ(post("/tools/approvals/" + first, Json{{"decision", "approve"}}).status, 200) << "the oldest is still held";
  EXPECT_TRUE(fs::exists(ws_ / "f0"));
}

// A path is folded by whole components and may reach the workspace through a link to one of its parents;
// whatever leads out stays refused.
TEST_F(Daemon, PathsThatStayInsideAfterFoldingOrThroughALinkedParentAreRead) {
  spit(ws_ / "README.md", "readme");
  fs::create_directories(ws_ / "src");
  fs::create_directories(dir_ / "ws-evil");
  spit(dir_ / "ws-evil" / "x", "SECRET-OUTSIDE");
  // The alias stands beside the test folder and points at it, so the workspace can be reached
  // under a second absolute path.
  fs::create_directory_symlink(dir_, dir_.parent_path() / (dir_.filename().string() + "-alias"));
  const std::string alias = dir_.string() + "-alias";
  // Each alias path is judged by where it really leads: through /ws it is inside, while /ws-evil
  // and /ws/../ws-evil end in the neighbouring folder.
  const std::pair<std::string, int> cases[] = {
      {"src/../README.md", 200},
      {alias + "/ws/README.md", 200},
      {alias + "/ws/src/../README.md", 200},
      {"src/../../ws-evil/x", 403},
      {alias + "/ws-evil/x", 403},
      {alias + "/ws/../ws-evil/x", 403},
      {"/etc/passwd", 403},
  };
  for (const auto& [path, status] : cases) {
    Answer a = get("/tools/read_file", "path=" + path);
    EXPECT_EQ(a.status, status) << path << " " << a.body;
    // The search is case-sensitive, so "README.md" repeated in an error message does not count as
    // the file's content "readme".
    const bool read_readme = a.body.dump().find("readme") != std::string::npos;
    EXPECT_EQ(read_readme, status == 200) << path;
    EXPECT_EQ(a.body.dump().find("SECRET-OUTSIDE"), std::string::npos) << path;
  }
  // The link lies outside the test folder, so the test removes it itself; fs::remove deletes the
  // link and not its target.
  fs::remove(alias);
}

// An approved write lands in the folder that was open when it was proposed, even when a link to another
// folder has taken that folder's name meanwhile.
TEST_F(Daemon, AnApprovedWriteGoesToTheFolderOpenAtItsProposal) {
  Answer held = post("/tools/write_file", Json{{"path", "a.txt"}, {"content", "new"}, {"accessMode", "full_access"}});
  ASSERT_EQ(held.status, 200) << held.body;
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The workspace moves away under a new name and a link to another folder takes the old one.
  // Looking the path up again at approval would follow that link and write into "elsewhere".
  fs::rename(ws_, dir_ / "ws-before");
  fs::create_directory_symlink(elsewhere, ws_);
  Answer done = post("/tools/approvals/" + held.body["approvalId"].get<std::string>(), Json{{"decision", "approve"}});
  EXPECT_EQ(done.status, 200) << done.body;
  // The file appears in the renamed folder, so the held write is bound to the folder itself and
  // not to its path.
  EXPECT_EQ(slurp(dir_ / "ws-before" / "a.txt"), "new");
  EXPECT_FALSE(fs::exists(elsewhere / "a.txt"));
}

}  // namespace
