// quor: the local daemon that the desktop host starts beside itself. This stand-in serves what the host
// relies on (health, authenticated shutdown, loopback-only CORS) on 127.0.0.1 and ends with its host.
//
//   quor <workspace> --home <folder> --port <port>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "approvals.hpp"
#include "behaviour.hpp"
#include "extract.hpp"
#include "goals.hpp"
#include "http.hpp"
#include "jobs.hpp"
#include "market.hpp"
#include "open_external.hpp"
#include "peer.hpp"
#include "journal.hpp"
#include "mcp.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "feedback.hpp"
#include "reports.hpp"
#include "schedules.hpp"
#include "service.hpp"
#include "shell.hpp"
#include "skills.hpp"
#include "telemetry.hpp"
#include "terminal.hpp"
#include "tools.hpp"
#include "web_tools.hpp"
#include "quor/text.hpp"

extern char** environ;

namespace quord {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int MAX_CONNECTIONS = 64;
// For the whole request, not for each read: a client trickling a byte at a time cannot hold a slot longer.
constexpr int READ_TIMEOUT_S = 5;

// Connections still reading their request, with the time of their last received bytes. When every slot
// is taken, the idlest of them is cut so that a new request (a health check among them) gets in.
class ReadingConnections {
 public:
  // Also restarts the clock of a kept connection, so one that waits for its next request is among
  // those that may be cut.
  void add(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    last_[fd] = Clock::now();
  }
  void touch(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    // A connection already cut has no entry; last_[fd] would bring it back, and it could be chosen
    // again.
    if (auto it = last_.find(fd); it != last_.end()) it->second = Clock::now();
  }
  // Called before the connection's descriptor is closed, so a cut never reaches a reused number.
  void remove(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    last_.erase(fd);
  }
  // Shuts down the entry with the oldest time while still holding the lock. remove() has to wait
  // for that lock, so the descriptor cannot be closed and its number reused in between. Answers
  // false when nobody is reading.
  bool cut_idlest() {
    std::lock_guard<std::mutex> lock(mu_);
    auto idlest = last_.end();
    for (auto it = last_.begin(); it != last_.end(); ++it) {
      if (idlest == last_.end() || it->second < idlest->second) idlest = it;
    }
    if (idlest == last_.end()) return false;
    ::shutdown(idlest->first, SHUT_RDWR);  // its reader wakes and ends the connection
    // Erased at once, so the next newcomer cuts another connection and not the one already on its
    // way out.
    last_.erase(idlest);
    return true;
  }

 private:
  std::mutex mu_;
  std::map<int, Clock::time_point> last_;
};

ReadingConnections g_reading;
// A kept connection may wait this long for its next request.
constexpr int KEEP_ALIVE_IDLE_MS = 5000;
// A silent connection is held at most this long, so a forgotten client cannot pin a thread forever.
constexpr int SILENT_HOLD_MS = 60'000;

// Settings from the command line and the environment. run() fills them before it starts the first
// connection thread, and the handlers then read them without a lock.
struct Config {
  std::string workspace;
  std::string home;
  // 0 lets the system choose; run() replaces it with the bound port, which the origin and
  // bootstrap checks compare against.
  std::uint16_t port = 0;
  std::string token;
  std::optional<std::string> instance_id;
  bool watch_stdin = false;
  bool runs = false;
  bool debug_upstream = false;
  std::string build;
  std::string channel;
  std::vector<std::string> ui_origins;
  Behaviour behaviour;
};

Config g_config;
Clock::time_point g_started;
// Raised in the accept loop and lowered as each connection thread ends. It can pass
// MAX_CONNECTIONS for a moment, while a cut connection is still winding down.
std::atomic<int> g_connections{0};

// Upper and lower case and surrounding spaces make no difference, so " ON " is true. An unset
// variable is false, and so are other words such as "enabled".
bool truthy(const char* name) {
  auto v = quor::text::env_text(name);
  if (!v) return false;
  std::string t = quor::text::ascii_lower(quor::text::trim(*v));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::string env_or(const char* name, const char* fallback) {
  auto v = quor::text::env_text(name);
  return v ? *v : std::string(fallback);
}

// _exit() runs no destructors, so threads still serving do not see the static services torn down
// under them. It also skips stdio's own flushing, hence the two flushes.
[[noreturn]] void finish(int status) {
  kill_all_groups();  // the commands and jobs live only as long as the daemon
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void say(const std::string& line) {
  std::fprintf(stdout, "quor: %s\n", line.c_str());
  std::fflush(stdout);
}

// A signal handler may only write(); the line tells the log how the daemon ended.
void on_sigterm(int) {
  static const char msg[] = "quor: SIGTERM received; exiting\n";
  ssize_t n = write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)n;
  kill_all_groups();
  // With the default action back in place the raised signal ends the process, so the parent sees a
  // death by SIGTERM and not an ordinary exit status.
  signal(SIGTERM, SIG_DFL);
  raise(SIGTERM);
}

void on_sigterm_ignored(int) {
  static const char msg[] = "quor: SIGTERM received and ignored\n";
  ssize_t n = write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)n;
}

// Accepts nothing at all, or a colon with one to five digits: ":8080" passes, ":" and ":123456" do
// not. This keeps loopback_host() from taking a longer name for localhost.
bool is_port_suffix(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() != ':' || s.size() < 2 || s.size() > 6) return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool own_origin(const std::string& origin) {
  std::string port = std::to_string(g_config.port);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

// The app's own origins (the app scheme and its http form), the daemon's own, and the exact origins named in
// QUOR_UI_ORIGINS (a development server); another page on this machine is as foreign as any web site.
bool origin_allowed(const std::string& origin) {
  if (origin == "quor://localhost" || origin == "http://quor.localhost" || own_origin(origin)) return true;
  return std::find(g_config.ui_origins.begin(), g_config.ui_origins.end(), origin) != g_config.ui_origins.end();
}

long since_start_ms() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_started).count());
}

