// The stand-in daemon as its host and its page meet it: over loopback HTTP, started like the host starts it.

#include <sys/wait.h>
#include <unistd.h>

#include "daemon_fixture.hpp"

namespace {

using namespace quord_test;
using namespace quor::sidecar;

TEST_F(Daemon, AnswersOnlyTheAppAndLoopbackOrigins) {
  const std::pair<const char*, bool> cases[] = {
      {"quor://localhost", true},        {"http://quor.localhost", true}, {"http://127.0.0.1:5173", true},
      {"http://localhost", true},        {"http://[::1]:3000", true},     {"https://evil.example", false},
      {"http://127.0.0.1.evil.example", false}, {"http://localhost:80x", false}, {"null", false},
  };
  for (const auto& [origin, allowed] : cases) {
    for (const char* method : {"GET", "OPTIONS"}) {
      HttpResponse r = call(method, "/health", {{"Origin", origin}});
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), allowed ? std::optional<std::string>(origin) : std::nullopt)
          << method << " " << origin;
      EXPECT_EQ(r.status, allowed ? (std::string(method) == "GET" ? 200 : 204) : 403) << method << " " << origin;
    }
  }
  HttpResponse preflight = call("OPTIONS", "/health", {{"Origin", "quor://localhost"}});
  EXPECT_NE(header(preflight, "Access-Control-Allow-Headers").value_or("").find("x-quor-token"), std::string::npos);
  EXPECT_EQ(header(call("GET", "/health"), "Access-Control-Allow-Origin"), std::nullopt);
}

TEST_F(Daemon, ShutdownNeedsTheTokenAndItsOwnAddress) {
  struct Case {
    const char* name;
    Headers headers;
    int status;
  };
  const Case refused[] = {
      {"no token", {}, 401},
      {"wrong token", {{"x-quor-token", "ffffffffffffffffffffffffffffffff"}}, 401},
      {"token prefix", {{"x-quor-token", TOKEN.substr(0, 31)}}, 401},
      {"another loopback page", {{"x-quor-token", TOKEN}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"the app page", {{"x-quor-token", TOKEN}, {"Origin", "quor://localhost"}}, 403},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call("POST", "/daemon/shutdown", c.headers, "{}").status, c.status) << c.name;
    EXPECT_EQ(child_->poll(), ChildPoll::Running) << c.name;
  }
  HttpResponse ok = call("POST", "/daemon/shutdown", {{"x-quor-token", TOKEN}, {"Origin", own_origin()}}, "{}");
  EXPECT_EQ(ok.status, 200);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (child_->poll() == ChildPoll::Running && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(child_->poll(), ChildPoll::Exited);
  EXPECT_EQ(child_->exit_status()->describe(), "exit status: 0");
}

TEST_F(Daemon, UnknownPathsAndMethodsAreRefusedPlainly) {
  HttpResponse missing = call("GET", "/no/such/thing");
  EXPECT_EQ(missing.status, 404);
  HttpResponse wrong = call("GET", "/daemon/shutdown");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(header(wrong, "Allow"), "POST");
  HttpResponse health = call("GET", "/health?probe=1");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.text.find(R"("instanceId":"iid")"), std::string::npos);
  EXPECT_NE(health.text.find(R"("build":"desktop","channel":"stable")"), std::string::npos);
}

TEST_F(Daemon, ListsFoldersForTheTokenOnly) {
  fs::path ws = dir_ / "ws";
  fs::create_directories(ws / "b app");
  fs::create_directories(ws / "a-lib");
  fs::create_directories(ws / ".hidden");
  { std::ofstream(ws / "notes.txt") << "x"; }
  const Headers token{{"x-quor-token", TOKEN}};
  EXPECT_EQ(call("GET", "/tools/list_dir").status, 401);
  EXPECT_EQ(call("GET", "/tools/list_dir", {{"x-quor-token", TOKEN.substr(1) + "0"}}).status, 401);

  std::string canonical = fs::canonical(ws).string();
  HttpResponse listed = call("GET", "/tools/list_dir", token);
  ASSERT_EQ(listed.status, 200);
  auto body = listed.text.substr(listed.text.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, R"({"cwd":")" + canonical + R"(","parent":")" + fs::path(canonical).parent_path().string() + R"(","dirs":[")" +
                      canonical + R"(/a-lib",")" + canonical + R"(/b app"]})");
  // The same folder by an encoded path, and the root has no parent.
  HttpResponse encoded = call("GET", "/tools/list_dir?path=" + canonical + "%2Fb%20app", token);
  EXPECT_EQ(encoded.status, 200);
  EXPECT_NE(encoded.text.find(R"("cwd":")" + canonical + R"(/b app","parent":")" + canonical + "\""), std::string::npos);
  EXPECT_NE(call("GET", "/tools/list_dir?path=%2F", token).text.find(R"("cwd":"/","parent":null)"), std::string::npos);

  EXPECT_EQ(call("GET", "/tools/list_dir?path=" + canonical + "%2Fnotes.txt", token).status, 400);
  EXPECT_EQ(call("GET", "/tools/list_dir?path=" + canonical + "%2Fmissing", token).status, 404);
  EXPECT_EQ(call("GET", "/tools/list_dir?path=%zz", token).status, 400);
}

TEST(DaemonCommandLine, RefusesWhatItCannotUse) {
  const std::vector<std::vector<std::string>> cases = {{"ws"}, {"ws", "--port", "70000"}, {"ws", "--port", "1", "--bogus"}};
  for (const auto& args : cases) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<std::string> all{(build_dir() / "quor").string()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::freopen("/dev/null", "w", stderr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << args.back();
  }
}

}  // namespace

// Local processes that open connections and trickle bytes cannot starve the daemon: with every slot taken
// by half-sent requests the idlest is cut, and the health check still answers.
TEST_F(Daemon, HealthAnswersWhileEverySlotHoldsAHalfSentRequest) {
  std::vector<int> flood;
  for (int i = 0; i < 100; ++i) {
    int fd = connected();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);
    flood.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  for (int round = 0; round < 5; ++round) {
    HttpResponse r = call("GET", "/health", {}, std::nullopt, 2s);
    EXPECT_EQ(r.status, 200) << "round " << round;
  }
  for (int fd : flood) ::close(fd);
}
