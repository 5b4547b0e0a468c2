// The stand-in daemon as its host and its page meet it: over loopback HTTP, started like the host starts it.

#include <sys/wait.h>
#include <unistd.h>

#include "daemon_fixture.hpp"
#include "service.hpp"

namespace {

using namespace quord_test;
using namespace quor::sidecar;

// Another web server on this machine serves pages as foreign as any web site: only the app's own origins and
// the daemon's own are shared with.
TEST_F(Daemon, AnswersOnlyTheAppAndItsOwnOrigins) {
  const std::pair<std::string, bool> cases[] = {
      {"quor://localhost", true},         {"http://quor.localhost", true},  {own_origin(), true},
      {"http://localhost:" + std::to_string(port_), true},                  {"http://127.0.0.1:5173", false},
      {"http://localhost", false},        {"http://[::1]:3000", false},     {"https://evil.example", false},
      {"http://127.0.0.1.evil.example", false}, {"http://localhost:80x", false}, {"null", false},
  };
  for (const auto& [origin, allowed] : cases) {
    for (const char* method : {"GET", "OPTIONS"}) {
      HttpResponse r = call(method, "/health", {{"Origin", origin}});
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), allowed ? std::optional<std::string>(origin) : std::nullopt)
          << method << " " << origin;
      // A foreign origin is refused outright with 403, not just left without the sharing header.
      EXPECT_EQ(r.status, allowed ? (std::string(method) == "GET" ? 200 : 204) : 403) << method << " " << origin;
    }
  }
  HttpResponse preflight = call("OPTIONS", "/health", {{"Origin", "quor://localhost"}});
  // A browser lets a page of another origin send this header only if the preflight answer lists
  // it.
  EXPECT_NE(header(preflight, "Access-Control-Allow-Headers").value_or("").find("x-quor-token"), std::string::npos);
  EXPECT_EQ(header(call("GET", "/health"), "Access-Control-Allow-Origin"), std::nullopt);

  // A development server's page is shared with only when the daemon is started naming its exact origin.
  ::setenv("QUOR_UI_ORIGINS", "http://127.0.0.1:5173, http://localhost:3000", 1);
  // The variable reaches the daemon through the environment it is started with, so the restart has
  // to fall between setenv and unsetenv.
  child_.reset();
  start();
  ::unsetenv("QUOR_UI_ORIGINS");
  for (const char* origin : {"http://127.0.0.1:5173", "http://localhost:3000"}) {
    EXPECT_EQ(header(call("GET", "/health", {{"Origin", origin}}), "Access-Control-Allow-Origin"), origin);
  }
  // One port beside a named origin is still foreign.
  EXPECT_EQ(call("GET", "/health", {{"Origin", "http://127.0.0.1:5174"}}).status, 403);
}

// The refused cases come first, since the accepted request ends the daemon. Without the right
// token the answer is 401; with it, a foreign origin still gets 403, even the app's page, which
// may read /health.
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
    // The status alone would not show that a refused request left the daemon running.
    EXPECT_EQ(child_->poll(), ChildPoll::Running) << c.name;
  }
  HttpResponse ok = call("POST", "/daemon/shutdown", {{"x-quor-token", TOKEN}, {"Origin", own_origin()}}, "{}");
  EXPECT_EQ(ok.status, 200);
  // The answer arrives before the process is gone, so its end is awaited for up to 2 s.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (child_->poll() == ChildPoll::Running && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(child_->poll(), ChildPoll::Exited);
  EXPECT_EQ(child_->exit_status()->describe(), "exit status: 0");
}