// With silent_after_ms 1000 and silent_for_ms 500, the silence lasts from 1000 ms after the start
// up to, but not including, 1500 ms. Without silent_for_ms it has no end.
bool silent_now() {
  const Behaviour& b = g_config.behaviour;
  if (b.silent) return true;
  if (!b.silent_after_ms) return false;
  long t = since_start_ms();
  if (t < *b.silent_after_ms) return false;
  return !b.silent_for_ms || t < *b.silent_after_ms + *b.silent_for_ms;
}

// Builds the normal JSON first, then lets the configured behaviour replace or spoil it, so the
// caller can meet a body that is no JSON, has trailing text or is over 2 MiB.
Response health(const Request&) {
  const Behaviour& b = g_config.behaviour;
  Json j{{"ok", true}, {"sessionAppend", true}};
  if (b.health_body == "no-session-append") j.erase("sessionAppend");
  if (!b.no_instance_id) {
    // An id from the behaviour wins over the one from the environment. With neither, the field is
    // present but null, unlike under no_instance_id, where it is missing.
    auto id = b.instance_id ? b.instance_id : g_config.instance_id;
    j["instanceId"] = id ? Json(*id) : Json(nullptr);
  }
  j["service"] = "quor";
  j["version"] = QUOR_VERSION;
  j["pid"] = static_cast<long>(getpid());
  j["runs"] = g_config.runs;
  j["build"] = g_config.build;
  j["channel"] = g_config.channel;
  Response r = Response::json(b.health_status, j.dump());
  if (b.health_body == "garbage") r.body = "this is not json";
  if (b.health_body == "trailing") r.body += " {}";
  if (b.health_body == "oversized") {
    r.body = R"({"ok":true,"sessionAppend":true,"pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}";
  }
  // A raw answer is sent as it stands, past serialize_response(), which is how its header lines
  // can end in a bare line feed.
  if (b.health_body == "lf-headers") {
    r.raw = "HTTP/1.1 200 OK\nContent-Type: application/json\nConnection: close\n\n" + j.dump();
  }
  return r;
}

// head_refusal() lets this path through without looking at the token, so the token is checked
// here.
Response shutdown_request(const Request& req) {
  const Behaviour& b = g_config.behaviour;
  if (b.shutdown_status) {
    return Response::error(*b.shutdown_status, "SHUTDOWN_REFUSED", "this daemon refuses to shut down");
  }
  // Comes before the comparison, so an empty configured token is never held against an empty
  // header.
  if (g_config.token.empty()) {
    return Response::error(403, "DAEMON_TOKEN_NOT_CONFIGURED", "the daemon has no token configured");
  }
  const std::string* token = req.header("x-quor-token");
  if (token == nullptr || !same_secret(*token, g_config.token)) {
    return Response::error(401, "DAEMON_TOKEN_INVALID", "the x-quor-token header does not match");
  }
  const std::string* origin = req.header("origin");
  // A request without an Origin header passes, as programs other than browsers usually send none.
  // The rule is narrower than origin_allowed(): the app's origins and QUOR_UI_ORIGINS do not count
  // here.
  if (origin != nullptr && !own_origin(*origin)) {
    return Response::error(403, "DAEMON_ORIGIN_FORBIDDEN", "shutdown is accepted only from the daemon's own address");
  }
  say("shutdown requested over HTTP");
  Response r = Response::json(200, R"({"ok":true,"shuttingDown":true})");
  // serve_connection() runs after_close once the answer is sent and the socket closed; calling
  // finish() here would end the process before the client heard anything. With shutdown_linger the
  // answer goes out and the daemon stays.
  if (!b.shutdown_linger) r.after_close = [] { finish(0); };
  return r;
}

