// Commands and background jobs of the shell tool, run by the real daemon.

#include <atomic>

#include "daemon_fixture.hpp"

namespace {

using namespace quord_test;

TEST_F(Daemon, ACommandRunsOnlyOnceApprovedInItsFolderWithoutTheToken) {
  fs::create_directories(ws_ / "sub");
  // Each part leaves its own trace: ran.txt shows the folder and the moment of the run, stdout
  // whether the token reached the environment, stderr that the streams stay apart, and 3 that the
  // exit code is kept. The :- form prints "none" when the variable is unset or empty.
  Json args{{"command", "pwd > ran.txt; echo \"token:${QUOR_DAEMON_TOKEN:-none}\"; echo oops >&2; exit 3"},
            {"cwd", "sub"},
            {"accessMode", "workspace_write"}};
  Answer held = post("/tools/shell", args);
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(held.body["needsApproval"], true);
  EXPECT_EQ(held.body["command"], args["command"]);
  EXPECT_FALSE(held.body.contains("preview"));
  // Gives a command started too early time to leave its file, since an immediate check could pass
  // by luck.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(ws_ / "sub" / "ran.txt")) << "nothing runs before the approval";

  Answer ran = post("/tools/approvals/" + held.body["approvalId"].get<std::string>(), Json{{"decision", "approve"}});
  ASSERT_EQ(ran.status, 200);
  // A command that fails is still a request that succeeded: the status is 200, and the failure
  // shows in exitCode and isError.
  EXPECT_EQ(ran.body["exitCode"], 3);
  EXPECT_EQ(ran.body["stdout"], "token:none\n");
  EXPECT_EQ(ran.body["stderr"], "oops\n");
  EXPECT_EQ(ran.body["isError"], true);
  EXPECT_EQ(ran.body["needsApproval"], nullptr) << "an applied approval never asks again";
  EXPECT_EQ(slurp(ws_ / "sub" / "ran.txt"), fs::canonical(ws_ / "sub").string() + "\n");

  // Three ways not to run: this command is denied, and the next is approved under a different
  // text. Each would leave a file of its own name.
  Answer denied_held = post("/tools/shell", Json{{"command", "touch denied"}, {"accessMode", "full_access"}});
  post("/tools/approvals/" + denied_held.body["approvalId"].get<std::string>(), Json{{"decision", "deny"}});
  Answer other = post("/tools/shell", Json{{"command", "touch other"}, {"accessMode", "full_access"}});
  // An approval that names another command than the held one runs nothing.
  Answer mismatch = post("/tools/approvals/" + other.body["approvalId"].get<std::string>(),
                         Json{{"decision", "approve"}, {"command", "touch other; touch more"}});
  EXPECT_EQ(mismatch.status, 409);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(ws_ / "denied"));
  EXPECT_FALSE(fs::exists(ws_ / "other"));
  EXPECT_FALSE(fs::exists(ws_ / "more"));

  struct Case {
    Json args;
    int status;
    const char* code;
  };
  // A time limit of 0 is refused and not taken as "no limit". A folder above the workspace is 403,
  // while one inside it that does not exist is 404.
  const Case refused[] = {
      {{{"command", "ls"}, {"accessMode", "read_only"}}, 403, "POLICY_DENIED"},
      {{{"command", "  "}, {"accessMode", "full_access"}}, 400, "INVALID_ARGUMENT"},
      {{{"command", "ls"}, {"accessMode", "full_access"}, {"timeout_ms", 0}}, 400, "INVALID_ARGUMENT"},
      {{{"command", "ls"}, {"accessMode", "full_access"}, {"run_in_background", true}, {"persistent", true}}, 400, "INVALID_ARGUMENT"},
      {{{"command", "ls"}, {"accessMode", "full_access"}, {"cwd", "../"}}, 403, "PATH_OUTSIDE_WORKSPACE"},
      {{{"command", "ls"}, {"accessMode", "full_access"}, {"cwd", "nowhere"}}, 404, "FILE_NOT_FOUND"},
  };
  for (const auto& c : refused) {
    Answer a = post("/tools/shell", c.args);
    EXPECT_EQ(a.status, c.status) << c.args.dump();
    EXPECT_EQ(a.body["code"], c.code) << c.args.dump();
  }
}

