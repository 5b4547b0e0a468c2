// MCP servers of the real daemon: the settings' registry (validated, kept across restarts), a stdio server
// started from its command and arguments, its tools offered to the model and called, a crash that turns it
// "failed" with its last error line, and a server over streamable HTTP.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "daemon_fixture.hpp"

extern char** environ;

namespace {

using namespace quord_test;

const fs::path FAKE = fs::path(__FILE__).parent_path() / "fake_mcp_server.py";

class Mcp : public Daemon {
 protected:
  Answer add_stdio(const std::string& name, std::vector<std::string> args, bool enabled = true) {
    std::vector<std::string> all{FAKE.string()};
    all.insert(all.end(), args.begin(), args.end());
    return send("POST", "/mcp/servers",
                Json{{"id", "mcp-" + name},
                     {"server_name", name},
                     {"transport", "stdio"},
                     {"enabled", enabled},
                     {"command", "python3"},
                     {"args", all}});
  }
  Json entry(const std::string& name) {
    Answer listed = send("GET", "/mcp/servers");
    for (const Json& e : listed.body["servers"]) {
      if (e["config"]["server_name"] == name) return e;
    }
    return nullptr;
  }
  // Waits for a server to reach `state` (a crash is noticed by the daemon's reader a moment later).
  Json await_state(const std::string& name, const std::string& state) {
    Json e;
    for (int i = 0; i < 200; ++i) {
      e = entry(name);
      if (e.is_object() && e["state"] == state) return e;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << name << " never became " << state << ": " << e.dump();
    return e;
  }
  Answer call_tool(const std::string& server, const std::string& tool, Json args,
                   const std::string& mode = "full_access") {
    return send("POST", "/mcp/" + server + "/call?workspace=" + ws_.string(),
                Json{{"name", "mcp__" + server + "__" + tool}, {"arguments", std::move(args)}, {"accessMode", mode}});
  }
};

TEST_F(Mcp, TheRegistryValidatesAsTheFormDoesAndKeepsServersAcrossRestarts) {
  struct Bad {
    Json config;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {{{"server_name", "  "}, {"command", "x"}}, "Укажите имя сервера"},
      {{{"server_name", "My Server"}, {"command", "x"}}, "Имя сервера: только a-z, 0-9, «_» и «-»"},
      {{{"server_name", "a__b"}, {"command", "x"}},
       "Имя сервера не может содержать «__» или оканчиваться на «_»: так отделяется имя инструмента"},
      {{{"server_name", "files_"}, {"command", "x"}},
       "Имя сервера не может содержать «__» или оканчиваться на «_»: так отделяется имя инструмента"},
      {{{"server_name", "files"}, {"transport", "stdio"}, {"command", " "}}, "Для stdio нужна команда запуска"},
      {{{"server_name", "files"}, {"command", "x"}, {"args", Json::array({1})}},
       "args: каждый аргумент — строка без NUL, не длиннее 8192 байт"},
      {{{"server_name", "web"}, {"transport", "http"}}, "Для HTTP нужен URL"},
      {{{"server_name", "web"}, {"transport", "http"}, {"url", "http://192.168.1.5/mcp"}},
       "URL: https://… либо http://localhost (локальный сервер)"},
      {{{"server_name", "web"}, {"transport", "http"}, {"url", "ftp://example.com"}},
       "URL: https://… либо http://localhost (локальный сервер)"},
      {{{"server_name", "web"}, {"transport", "http"}, {"url", "https:///path"}},
       "URL: https://… либо http://localhost (локальный сервер)"},
  };
  for (const Bad& b : bad) {
    Answer a = send("POST", "/mcp/servers", b.config);
    EXPECT_EQ(a.status, 400) << b.config.dump();
    EXPECT_EQ(a.body["error"], b.error) << b.config.dump();
    EXPECT_EQ(a.body["isError"], true);
  }
  EXPECT_EQ(send("POST", "/mcp/servers", Json{{"server_name", "files"}, {"command", "x"}}, false).status, 401);

  ASSERT_EQ(send("POST", "/mcp/servers",
                 Json{{"id", "mcp-files"},
                      {"server_name", " files "},
                      {"command", " quor-absent-server "},
                      {"args", {"-y", "pkg"}}})
                .status,
            200);
  Answer web = send(
      "POST", "/mcp/servers",
      Json{{"serverName", "web"}, {"transport", "http"}, {"url", "http://localhost:8123/mcp"}, {"enabled", false}});
  ASSERT_EQ(web.status, 200) << web.body.dump();
  EXPECT_EQ(web.body["config"]["id"], "web");
  Answer again = send("POST", "/mcp/servers", Json{{"server_name", "files"}, {"command", "other"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["code"], "MCP_SERVER_EXISTS");

  const Json want = Json::parse(R"({"servers":[
    {"config":{"id":"mcp-files","server_name":"files","transport":"stdio","command":"quor-absent-server",
               "args":["-y","pkg"],"enabled":true},
     "state":"stopped","lastError":"","tools":[]},
    {"config":{"id":"web","server_name":"web","transport":"http","url":"http://localhost:8123/mcp","enabled":false},
     "state":"stopped","lastError":"","tools":[]}]})");
  EXPECT_EQ(send("GET", "/mcp/servers").body, want);

  child_.reset();
  start();
  // Autostarted after the restart, `files` fails (no such command); its config stays.
  Json listed = send("GET", "/mcp/servers").body;
  ASSERT_EQ(listed["servers"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["servers"][0]["config"], want["servers"][0]["config"]);
  EXPECT_EQ(listed["servers"][1], want["servers"][1]);

  EXPECT_EQ(send("DELETE", "/mcp/servers/mcp-files").status, 200);
  EXPECT_EQ(send("DELETE", "/mcp/servers/mcp-files").status, 404);
  child_.reset();
  start();
  listed = send("GET", "/mcp/servers").body;
  ASSERT_EQ(listed["servers"].size(), 1u);
  EXPECT_EQ(listed["servers"][0]["config"]["server_name"], "web");
}

TEST_F(Mcp, AStdioServerIsStartedListedCalledAndStopped) {
  // The server is someone else's code: it gets neither the daemon's token nor the administrator key.
  ::setenv("QUOR_ADMIN_KEY", "admin-secret", 1);
  child_.reset();
  start();
  ::unsetenv("QUOR_ADMIN_KEY");
  const fs::path pid_file = dir_ / "fake.pid";
  ASSERT_EQ(add_stdio("fake", {"--noise", "--pid-file", pid_file.string()}).status, 200);
  Answer refused = call_tool("fake", "echo", Json::object());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["code"], "MCP_SERVER_NOT_READY");
  EXPECT_EQ(send("POST", "/mcp/fake/start", std::nullopt, false).status, 401);

  Answer started = send("POST", "/mcp/fake/start");
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body["state"], "ready") << started.body.dump();
  EXPECT_EQ(started.body["lastError"], "");
  std::vector<std::string> names;
  for (const Json& t : started.body["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "crash", "sleep", "big", "env"}));  // both pages
  EXPECT_EQ(started.body["tools"][0]["description"], "Echoes its arguments");

  Answer tools = send("GET", "/mcp/tools");
  ASSERT_EQ(tools.status, 200);
  ASSERT_EQ(tools.body["tools"].size(), 6u);
  EXPECT_EQ(tools.body["tools"][0]["name"], "mcp__fake__echo");
  EXPECT_EQ(tools.body["tools"][0]["inputSchema"]["properties"]["text"]["type"], "string");
  EXPECT_EQ(tools.body["tools"][1]["inputSchema"], Json::parse(R"({"type":"object","properties":{}})"));

  Answer echoed = call_tool("fake", "echo", Json{{"text", "привет"}, {"n", 2}});
  ASSERT_EQ(echoed.status, 200) << echoed.body.dump();
  EXPECT_EQ(echoed.body["isError"], false);
  EXPECT_EQ(echoed.body["content"],
            "{\"n\": 2, \"text\": \"\\u043f\\u0440\\u0438\\u0432\\u0435\\u0442\"}\n"
            "[изображение image/png, около 9 байт]");
  Answer failed = call_tool("fake", "fail", Json::object());
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body["isError"], true);
  EXPECT_EQ(failed.body["content"], "failed on purpose");

  struct Refusal {
    std::string tool, mode;
    Json args;
    int status;
    std::string code;
  };
  for (const Refusal& r : std::vector<Refusal>{{"echo", "workspace_write", Json::object(), 403, "POLICY_DENIED"},
                                               {"echo", "full_access", Json::array({1}), 400, "INVALID_ARGUMENT"},
                                               {"missing", "full_access", Json::object(), 404, "MCP_TOOL_NOT_FOUND"}}) {
    Answer a = call_tool("fake", r.tool, r.args, r.mode);
    EXPECT_EQ(a.status, r.status) << r.tool << " " << a.body.dump();
    EXPECT_EQ(a.body["code"], r.code);
    EXPECT_EQ(a.body["isError"], true);
    EXPECT_TRUE(a.body["content"].is_string() && !a.body["content"].get<std::string>().empty());
  }
  EXPECT_EQ(call_tool("fake", "echo", Json::object(), "workspace_write").body["content"],
            "mcp__fake__echo: MCP-инструменты недоступны в режиме workspace_write — этот запуск не может вызывать "
            "инструменты MCP-серверов. включите Full Access, чтобы агент мог вызывать MCP-инструменты. Ничего не "
            "отправлено.");

  for (const char* secret : {"QUOR_DAEMON_TOKEN", "QUOR_ADMIN_KEY"}) {
    EXPECT_EQ(call_tool("fake", "env", Json{{"name", secret}}).body["content"], "(unset)") << secret;
  }
  EXPECT_NE(call_tool("fake", "env", Json{{"name", "PATH"}}).body["content"], "(unset)");

  // An answer over the size bound fails that call only; the server stays usable.
  Answer big = call_tool("fake", "big", Json::object());
  EXPECT_EQ(big.status, 502);
  EXPECT_EQ(big.body["content"], "mcp__fake__big: MCP-сервер прислал сообщение больше 4 MiB; ответ отброшен");
  EXPECT_EQ(call_tool("fake", "echo", Json{{"a", 1}}).body["content"],
            "{\"a\": 1}\n[изображение image/png, около 9 байт]");

  pid_t pid = pid_in(pid_file);
  ASSERT_GT(pid, 0);
  Answer stopped = send("POST", "/mcp/fake/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, Json::parse(R"({"state":"stopped","lastError":""})"));
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(send("GET", "/mcp/tools").body["tools"], Json::array());
  EXPECT_EQ(call_tool("fake", "echo", Json::object()).body["code"], "MCP_SERVER_NOT_READY");
}

TEST_F(Mcp, ACrashedServerIsFailedWithItsLastErrorLineAndCanBeStartedAgain) {
  ASSERT_EQ(add_stdio("fake", {}).status, 200);
  ASSERT_EQ(send("POST", "/mcp/fake/start").body["state"], "ready");
  Answer crashed = call_tool("fake", "crash", Json::object());
  EXPECT_EQ(crashed.body["isError"], true);
  EXPECT_EQ(crashed.body["content"], "mcp__fake__crash: fake server: boom");
  Json e = await_state("fake", "failed");
  EXPECT_EQ(e["lastError"], "fake server: boom");
  EXPECT_EQ(e["tools"], Json::array());
  EXPECT_EQ(send("GET", "/mcp/tools").body["tools"], Json::array());
  Answer refused = call_tool("fake", "echo", Json::object());
  EXPECT_EQ(refused.body["code"], "MCP_SERVER_NOT_READY");
  EXPECT_NE(refused.body["content"].get<std::string>().find("fake server: boom"), std::string::npos);

  Answer again = send("POST", "/mcp/fake/start");
  EXPECT_EQ(again.body["state"], "ready");
  EXPECT_EQ(again.body["lastError"], "");

  // A server that cannot start, and a command that does not exist, fail with the reason.
  ASSERT_EQ(add_stdio("nokey", {"--fail-start"}).status, 200);
  Answer nokey = send("POST", "/mcp/nokey/start");
  EXPECT_EQ(nokey.body["state"], "failed");
  EXPECT_EQ(nokey.body["lastError"], "fake server: missing API key");
  ASSERT_EQ(send("POST", "/mcp/servers", Json{{"server_name", "nothing"}, {"command", "/no/such/mcp-server"}}).status,
            200);
  Answer nothing = send("POST", "/mcp/nothing/start");
  EXPECT_EQ(nothing.body["state"], "failed");
  EXPECT_EQ(nothing.body["lastError"], "не удалось запустить \"/no/such/mcp-server\": No such file or directory");
  EXPECT_EQ(send("POST", "/mcp/unknown/start").status, 404);
}

TEST_F(Mcp, EnabledServersStartWithTheDaemonAndEndWithItOrTheirDeletion) {
  const fs::path on = dir_ / "on.pid", off = dir_ / "off.pid";
  ASSERT_EQ(add_stdio("on", {"--pid-file", on.string()}, true).status, 200);
  ASSERT_EQ(add_stdio("off", {"--pid-file", off.string()}, false).status, 200);
  // A disabled server may be started by hand, but its tools are not offered.
  ASSERT_EQ(send("POST", "/mcp/off/start").body["state"], "ready");
  EXPECT_EQ(send("GET", "/mcp/tools").body["tools"], Json::array());
  EXPECT_EQ(call_tool("off", "echo", Json::object()).body["code"], "MCP_SERVER_DISABLED");
  pid_t manual = pid_in(off);
  fs::remove(off);

  child_.reset();
  EXPECT_TRUE(gone(manual));
  start();
  EXPECT_EQ(await_state("on", "ready")["tools"].size(), 6u);
  EXPECT_EQ(entry("off")["state"], "stopped");
  EXPECT_FALSE(fs::exists(off));
  EXPECT_EQ(send("GET", "/mcp/tools").body["tools"].size(), 6u);

  pid_t pid = pid_in(on);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(send("DELETE", "/mcp/servers/mcp-on").status, 200);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(entry("on"), nullptr);
  EXPECT_EQ(send("GET", "/mcp/tools").body["tools"], Json::array());
}

TEST_F(Mcp, AnHttpServerKeepsItsSessionAndAnswersOverAnEventStream) {
  const fs::path port_file = dir_ / "http.port";
  std::vector<std::string> args{"python3", FAKE.string(), "--http", port_file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t server = -1;
  ASSERT_EQ(posix_spawnp(&server, "python3", nullptr, nullptr, argv.data(), environ), 0);
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaped{server};
  std::string port;
  for (int i = 0; i < 400 && (port = slurp(port_file)).empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(port.empty());

  ASSERT_EQ(send("POST", "/mcp/servers",
                 Json{{"server_name", "remote"}, {"transport", "http"}, {"url", "http://127.0.0.1:" + port + "/mcp"}})
                .status,
            200);
  Answer started = send("POST", "/mcp/remote/start");
  EXPECT_EQ(started.body["state"], "ready") << started.body.dump();
  EXPECT_EQ(started.body["tools"].size(), 6u);
  Answer echoed = call_tool("remote", "echo", Json{{"q", "x"}});
  EXPECT_EQ(echoed.body["isError"], false) << echoed.body.dump();
  EXPECT_EQ(echoed.body["content"], "{\"q\": \"x\"}\n[изображение image/png, около 9 байт]");

  // The fake refuses any request without the session id it gave at initialize, so the call above proves it
  // was kept; its event stream stays open after the answer, so the call also proves it was not waited out.
  // A server that went away fails the call and nothing else.
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  reaped.pid = -1;
  Answer down = call_tool("remote", "echo", Json::object());
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body["isError"], true);
}


// A server that answers with JSON nested deeper than the daemon reads is failed with a clear reason, and an
// enabled one is not started again with the next daemon until its owner starts it.
TEST_F(Mcp, AServerAnsweringTooDeepAJsonIsFailedAndHeldBackUntilStartedByHand) {
  const fs::path pid_file = dir_ / "deep.pid";
  ASSERT_EQ(add_stdio("deep", {"--deep", "--pid-file", pid_file.string()}).status, 200);
  Json started = send("POST", "/mcp/deep/start").body;
  EXPECT_EQ(started["state"], "failed");
  EXPECT_NE(started["lastError"].get<std::string>().find("глубже 512 уровней"), std::string::npos) << started;
  EXPECT_EQ(call("GET", "/health").status, 200);

  child_.reset();
  fs::remove(pid_file);
  start();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(pid_file)) << "not started with the daemon";
  EXPECT_EQ(entry("deep")["state"], "failed");
  EXPECT_NE(entry("deep")["lastError"].get<std::string>().find("глубже 512 уровней"), std::string::npos);

  EXPECT_EQ(send("POST", "/mcp/deep/start").body["state"], "failed");
  EXPECT_TRUE(fs::exists(pid_file)) << "started by hand";
}


// Jobs, terminals and MCP servers end with the daemon even when it is killed outright, and what they left
// behind (a terminal's background command) is swept by the next daemon.
TEST_F(Mcp, ChildrenDieWithADaemonKilledOutrightAndTheNextOneSweepsTheRest) {
  ASSERT_EQ(add_stdio("fake", {"--pid-file", (dir_ / "mcp.pid").string()}).status, 200);
  ASSERT_EQ(send("POST", "/mcp/fake/start").body["state"], "ready");
  Answer job = approved("shell", Json{{"command", "echo $$ > " + (dir_ / "job.pid").string() + "; exec sleep 1000"},
                                      {"run_in_background", true},
                                      {"accessMode", "full_access"}});
  ASSERT_EQ(job.status, 200) << job.body;
  Answer term = post("/tools/terminal", Json{{"command", "echo $$ > " + (dir_ / "term.pid").string() + "; sleep 1000 & echo $! > " +
                                                             (dir_ / "left.pid").string() + "; wait"}});
  ASSERT_EQ(term.status, 200) << term.body;
  const pid_t children[] = {pid_in(dir_ / "mcp.pid"), pid_in(dir_ / "job.pid"), pid_in(dir_ / "term.pid")};
  const pid_t left = pid_in(dir_ / "left.pid");
  for (pid_t p : children) ASSERT_GT(p, 0);
  ASSERT_GT(left, 0);

  ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
  for (pid_t p : children) EXPECT_TRUE(gone(p)) << p;
  child_.reset();
  start();
  EXPECT_TRUE(gone(left));
}

}  // namespace