// A name that only ever means this machine; anything else may be a public name rebound to 127.0.0.1.
std::optional<std::string> loopback_host(const Request& req) {
  const std::string* host = req.header("host");
  if (host == nullptr) return std::nullopt;
  std::string h = quor::text::ascii_lower(*host);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    // The name must be followed by nothing or by a port: "LocalHost:8080" answers "localhost",
    // while "localhostile" is refused. The port's value is not compared here.
    if (h.compare(0, name.size(), name) == 0 && is_port_suffix(std::string_view(h).substr(name.size()))) {
      return std::string(name);
    }
  }
  return std::nullopt;
}

// The HTTP bootstrap of a page that this daemon serves itself: only the same origin, addressed as
// 127.0.0.1 or localhost on this port, from a process of this daemon's own user, learns the address and the
// token. Other users of the machine reach the loopback port too, so the origin alone proves nothing.
std::optional<Response> bootstrap_refusal(const Request& req) {
  auto name = loopback_host(req);
  std::string port = std::to_string(g_config.port);
  // loopback_host() has found the header, so it can be dereferenced. It is compared as sent, port
  // included: "LOCALHOST:8080" is refused, since the name is in lower case.
  if (!name || *name == "[::1]" || *req.header("host") != *name + ":" + port) {
    return Response::error(403, "DAEMON_HOST_FORBIDDEN", "the bootstrap answers only http://127.0.0.1 or http://localhost");
  }
  const std::string* origin = req.header("origin");
  if (origin == nullptr || *origin != "http://" + *name + ":" + port) {
    return Response::error(403, "DAEMON_ORIGIN_FORBIDDEN", "the bootstrap answers only the daemon's own origin");
  }
  auto uid = loopback_peer_uid(req.peer_fd);
  // A peer whose user cannot be found out is refused just like another user.
  if (!uid || *uid != geteuid()) {
    return Response::error(403, "DAEMON_PEER_FORBIDDEN", "the bootstrap answers only processes of the daemon's own user");
  }
  return std::nullopt;
}

Response bootstrap(const Request& req) {
  // head_refusal() has applied this rule already; repeating it keeps the rule with the handler,
  // and makes the dereference of loopback_host() below valid.
  if (auto refused = bootstrap_refusal(req)) return *refused;
  Json j{{"url", "http://" + *loopback_host(req) + ":" + std::to_string(g_config.port)},
         {"token", g_config.token.empty() ? Json(nullptr) : Json(g_config.token)}};
  return json_answer(200, j);
}

// Members are built in the order of their declaration, whatever the initializer list says, so
// journal has to stay above schedules and feedback, which are constructed from it.
struct Services {
  Services(const std::string& home, const std::string& workspace)
      : journal(home), schedules(journal), feedback(journal), goals(home), terminals(workspace),
        reports(home, env_or("QUOR_ADMIN_KEY", "")), telemetry(home), skills(env_or("HOME", ""), workspace, home),
        mcp(home, workspace.empty() ? home : workspace, QUOR_VERSION), market(home, env_or("QUOR_ADMIN_KEY", ""), mcp, telemetry) {}
  ApprovalStore approvals;
  JobTable jobs;
  PersistentShells shells;
  Journal journal;
  Schedules schedules;
  Feedback feedback;
  Goals goals;
  TerminalTable terminals;
  Reports reports;
  Telemetry telemetry;
  Skills skills;
  McpServers mcp;
  Market market;  // after the MCP registry and the settings it uses
};