TEST_F(Daemon, UnknownPathsAndMethodsAreRefusedPlainly) {
  HttpResponse missing = call("GET", "/no/such/thing", {{"x-quor-token", TOKEN}});
  EXPECT_EQ(missing.status, 404);
  // Sent without a token, yet answered 405 and not 401: the wrong method is reported first.
  HttpResponse wrong = call("GET", "/daemon/shutdown");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(header(wrong, "Allow"), "POST");
  // The query must not keep the path from matching.
  HttpResponse health = call("GET", "/health?probe=1");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.text.find(R"("instanceId":"iid")"), std::string::npos);
  // Matched as text, so these two members must also stand side by side in this order.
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
  // As long as the real token but shifted by one character, so a check of the length alone would
  // not do.
  EXPECT_EQ(call("GET", "/tools/list_dir", {{"x-quor-token", TOKEN.substr(1) + "0"}}).status, 401);

  // The daemon answers with resolved paths, and the temporary folder may itself be reached through
  // a link.
  std::string canonical = fs::canonical(ws).string();
  HttpResponse listed = call("GET", "/tools/list_dir", token);
  ASSERT_EQ(listed.status, 200);
  auto body = listed.text.substr(listed.text.find("\r\n\r\n") + 4);
  // Without a path the workspace is listed. The exact text also shows that ".hidden" and the file
  // notes.txt are left out and that "a-lib" sorts before "b app".
  EXPECT_EQ(body, R"({"cwd":")" + canonical + R"(","parent":")" + fs::path(canonical).parent_path().string() + R"(","dirs":[")" +
                      canonical + R"(/a-lib",")" + canonical + R"(/b app"]})");
  // The same folder by an encoded path, and the root has no parent.
  HttpResponse encoded = call("GET", "/tools/list_dir?path=" + canonical + "%2Fb%20app", token);
  EXPECT_EQ(encoded.status, 200);
  EXPECT_NE(encoded.text.find(R"("cwd":")" + canonical + R"(/b app","parent":")" + canonical + "\""), std::string::npos);
  EXPECT_NE(call("GET", "/tools/list_dir?path=%2F", token).text.find(R"("cwd":"/","parent":null)"), std::string::npos);

  // A file is a wrong argument (400), a missing folder is not found (404), and "%zz" is no valid
  // escape (400).
  EXPECT_EQ(call("GET", "/tools/list_dir?path=" + canonical + "%2Fnotes.txt", token).status, 400);
  EXPECT_EQ(call("GET", "/tools/list_dir?path=" + canonical + "%2Fmissing", token).status, 404);
  EXPECT_EQ(call("GET", "/tools/list_dir?path=%zz", token).status, 400);
}

// In turn: no port at all, a port above 65535, and an option that does not exist. Each must end
// the real program with code 2.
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
      // 127 tells a program that could not be started from one that refused its arguments with 2.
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
    // A single letter begins a method but never completes a request, so each connection keeps
    // waiting for more.
    ASSERT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);
    flood.push_back(fd);
  }
  // Gives the daemon time to take the connections in before the health checks begin.
  std::this_thread::sleep_for(200ms);
  // Repeated while the flood is still open, so one lucky free slot is not enough to pass.
  for (int round = 0; round < 5; ++round) {
    HttpResponse r = call("GET", "/health", {}, std::nullopt, 2s);
    EXPECT_EQ(r.status, 200) << "round " << round;
  }
  for (int fd : flood) ::close(fd);
}