TEST_F(Daemon, ACommandPastItsTimeLimitIsKilledWithItsChildren) {
  // The shell starts a background child and writes down its process id. Killing the shell alone
  // would leave that child asleep for 30 seconds, which the last check of this part would notice.
  Answer ran = approved("shell", Json{{"command", "echo started; sleep 30 & echo $! > child.pid; sleep 30"},
                                      {"timeout_ms", 300},
                                      {"accessMode", "full_access"}});
  ASSERT_EQ(ran.status, 200);
  EXPECT_EQ(ran.body["timedOut"], true);
  EXPECT_EQ(ran.body["timeoutMs"], 300);
  EXPECT_EQ(ran.body["isError"], true);
  // A killed command has no exit code of its own, so the field is absent. What it printed before
  // the kill is still returned.
  EXPECT_FALSE(ran.body.contains("exitCode"));
  EXPECT_NE(ran.body["content"].get<std::string>().find("started"), std::string::npos);
  EXPECT_TRUE(gone(pid_in(ws_ / "child.pid")));

  // A limit given as text is read as a number, and one above the maximum is lowered instead of
  // refused: 500000 becomes 120000, with the asked value reported beside it.
  Json asked = approved("shell", Json{{"command", "true"}, {"timeout_ms", "500000"}, {"accessMode", "full_access"}}).body;
  EXPECT_EQ(asked["timeoutMs"], 120000);
  EXPECT_EQ(asked["timeoutClampedFrom"], 500000);
  EXPECT_EQ(asked["exitCode"], 0);

  // This command writes without end, so the answer must be cut: at most 256 * 1024 = 262144 bytes
  // of stdout, marked as truncated.
  Json flood = approved("shell", Json{{"command", "yes"}, {"accessMode", "full_access"}}).body;
  EXPECT_EQ(flood["code"], "TRUNCATED");
  EXPECT_EQ(flood["truncated"], true);
  EXPECT_LE(flood["stdout"].get<std::string>().size(), 256u * 1024u);
}

TEST_F(Daemon, ACallerThatGoesAwayStopsItsCommandAndOthersAreServedMeanwhile) {
  Answer held = post("/tools/shell", Json{{"command", "sleep 30 & echo $! > child.pid; wait"}, {"accessMode", "full_access"}});
  // Written by the caller's thread and read by this one while both run, hence atomic.
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    // The page gives up (Stop): its connection closes while the command runs.
    auto r = quor::sidecar::loopback_http_request(
        port_, "POST", "/tools/approvals/" + held.body["approvalId"].get<std::string>(), {{"x-quor-token", TOKEN}},
        Json{{"decision", "approve"}, {"workspace", ws_.string()}}.dump(), 3s);
    returned = true;
  });
  // The child's id proves that the command is under way, so the requests below really run beside
  // it.
  pid_t child = pid_in(ws_ / "child.pid");
  ASSERT_GT(child, 0);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(call("GET", "/health").status, 200) << "a running command blocks nobody";
  EXPECT_EQ(get("/tools/list_dir").status, 200);
  // Without this second look the answers above could have come after the caller gave up, and would
  // say nothing about serving both at once.
  EXPECT_FALSE(returned.load()) << "the other requests were answered while the command still ran";
  // The caller has to have given up before its child can be expected to be gone.
  caller.join();
  EXPECT_TRUE(gone(child));
}