// The handlers hold references to the services and to the configured workspace, not copies, so
// both must outlive the router. run() keeps the services static, and the configuration is global.
Router build_router(Services& s) {
  Router r;
  const std::string& ws = g_config.workspace;
  r.add("GET", "/health", health);
  r.add("POST", "/daemon/shutdown", shutdown_request);
  r.add("POST", "/daemon/bootstrap", bootstrap);
  r.add("GET", "/tools/list_dir", [&ws](const Request& req) { return list_dir(req, g_config.token, ws); });
  r.add("GET", "/tools/read_file", [&ws](const Request& req) { return read_file(req, ws); });
  r.add("GET", "/tools/glob", [&ws](const Request& req) { return glob_files(req, ws); });
  r.add("GET", "/tools/grep", [&ws](const Request& req) { return grep_files(req, ws); });
  r.add("POST", "/tools/write_file", [&](const Request& req) { return propose_write(req, ws, s.approvals); });
  r.add("POST", "/tools/edit_file", [&](const Request& req) { return propose_edit(req, ws, s.approvals); });
  r.add("POST", "/tools/shell", [&](const Request& req) { return propose_shell(req, ws, s.approvals); });
  r.add("POST", "/tools/approvals/{}", [&](const Request& req) { return decide_approval(req, s.approvals, s.jobs, s.shells); });
  r.add("GET", "/tools/platform", [&ws](const Request& req) { return platform_facts(req, ws); });
  r.add("GET", "/jobs", [&](const Request& req) { return s.jobs.list(req); });
  r.add("GET", "/jobs/{}", [&](const Request& req) { return s.jobs.get(req); });
  r.add("GET", "/jobs/{}/output", [&](const Request& req) { return s.jobs.output(req); });
  r.add("POST", "/jobs/{}/kill", [&](const Request& req) { return s.jobs.kill(req); });
  r.add("POST", "/sessions/{}/events", [&](const Request& req) { return s.journal.append(req); });
  r.add("GET", "/sessions/{}/events", [&](const Request& req) { return s.journal.events(req); });
  r.add("GET", "/sessions/{}/turns", [&](const Request& req) { return s.journal.turns(req); });
  r.add("GET", "/sessions/{}/feedback", [&](const Request& req) { return s.feedback.list(req); });
  r.add("PUT", "/sessions/{}/feedback/{}", [&](const Request& req) { return s.feedback.put(req); });
  r.add("DELETE", "/sessions/{}/feedback/{}", [&](const Request& req) { return s.feedback.remove(req); });
  r.add("GET", "/sessions/{}/schedules", [&](const Request& req) { return s.schedules.list(req); });
  r.add("POST", "/sessions/{}/schedules", [&](const Request& req) { return s.schedules.create(req); });
  r.add("DELETE", "/sessions/{}/schedules/{}", [&](const Request& req) { return s.schedules.cancel(req); });
  r.add("POST", "/sessions/{}/schedules/{}/fire", [&](const Request& req) { return s.schedules.fire(req); });
  r.add("GET", "/tools/terminal", [&](const Request& req) { return s.terminals.list(req); });
  r.add("POST", "/tools/terminal", [&](const Request& req) { return s.terminals.start(req); });
  r.add("GET", "/tools/terminal/{}", [&](const Request& req) { return s.terminals.detail(req); });
  r.add("GET", "/tools/terminal/{}/output", [&](const Request& req) { return s.terminals.output(req); });
  r.add("GET", "/tools/terminal/{}/stream", [&](const Request& req) { return s.terminals.stream(req); });
  r.add("POST", "/tools/terminal/{}/input", [&](const Request& req) { return s.terminals.input(req); });
  r.add("POST", "/tools/terminal/{}/resize", [&](const Request& req) { return s.terminals.resize(req); });
  r.add("POST", "/tools/terminal/{}/kill", [&](const Request& req) { return s.terminals.kill(req); });
  r.add("GET", "/goals", [&](const Request& req) { return s.goals.get(req); });
  r.add("POST", "/goals", [&](const Request& req) { return s.goals.create(req); });
  r.add("POST", "/goals/{}", [&](const Request& req) { return s.goals.act(req); });
  r.add("POST", "/reports", [&](const Request& req) { return s.reports.create(req); });
  r.add("GET", "/reports", [&](const Request& req) { return s.reports.list(req); });
  r.add("POST", "/reports/{}/status", [&](const Request& req) { return s.reports.set_status(req); });
  r.add("GET", "/telemetry/status", [&](const Request& req) { return s.telemetry.status(req); });
  r.add("POST", "/telemetry/config", [&](const Request& req) { return s.telemetry.config(req); });
  r.add("POST", "/telemetry/account", [&](const Request& req) { return s.telemetry.account(req); });
  r.add("GET", "/skills", [&](const Request& req) { return s.skills.list(req); });
  // There is no separate reload step here; the same method answers as for GET /skills.
  r.add("POST", "/skills/reload", [&](const Request& req) { return s.skills.list(req); });
  r.add("GET", "/skills/{}", [&](const Request& req) { return s.skills.read(req); });
  r.add("GET", "/mcp/servers", [&](const Request& req) { return s.mcp.list(req); });
  r.add("POST", "/mcp/servers", [&](const Request& req) { return s.mcp.add(req); });
  r.add("DELETE", "/mcp/servers/{}", [&](const Request& req) { return s.mcp.remove(req); });
  r.add("GET", "/mcp/tools", [&](const Request& req) { return s.mcp.tools(req); });
  r.add("POST", "/mcp/{}/start", [&](const Request& req) { return s.mcp.start(req); });
  r.add("POST", "/mcp/{}/stop", [&](const Request& req) { return s.mcp.stop(req); });
  r.add("POST", "/mcp/{}/call", [&](const Request& req) { return s.mcp.call(req); });
  r.add("POST", "/admin/publish", [&](const Request& req) { return s.market.publish(req); });
  r.add("GET", "/market/catalog", [&](const Request& req) { return s.market.catalog(req); });
  r.add("GET", "/market/installed", [&](const Request& req) { return s.market.installed(req); });
  r.add("POST", "/market/install", [&](const Request& req) { return s.market.install(req); });
  r.add("POST", "/market/install-remote", [&](const Request& req) { return s.market.install_remote(req); });
  r.add("POST", "/market/uninstall", [&](const Request& req) { return s.market.uninstall(req); });
  r.add("GET", "/market/offers", [&](const Request& req) { return s.market.offers(req); });
  r.add("POST", "/market/offers/{}", [&](const Request& req) { return s.market.answer_offer(req); });
  r.add("GET", "/tools/web_fetch", web_fetch);
  r.add("POST", "/tools/web_fetch", web_fetch);
  r.add("POST", "/tools/web_search", web_search);
  r.add("POST", "/tools/docs_search", docs_search);
  r.add("POST", "/context/extract", extract_context);
  r.add("POST", "/open-external", open_external);
  return r;
}