namespace {

using namespace quord_test;

// One answer read off a kept connection by its Content-Length; empty when the connection ended first.
std::string read_answer(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    std::size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      std::size_t at = in.find("Content-Length: ");
      // A match beyond the blank line belongs to the body and counts as no length; 16 is the
      // length of "Content-Length: ".
      std::size_t length = at == std::string::npos || at > head ? 0 : std::stoul(in.substr(at + 16));
      if (in.size() >= head + 4 + length) return in.substr(0, head + 4 + length);
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A receive timeout set on the socket ends up here too, as -1, and reads as no answer.
    if (n <= 0) return "";
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// recv gives 0 only when the other side has closed. An open but silent connection gives -1 after 2
// s and an unread byte gives 1, so both count as not closed.
bool closed_by_peer(int fd) {
  char c;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ::recv(fd, &c, 1, 0) == 0;
}

}  // namespace

// The page's requests follow one another on one connection, pipelined or not, until it asks to close.
TEST_F(Daemon, AConnectionCarriesRequestsUntilTheClientAsksToClose) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string jobs = "GET /jobs HTTP/1.1\r\n" + host + "x-quor-token: " + TOKEN + "\r\n\r\n";
  int fd = connected();
  ASSERT_GE(fd, 0);
  // A daemon that stays silent then fails the test instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(quord::send_all(fd, "GET /health HTTP/1.1\r\n" + host + "\r\n"));
  std::string first = read_answer(fd);
  // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
  EXPECT_EQ(first.substr(9, 3), "200");
  EXPECT_NE(first.find("Connection: keep-alive"), std::string::npos) << first;
  // Both requests leave in one send, so the second is already waiting while the first is answered.
  ASSERT_TRUE(quord::send_all(fd, jobs + jobs));
  for (int i = 0; i < 2; ++i) {
    std::string answer = read_answer(fd);
    EXPECT_EQ(answer.substr(9, 3), "200") << "pipelined request " << i;
    EXPECT_NE(answer.find(R"("jobs":[])"), std::string::npos) << answer;
  }
  ASSERT_TRUE(quord::send_all(fd, "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  std::string last = read_answer(fd);
  EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);

  // HTTP/1.0 closes after its answer, and so does a refusal, whose body is never read.
  fd = connected();
  // No Connection header is sent here: the version alone decides that the connection closes.
  ASSERT_TRUE(quord::send_all(fd, "GET /health HTTP/1.0\r\n" + host + "\r\n"));
  EXPECT_EQ(read_answer(fd).substr(9, 3), "200");
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
}

// A tokenless upload is answered as soon as its head is in: the 16 MiB never need to be sent.
TEST_F(Daemon, ATokenlessUploadIsRefusedBeforeItsBody) {
  int fd = connected();
  ASSERT_GE(fd, 0);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The head announces 16777216 bytes but only "{" follows, so a daemon that waited for the body
  // would not answer within the 3 s.
  std::string head = "POST /context/extract HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(16 * 1024 * 1024) + "\r\n\r\n{";
  ASSERT_TRUE(quord::send_all(fd, head));
  std::string answer = read_answer(fd);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 401") << answer;
  EXPECT_NE(answer.find("DAEMON_TOKEN_INVALID"), std::string::npos);
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
}

// Each head is written by hand, because an ordinary client would not send most of these.
TEST_F(Daemon, RequestsThatCannotBeReadAreRefusedPlainly) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string token = "x-quor-token: " + TOKEN + "\r\n";
  struct Case {
    std::string head;  // without the blank line
    std::string body;
    const char* status;
  };
  // Two different lengths leave it open where the body ends, so they are refused, while two equal
  // ones are accepted. Bytes that are not UTF-8 give 400 whether escaped or raw; the valid bytes
  // C3 A9 pass that check and get as far as 404.
  const Case cases[] = {
      {"POST /goals HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\nContent-Length: 20\r\n", "{}", "400"},
      {"GET /health HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 0\r\n", "", "200"},
      {"GET /health HTTP/1.2\r\n" + host, "", "400"},
      {"GET /health HTTP/2\r\n" + host, "", "400"},
      {"GET /health HTTP/1.1x\r\n" + host, "", "400"},
      {"GET /health FOO\r\n" + host, "", "400"},
      {"GET /health HTTP/1.1 extra\r\n" + host, "", "400"},
      {"GET /sessions/%FF%FE/events HTTP/1.1\r\n" + host + token, "", "400"},
      {"GET /sessions/\xff/events HTTP/1.1\r\n" + host + token, "", "400"},
      {"GET /no/such/\xc3\xa9 HTTP/1.1\r\n" + host + token, "", "404"},
  };
  for (const Case& c : cases) {
    // raw reads until the daemon closes, so each request asks for that.
    std::string answer = raw(c.head + "Connection: close\r\n\r\n" + c.body);
    EXPECT_EQ(answer.substr(9, 3), c.status) << c.head;
  }
}

// JSON nested 70000 levels deep, in a request or in a store the daemon reads at its start, is refused with a
// clear reason and ends nothing.
TEST_F(Daemon, JsonNestedTooDeeplyIsRefusedWherePageOrStoreSendsIt) {
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  Answer goal = send_text("POST", "/goals", R"({"title":"x","v":)" + deep + "}");
  EXPECT_EQ(goal.status, 400);
  EXPECT_EQ(goal.body["code"], "JSON_TOO_DEEP");
  // 500 arrays inside one object make 501 levels, within the limit. The body has no title and may
  // be refused for that, so only the code is compared.
  Answer allowed = send_text("POST", "/goals", R"({"v":)" + std::string(500, '[') + std::string(500, ']') + "}");
  EXPECT_NE(allowed.body["code"], "JSON_TOO_DEEP") << "512 levels are read";
  EXPECT_EQ(call("GET", "/health").status, 200);

  // The daemon is stopped while its stores are replaced, since it reads them when it starts.
  child_.reset();
  for (const char* store : {"goals.json", "mcp-servers.json", "telemetry.json", "reports.json"}) {
    spit(dir_ / "home" / store, R"({"servers":)" + deep + "}");
  }
  // start itself fails the test if the daemon does not come up with these files.
  start();
  EXPECT_EQ(send("GET", "/goals").status, 200);
  // The unreadable store counts as an empty list rather than making the request fail.
  EXPECT_EQ(send("GET", "/mcp/servers").body["servers"], Json::array());
}