TEST_F(Daemon, BackgroundJobsAreReadByOffsetAndBelongToTheirSession) {
  // The pause of 0.3 seconds separates the two lines so that the first read returns one of them,
  // and the last sleep keeps the job running for the checks on listing and killing.
  Json args{{"command", "printf 'one\\n'; sleep 0.3; printf 'two\\n'; sleep 30"},
            {"run_in_background", true},
            {"accessMode", "full_access"},
            {"session_id", "s1"}};
  Answer held = post("/tools/shell", args);
  // The approval names the same session as the proposal; the job is then found under s1.
  Answer started = post("/tools/approvals/" + held.body["approvalId"].get<std::string>(),
                        Json{{"decision", "approve"}, {"session_id", "s1"}});
  ASSERT_EQ(started.status, 200);
  std::string id = started.body["jobId"];
  EXPECT_EQ(started.body["id"], id);
  EXPECT_EQ(started.body["status"], "running");
  EXPECT_EQ(started.body["command"], args["command"]);
  EXPECT_TRUE(started.body["startedAt"].is_string());

  // Waits for output instead of returning an empty chunk. Offsets count bytes: "one\n" is 4, so
  // the next read starts at 4 and ends at 8.
  Answer first = get("/jobs/" + id + "/output", "session_id=s1&offset=0&wait=true&timeout_ms=5000");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["chunk"], "one\n");
  EXPECT_EQ(first.body["nextOffset"], 4);
  EXPECT_EQ(first.body["eof"], false);
  Answer second = get("/jobs/" + id + "/output", "session_id=s1&offset=4&wait=true&timeout_ms=5000");
  EXPECT_EQ(second.body["chunk"], "two\n");
  EXPECT_EQ(second.body["nextOffset"], 8);

  Answer listed = get("/jobs", "session_id=s1");
  ASSERT_EQ(listed.body["jobs"].size(), 1u);
  EXPECT_EQ(listed.body["jobs"][0]["lastLine"], "two");
  EXPECT_EQ(listed.body["jobs"][0]["bytesOut"], 8);
  EXPECT_EQ(get("/jobs", "session_id=s2").body["jobs"], Json::array());
  // To another session the job does not exist: the answer is the same 404 as for an unknown id,
  // and the kill below is refused in the same way.
  Answer stranger = get("/jobs/" + id, "session_id=s2");
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body["code"], "JOB_NOT_FOUND");
  EXPECT_EQ(post("/jobs/" + id + "/kill", Json{{"session_id", "s2"}}).status, 404);

  Answer killed = post("/jobs/" + id + "/kill", Json{{"session_id", "s1"}});
  EXPECT_EQ(killed.body, Json({{"id", id}, {"status", "killed"}}));
  Answer again = post("/jobs/" + id + "/kill", Json{{"session_id", "s1"}});
  EXPECT_EQ(again.body["status"], "killed") << "a second kill reports the real status";
  // The job has already ended, so the wait reports it as settled, and its output can still be read
  // after the kill.
  Answer settled = get("/jobs/" + id, "session_id=s1&wait=true&timeout_ms=1000");
  EXPECT_EQ(settled.body["waited"], "settled");
  EXPECT_EQ(settled.body["tail"], "one\ntwo\n");
  EXPECT_TRUE(settled.body["job"]["endedAt"].is_string());
  // Offset 8 is the end of the output. With the job over nothing more can come, so eof is true;
  // the first read had it false while the job ran.
  Answer end = get("/jobs/" + id + "/output", "session_id=s1&offset=8");
  EXPECT_EQ(end.body["eof"], true);
  EXPECT_EQ(end.body["chunk"], "");

  // A job that ends by itself with a non-zero code is "failed", which is kept apart from "killed"
  // above. It belongs to no session, so it is read without one.
  Answer done = approved("shell", Json{{"command", "exit 4"}, {"run_in_background", true}, {"accessMode", "full_access"}});
  Answer failed = get("/jobs/" + done.body["jobId"].get<std::string>(), "wait=true&timeout_ms=5000");
  EXPECT_EQ(failed.body["job"]["status"], "failed");
  EXPECT_EQ(failed.body["job"]["exitCode"], 4);
}