// One broken request must not end the daemon and every other caller's work with it.
Response guarded_route(const Router& router, const Request& req) {
  try {
    return router.route(req);
  } catch (const std::exception& e) {
    say(std::string("request failed: ") + e.what());
    return Response::error(500, "INTERNAL_ERROR", "the daemon could not handle this request");
  }
}

// What the head alone decides, before any body is read: the address, the origin and the token. Every route
// but the health check needs the token; the bootstrap hands it out under its own rule, and shutdown checks it
// itself.
std::optional<Response> head_refusal(const Request& req) {
  if (!loopback_host(req)) {
    return Response::error(403, "DAEMON_HOST_FORBIDDEN", "requests must address the daemon as 127.0.0.1 or localhost");
  }
  // Returns before the general origin and token checks, because a page asking for the bootstrap
  // does not have the token yet and its origin rule is stricter.
  if (req.path == "/daemon/bootstrap") return req.method == "POST" ? bootstrap_refusal(req) : std::nullopt;
  const std::string* origin = req.header("origin");
  if (origin != nullptr && !origin_allowed(*origin)) {
    return Response::error(403, "DAEMON_ORIGIN_FORBIDDEN", "requests from this origin are not accepted");
  }
  // Browsers send a preflight without the custom headers, so asking it for the token would block
  // the cross-origin call that follows.
  if (req.method == "OPTIONS" || req.path == "/health" || req.path == "/daemon/shutdown") return std::nullopt;
  return token_refusal(req, g_config.token);
}

// Answers preflights itself and passes the rest to the router. The allowed origin is missing from
// the preflight headers here because add_cors() adds it afterwards, for accepted origins only.
Response dispatch(const Router& router, const Request& req) {
  if (req.method == "OPTIONS" && req.path != "/daemon/bootstrap") {
    Response r = Response::json(204, "");
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    r.headers.emplace_back("Access-Control-Allow-Headers",
                           "content-type, x-quor-token, x-admin-key, x-quor-brave-key, x-quor-searxng-url, x-quor-jina-key");
    r.headers.emplace_back("Access-Control-Max-Age", "600");
    return r;
  }
  // Checked on the raw text before a handler runs, since deep nesting can exhaust the stack of
  // code that walks a parsed value recursively.
  if (nested_too_deeply(req.body)) return Response::error(400, "JSON_TOO_DEEP", "the request body is " + std::string(JSON_TOO_DEEP_TEXT));
  return guarded_route(router, req);
}

// The bootstrap hands out the token, so it never takes part in cross-origin sharing.
void add_cors(const Request& req, Response& r) {
  const std::string* origin = req.header("origin");
  if (origin == nullptr || req.path == "/daemon/bootstrap" || !origin_allowed(*origin)) return;
  // The origin is echoed, so the answer depends on who asks; Vary tells caches to keep the answers
  // to different origins apart.
  r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  r.headers.emplace_back("Vary", "Origin");
}

// Waits for the peer to give up (or the hold to run out) without answering.
void hold_silently(int fd) {
  auto until = Clock::now() + std::chrono::milliseconds(SILENT_HOLD_MS);
  char buf[512];
  while (Clock::now() < until) {
    // Short waits let the loop look at the clock again. Bytes that arrive are read and dropped, as
    // poll() would otherwise report the same ones again at once.
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
    }
  }
}

// Waits for bytes on a connection until `until`; false when none came (time, a closed or cut connection).
bool receive_more(int fd, std::string& data, Clock::time_point until) {
  char buf[8192];
  for (;;) {
    // Worked out again on each pass, so an interrupted wait does not get its full time back. A
    // rest under one millisecond rounds down to 0 and counts as over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Returns after one successful read of at most 8192 bytes, so the caller can try to parse
    // before it waits again.
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

// Serves the requests of one connection in turn. Each request must be whole within READ_TIMEOUT_S of its first
// byte; between requests the connection may idle KEEP_ALIVE_IDLE_MS. A refusal, an error of the stream itself,
// a streamed answer or the client's "Connection: close" ends it.
void serve_connection(const Router& router, int fd) {
  timeval tv{READ_TIMEOUT_S, 0};
  // The receive timeout backs up the poll() deadlines; the send timeout keeps a client that stops
  // reading from blocking one send forever.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Asked once per connection, so one accepted before the silence began goes on being answered. A
  // held connection is not in g_reading, and cut_idlest() cannot pick it.
  if (silent_now()) {
    say("holding a connection without answering");
    hold_silently(fd);
    close(fd);
    return;
  }
  // Bytes received but not yet used. It outlives a pass of the loop because a client may send its
  // next request before it has the last answer.
  std::string data;
  std::function<void()> after_close;
  for (bool first = true;; first = false) {
    // Entered again on each pass, because the previous request took its connection out.
    g_reading.add(fd);
    Request req;
    int error_status = 400;
    std::size_t head_bytes = 0;
    std::size_t body_bytes = 0;
    const auto idle_until = Clock::now() + (first ? std::chrono::milliseconds(READ_TIMEOUT_S * 1000)
                                                  : std::chrono::milliseconds(KEEP_ALIVE_IDLE_MS));
    std::optional<Clock::time_point> deadline;
    // Leftover bytes are the start of the next request, so its time runs from now. They are parsed
    // before any waiting, since the client may have sent everything already.
    if (!data.empty()) deadline = Clock::now() + std::chrono::seconds(READ_TIMEOUT_S);
    ParseResult result = data.empty() ? ParseResult::NeedMore : parse_head(data, req, head_bytes, body_bytes, error_status);
    while (result == ParseResult::NeedMore && receive_more(fd, data, deadline ? *deadline : idle_until)) {
      // Set once, by the first bytes, and not moved by later ones; touch() only affects who is cut
      // first when the slots run out.
      if (!deadline) deadline = Clock::now() + std::chrono::seconds(READ_TIMEOUT_S);
      g_reading.touch(fd);
      result = parse_head(data, req, head_bytes, body_bytes, error_status);
    }
    req.peer_fd = fd;
    Response r;
    bool keep = false;
    if (result == ParseResult::Complete) {
      if (auto refused = head_refusal(req)) {
        r = std::move(*refused);  // the body is never read, so the connection ends with this answer
      } else {
        while (data.size() - head_bytes < body_bytes && receive_more(fd, data, *deadline)) g_reading.touch(fd);
        // The client stopped, closed or was cut in the middle of the body. keep stays false, as
        // late body bytes would otherwise be read as the next request's head.
        if (data.size() - head_bytes < body_bytes) {
          r = Response::error(408, "REQUEST_TIMEOUT", "the request was not complete");
        } else {
          // The request is whole now, and leaving g_reading keeps a newcomer from cutting it while
          // its handler runs.
          g_reading.remove(fd);
          req.body = data.substr(head_bytes, body_bytes);
          // Takes out exactly this request: with a head of 100 bytes, a body of 20 and 150
          // received, 30 bytes of the next one remain.
          data.erase(0, head_bytes + body_bytes);
          if (g_config.debug_upstream) say("request " + req.method + " " + req.path);
          r = dispatch(router, req);
          // A raw answer brings its own headers, after_close waits for the end of the connection
          // and a stream takes over the socket, so no further request follows any of them.
          keep = req.keep_alive && !r.stream && !r.after_close && !r.raw;
        }
      }
      // Refusals get the header as well, so a page from an accepted origin can read the error and
      // not just see a failed request.
      add_cors(req, r);
    } else if (result == ParseResult::NeedMore) {
      if (data.empty()) break;  // an idle connection that closed or ran out of time
      r = Response::error(408, "REQUEST_TIMEOUT", "the request was not complete");
    } else {
      r = Response::error(error_status, "BAD_REQUEST", "the request could not be read");
    }
    // Covers refused, late and unreadable requests; after the earlier remove() it finds nothing,
    // which does no harm.
    g_reading.remove(fd);
    bool sent = send_all(fd, r.raw ? *r.raw : serialize_response(r, keep));
    // The head is out by now; the stream writes the rest straight to the socket, on this thread.
    if (r.stream && sent) r.stream(fd);
    after_close = std::move(r.after_close);
    if (!keep || !sent) break;
  }
  // Needed after the break out of an idle wait, which skips the remove() above.
  g_reading.remove(fd);
  shutdown(fd, SHUT_WR);
  close(fd);
  if (after_close) after_close();
}

// Answers the listening descriptor, or a failure as a negative errno value. Binding to the
// loopback address alone keeps other machines from connecting.
int listen_on(std::uint16_t port, std::uint16_t& bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int one = 1;
  // Lets a restarted daemon take the same port while old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    // Saved first, as close() may change errno.
    int e = errno;
    close(fd);
    return -e;
  }
  socklen_t len = sizeof addr;
  // With port 0 the system has picked one, and this is how it becomes known.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = ntohs(addr.sin_port);
  return fd;
}

// When the process holding the other end goes away, however it ends, the read here reports end of
// file. Bytes that do arrive are ignored.
void watch_stdin() {
  std::thread([] {
    char buf[256];
    for (;;) {
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    say("standard input closed; exiting");
    finish(0);
  }).detach();
}

// The child ignores SIGTERM and sleeps for good, so it outlasts a polite stop and takes a SIGKILL
// to end.
void spawn_grandchild() {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  if (pid > 0) say("grandchild pid " + std::to_string(pid));
}

// Records this launch for tests and answers how many launches came before it.
int record_launch() {
  auto file = quor::text::env_text("QUOR_TEST_LAUNCH_FILE");
  if (!file || file->empty()) return 0;
  int count = 0;
  // Each launch leaves one line, so the newlines are the count, taken before this launch adds its
  // own. A file that is not there yet counts as 0.
  if (FILE* f = std::fopen(file->c_str(), "r")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) count += c == '\n';
    std::fclose(f);
  }
  if (FILE* f = std::fopen(file->c_str(), "a")) {
    std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
    std::fclose(f);
  }
  return count;
}

void print_env(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  say("argv " + args);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.substr(0, 5) != "QUOR_" || kv.substr(0, 10) == "QUOR_TEST_") continue;
    bool secret = false;
    for (std::string_view name : {"QUOR_DAEMON_TOKEN=", "QUOR_ADMIN_KEY="}) {
      // Of the two secrets just the length is logged: a four-letter admin key shows as
      // "QUOR_ADMIN_KEY=(4 characters)".
      if (kv.substr(0, name.size()) != name) continue;
      say("env " + std::string(name) + "(" + std::to_string(kv.size() - name.size()) + " characters)");  // never the secret
      secret = true;
    }
    if (!secret) say("env " + std::string(kv));
  }
}