TEST_F(Daemon, JobsEndWithTheDaemon) {
  Answer started = approved("shell", Json{{"command", "sleep 30 & echo $! > child.pid; wait"}, {"run_in_background", true},
                                          {"accessMode", "full_access"}});
  ASSERT_EQ(started.status, 200);
  // The id of the shell's child, not of the shell: stopping the daemon has to reach the whole tree
  // of the job.
  pid_t child = pid_in(ws_ / "child.pid");
  ASSERT_GT(child, 0);
  child_.reset();  // the host's stop sequence
  EXPECT_TRUE(gone(child));
}

TEST_F(Daemon, APersistentShellKeepsItsFolderAndVariablesUntilRestartedOrEnded) {
  fs::create_directories(ws_ / "sub");
  // Every call goes to the shell of session s1, so each command sees what the earlier ones left
  // behind. The order of the calls matters.
  auto in_shell = [&](Json args) {
    args["persistent"] = true;
    args["accessMode"] = "full_access";
    args["session_id"] = "s1";
    return approved("shell", std::move(args)).body;
  };
  // Sets a folder, a variable and a function in one command; the next command uses the function
  // and the variable, which a new process would not have.
  Json set = in_shell({{"command", "cd sub && export Q=7 && f() { echo \"fn $1\"; }"}});
  EXPECT_EQ(set["exitCode"], 0);
  EXPECT_EQ(set["cwd"], fs::canonical(ws_ / "sub").string());
  // The last line has no line end, and none may be added: whatever the shell uses to mark the end
  // of a command must stay out of stdout.
  Json used = in_shell({{"command", "f x; echo \"$Q\"; echo err >&2; printf 'no line end'"}});
  EXPECT_EQ(used["stdout"], "fn x\n7\nno line end");
  EXPECT_EQ(used["stderr"], "err\n");
  // A quote or an end-of-text word in the command cannot break out of its hand-over.
  EXPECT_EQ(in_shell({{"command", "echo \"it's\" '\nEOF\n)'"}})["stdout"], "it's \nEOF\n)\n");
  // Reading from the shell's own input, this would hang or swallow the next command. It gets an
  // end of input at once and exits with 0.
  EXPECT_EQ(in_shell({{"command", "cat"}})["exitCode"], 0) << "a command reading input gets none";

  // The restart happens before the command: the variable is empty and the folder is the workspace
  // again, no longer sub.
  Json fresh = in_shell({{"command", "echo \"[$Q]\""}, {"restart", true}});
  EXPECT_EQ(fresh["stdout"], "[]\n");
  EXPECT_EQ(fresh["cwd"], fs::canonical(ws_).string());

  Json slow = in_shell({{"command", "sleep 30 & echo $! > child.pid; wait"}, {"timeout_ms", 300}});
  EXPECT_EQ(slow["timedOut"], true);
  // The file lies in the workspace itself, because the restart above moved the shell back there.
  EXPECT_TRUE(gone(pid_in(ws_ / "child.pid")));
  // The command ends the shell it runs in, and its output and exit code still have to be
  // delivered. The next call then gets a working shell and may name its starting folder.
  Json ended = in_shell({{"command", "echo bye; exit 3"}});
  EXPECT_EQ(ended["exitCode"], 3);
  EXPECT_EQ(ended["stdout"], "bye\n");
  EXPECT_EQ(in_shell({{"command", "pwd"}, {"cwd", "sub"}})["stdout"], fs::canonical(ws_ / "sub").string() + "\n");
  // Another session has its own shell.
  EXPECT_EQ(approved("shell", Json{{"command", "pwd"}, {"persistent", true}, {"accessMode", "full_access"}, {"session_id", "s2"}})
                .body["stdout"],
            fs::canonical(ws_).string() + "\n");
}

}  // namespace