// The folder the daemon works in without a project ("workspace" in its home) is made when missing, so the
// skills list and the terminal work before any project is open. A folder elsewhere is never created.
void ensure_default_workspace() {
  // Must run before the services are built, as they receive the workspace.
  if (g_config.home.empty()) return;
  std::string home = g_config.home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (g_config.workspace.empty()) g_config.workspace = home + "/workspace";
  // The added slash limits this to folders below home: with home /data/quor, the folder
  // /data/quor-old/x does not match.
  if (g_config.workspace.rfind(home + "/", 0) != 0) return;
  std::error_code ec;
  std::filesystem::create_directories(g_config.workspace, ec);
  if (ec) say("the workspace folder " + g_config.workspace + " could not be made: " + ec.message());
}

int usage(const std::string& why) {
  std::fprintf(stderr,
               "quor: %s\nusage: quor <workspace> --home <folder> --port <port>\n"
               "  QUOR_WEB_ALLOW_LOOPBACK=1  web_fetch may also read pages on this machine (for tests; off by default)\n",
               why.c_str());
  return 2;
}

// Sets the daemon up, then accepts connections until accept fails for good. The order counts:
// settings, test behaviour, listening socket, services, loop. Returns 2 for a bad command line or
// behaviour, and 1 when it cannot listen or accept.
int run(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  g_started = Clock::now();
  // Writing to a connection that the client has closed then fails with an error, where it would
  // otherwise kill the process.
  signal(SIGPIPE, SIG_IGN);
  std::optional<std::string> port_text;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // As the last argument, --home or --port has no value and falls through to the usage error,
    // since the workspace branch refuses a leading dash.
    if ((a == "--home" || a == "--port") && i + 1 < argc) {
      (a == "--home" ? g_config.home : port_text.emplace()) = argv[++i];
    } else if (a.rfind("--home=", 0) == 0) {
      g_config.home = a.substr(7);
    } else if (a.rfind("--port=", 0) == 0) {
      port_text = a.substr(7);
    } else if (!a.empty() && a[0] != '-' && g_config.workspace.empty()) {
      // The first plain argument lands here; at a second one the workspace is no longer empty, and
      // it is refused.
      g_config.workspace = a;
    } else {
      return usage("unexpected argument \"" + a + "\"");
    }
  }
  if (!port_text) return usage("--port is required");
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
  // from_chars() stops at the first character that is no digit, so the whole text must have been
  // used: "80x" is refused, as are an empty value, "-1" and "65536".
  if (ec != std::errc() || p != port_text->data() + port_text->size() || port > 65535) {
    return usage("--port must be a number from 0 to 65535");
  }
  g_config.port = static_cast<std::uint16_t>(port);
  g_config.token = env_or("QUOR_DAEMON_TOKEN", "");
  g_config.instance_id = quor::text::env_text("QUOR_INSTANCE_ID");
  g_config.watch_stdin = truthy("QUOR_WATCH_STDIN");
  // QUOR_NO_OPEN: this stand-in never opens a browser, so there is nothing for it to switch off.
  g_config.runs = truthy("QUOR_DAEMON_RUNS");
  g_config.debug_upstream = truthy("QUOR_DEBUG_UPSTREAM");
  g_config.build = env_or("QUOR_APP_BUILD", "cli");
  g_config.channel = env_or("QUOR_APP_CHANNEL", "stable");
  const std::string ui_origins = env_or("QUOR_UI_ORIGINS", "");
  // Splits at commas, trims the parts and drops the empty ones, so "a, ,b" gives two origins.
  for (std::string_view rest = ui_origins; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string origin = quor::text::trim(rest.substr(0, comma));
    if (!origin.empty()) g_config.ui_origins.push_back(origin);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }

  std::string error;
  auto behaviour = parse_behaviour(env_or("QUOR_TEST_MISBEHAVE", ""), error);
  if (!behaviour) return usage(error);
  int launches_before = record_launch();
  // With only_first 2, the launches that find 0 and 1 before them misbehave; the third finds 2 and
  // is normal apart from print_env. Without a launch file the count stays 0.
  if (behaviour->only_first && launches_before >= *behaviour->only_first) {
    bool keep_print = behaviour->print_env;
    *behaviour = Behaviour{};
    behaviour->print_env = keep_print;
  }
  g_config.behaviour = *behaviour;
  const Behaviour& b = g_config.behaviour;

  signal(SIGTERM, b.ignore_sigterm ? on_sigterm_ignored : on_sigterm);
  if (b.print_env) print_env(argc, argv);
  if (b.grandchild) spawn_grandchild();
  if (b.exit_now) {
    say("exiting at once on purpose");
    finish(*b.exit_now);
  }
  // Started before the listening socket exists, so the daemon also ends with its host during a
  // slow start or when it never listens.
  if (g_config.watch_stdin && !b.ignore_stdin) watch_stdin();
  // The timer runs on its own thread from here, so it goes off during never_listen and the slow
  // start too.
  if (b.die_after_ms) {
    int ms = *b.die_after_ms;
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      say("dying on purpose");
      finish(4);
    }).detach();
  }
  if (b.never_listen) {
    say("never listening on purpose");
    for (;;) pause();
  }
  if (b.slow_start_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.slow_start_ms));

  std::uint16_t bound = 0;
  int lfd = listen_on(g_config.port, bound);
  if (lfd < 0) {
    std::fprintf(stderr, "quor: cannot listen on 127.0.0.1:%u: %s\n", port, std::strerror(-lfd));
    return 1;
  }
  // Has to be set before the first request: with --port 0 the origin and bootstrap checks would
  // otherwise compare with 0 and never match.
  g_config.port = bound;
  // Comes after a successful bind, so a launch that cannot get its port returns without touching
  // an earlier one's children.
  sweep_earlier_children(g_config.home);
  ensure_default_workspace();
  // Static, so the connection threads can use the router built on it without capturing it.
  static Services services(g_config.home, g_config.workspace);
  static const Router router = build_router(services);
  services.mcp.start_enabled();
  say("listening on http://127.0.0.1:" + std::to_string(bound) + " (workspace " + g_config.workspace + ", home " +
      g_config.home + ")");
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a client that left before it was accepted, says nothing against
      // the listening socket.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Descriptors or memory are short for now. The connection may still be waiting in the queue,
      // so retrying at once would spin; the pause lets running requests free some.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::fprintf(stderr, "quor: accept failed: %s\n", std::strerror(errno));
      return 1;
    }
    // fetch_add() answers the count before this connection, so with 64 open the 65th cuts the
    // idlest reader, whose slot is freed when its thread ends. When nobody is reading, the
    // newcomer is closed unanswered and its count taken back.
    if (g_connections.fetch_add(1) >= MAX_CONNECTIONS && !g_reading.cut_idlest()) {
      g_connections.fetch_sub(1);
      close(fd);
      continue;
    }
    std::thread([fd] {
      serve_connection(router, fd);
      g_connections.fetch_sub(1);
    }).detach();
  }
}

}  // namespace
}  // namespace quord

int main(int argc, char** argv) { return quord::run(argc, argv); }
