/*
 * Runs commands under pseudo-terminals and answers the page's requests about them. start forks the
 * child, records it in the table and hands it to a detached pump thread, which reads the master
 * side, appends to the bounded output and records the end. The table, statuses and output are
 * shared under mu_, and changed_ wakes the detail, stream and kill requests that wait on them.
 * Requests that name a terminal go through find, which needs mu_ held. Writes to a client or to
 * the terminal itself are made with mu_ released.
 */
#include "terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include "kept_output.hpp"
#include "process.hpp"
#include "quor/exec_args.hpp"
#include "quor/text.hpp"

namespace quord {

// Shared by the table, its pump thread and open streams, so erasing it from the table leaves it
// alive while one of them still holds it. What changes after start is guarded by
// TerminalTable::mu_.
struct TerminalTable::Terminal {
  std::string id;
  std::string workspace;
  std::string command;
  long long started_ms = 0;
  // Zero until pump records the end; record shows zero as a null exitedAt.
  long long exited_ms = 0;
  std::string status = "running";
  std::optional<int> exit_code;
  int cols = 80;
  int rows = 24;
  KeptOutput out;
  Fd master;
  pid_t pid = -1;  // also the process group and the session
  // Set by kill before it signals, so that pump reports "killed" and not "exited".
  bool kill_requested = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// What a terminal keeps of its output, how much one read hands out, and the tail a detail opens with.
constexpr std::size_t MAX_TERMINAL_OUTPUT = 2 * 1024 * 1024;
constexpr std::size_t MAX_CHUNK = 64 * 1024;
constexpr std::size_t TAIL_BYTES = 4 * 1024;
// Counted over all workspaces together, since start walks the whole table.
constexpr std::size_t MAX_RUNNING_TERMINALS = 16;
constexpr std::size_t MAX_KEPT_TERMINALS = 64;
// The bound also keeps the casts to unsigned short in winsize exact.
constexpr int MAX_SIZE = 1000;  // columns or rows
// For one whole input request, not for each write in it.
constexpr int INPUT_WAIT_MS = 2000;
// A stream sends a comment this often, so a reader that went away is noticed by the failing write.
constexpr int STREAM_KEEPALIVE_MS = 15000;

// The same answer serves an unknown id and an id that belongs to another workspace.
Response not_found(const std::string& id) {
  return tool_error(404, "TERMINAL_NOT_FOUND", "terminal " + id + " is not known to this workspace");
}

// Searches only the final TAIL_BYTES, so a longer line loses its beginning. A carriage return also
// ends a line: a progress display "10%\r20%\r" first loses its last "\r" and then gives "20%".
std::string last_line_of(std::string_view buf) {
  std::string_view tail = buf.size() > TAIL_BYTES ? buf.substr(buf.size() - TAIL_BYTES) : buf;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.remove_suffix(1);
  std::size_t nl = tail.find_last_of("\r\n");
  std::string_view line = nl == std::string_view::npos ? tail : tail.substr(nl + 1);
  return quor::text::trim(quor::text::lossy_utf8(line));
}

// Reads fields that pump changes, so the caller holds mu_. exitCode and lastLine are left out when
// there is nothing to show.
Json record(const TerminalTable::Terminal& t) {
  Json r{{"id", t.id}, {"command", t.command}, {"startedAt", iso_time(t.started_ms)},
         {"exitedAt", t.exited_ms != 0 ? Json(iso_time(t.exited_ms)) : Json(nullptr)}, {"kind", "pty"},
         {"status", t.status}};
  if (t.exit_code) r["exitCode"] = *t.exit_code;
  r["bytesOut"] = t.out.total();
  r["cols"] = t.cols;
  r["rows"] = t.rows;
  std::string last = last_line_of(t.out.buffer);
  if (!last.empty()) r["lastLine"] = last;
  return r;
}

// A whole non-negative number from the body; nullopt when absent, the refusal text when not usable.
std::optional<int> size_value(const Json& body, const char* name, std::string& bad) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  // A NaN would pass both range comparisons below, and casting it to int is undefined.
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    bad = std::string(name) + " должен быть числом.";
    return std::nullopt;
  }
  // Fractions are cut before the range check: 80.9 becomes 80, while 0.5 becomes 0 and is refused.
  double v = std::floor(it->get<double>());
  if (v < 1 || v > MAX_SIZE) {
    bad = std::string(name) + " должен быть от 1 до " + std::to_string(MAX_SIZE) + ".";
    return std::nullopt;
  }
  return static_cast<int>(v);
}

// The shell a terminal without a command runs: the user's login shell when it is an absolute executable path.
std::string interactive_shell() {
  const char* sh = std::getenv("SHELL");
  if (sh != nullptr && sh[0] == '/' && access(sh, X_OK) == 0) return sh;
  if (access("/bin/bash", X_OK) == 0) return "/bin/bash";
  return "/bin/sh";
}

// On success pid is positive and master is open; on failure pid stays -1 and error says why.
struct Opened {
  Fd master;
  pid_t pid = -1;
  std::string error;
};

// A new pseudo-terminal with the command on its other side, as the leader of a session of its own.
Opened open_pty(const std::string& command, const std::string& shell, int cwd_fd, int cols, int rows) {
  Opened o;
  // O_NOCTTY keeps this from becoming the daemon's own controlling terminal. O_CLOEXEC keeps the
  // master out of the programs started, which would otherwise hold their own terminal open.
  Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[128];
  if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
      ptsname_r(master.get(), name, sizeof name) != 0) {
    o.error = std::strerror(errno);
    return o;
  }
  // Rows come before columns in winsize. The size is set before the fork, so the program finds it
  // right from its first look.
  winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
  ioctl(master.get(), TIOCSWINSZ, &size);

  // Everything the child needs is made before fork: after it only async-signal-safe calls are allowed.
  std::vector<std::string> env = child_environment();
  env.emplace_back("TERM=xterm-256color");
  std::vector<char*> envp = quor::exec_pointers(env);
  // A command runs as /bin/sh -c, whatever the user's shell is; without one the shell runs with no
  // arguments. argv points into these strings, so they must live until the fork is done.
  std::string sh = command.empty() ? shell : "/bin/sh", dash_c = "-c", cmd = command;
  std::vector<char*> argv{sh.data()};
  if (!command.empty()) {
    argv.push_back(dash_c.data());
    argv.push_back(cmd.data());
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  int fork_errno = 0;
  // Taken before the fork, because getpid in the child would give the child's own id.
  const pid_t daemon = getpid();
  on_spawner_thread([&] {
    pid = fork();
    // errno belongs to the thread that called fork, so it is carried out of the lambda here.
    fork_errno = errno;
    if (pid != 0) return;
    // Makes the child leader of a new session and group, both numbered by its pid. It has to come
    // before TIOCSCTTY, which only a session leader without a controlling terminal may use.
    setsid();
    die_with_daemon(daemon);
    int slave = open(name, O_RDWR);
    if (slave < 0) _exit(127);
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    // If the slave itself landed on 0, 1 or 2, closing it would take away a standard stream.
    if (slave > STDERR_FILENO) close(slave);
    // The daemon ignores SIGPIPE and may block signals in its threads; a shell must start with the defaults.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    // The blocked set survives execve just as ignored signals do, so it is emptied too.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Going by descriptor enters the very folder start opened, even if its path was renamed
    // meanwhile.
    if (fchdir(cwd_fd) != 0) _exit(127);
    execve(sh.c_str(), argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and buffers copied from the
    // daemon; the page sees a terminal that ended with code 127, not SPAWN_FAILED.
    _exit(127);
  });
  if (pid < 0) {
    o.error = std::strerror(fork_errno);
    return o;
  }
  track_group(pid);
  o.master = std::move(master);
  o.pid = pid;
  return o;
}

}  // namespace

// The caller holds mu_, since this walks terminals_. A null result always comes with refusal set,
// so callers may dereference it; a found terminal stays valid after mu_ is released.
std::shared_ptr<TerminalTable::Terminal> TerminalTable::find(const Request& req, const Json& body,
                                                             std::optional<Response>& refusal) {
  OpenedWorkspace opened = request_workspace(req, body, default_workspace_);
  if (opened.refusal) {
    refusal = opened.refusal;
    return nullptr;
  }
  const std::string& id = req.params.at(0);
  for (const auto& t : terminals_) {
    if (t->id == id && t->workspace == opened.ws.folder()) return t;
  }
  refusal = not_found(id);
  return nullptr;
}

Response TerminalTable::start(const Request& req) {
  auto body = body_object(req);
  if (!body) return invalid("the body must be a JSON object");
  OpenedWorkspace opened = request_workspace(req, *body, default_workspace_);
  if (opened.refusal) return *opened.refusal;
  auto asked = text_member(*body, "command");
  if (!asked) return invalid("terminal: command должен быть строкой.");
  auto cwd = text_member(*body, "cwd");
  if (!cwd) return invalid("terminal: cwd должен быть строкой.");
  const std::string command = quor::text::trim(*asked), cwd_text = quor::text::trim(*cwd);
  std::string bad;
  int cols = size_value(*body, "cols", bad).value_or(80);
  int rows = size_value(*body, "rows", bad).value_or(24);
  // Both sizes write to the same text, so with cols 0 and rows 2000 the message names rows.
  // Without this check value_or would quietly turn a refused size into the default.
  if (!bad.empty()) return invalid("terminal: " + bad);

  std::vector<std::string> comps;
  PathFailure f;
  if (!components_below(opened.ws.folder(), cwd_text, comps, f)) return path_refusal("terminal", cwd_text, f);
  // Must stay open until open_pty returns, because the child changes into it.
  Fd dir = opened.ws.open_dir(comps, false, f);
  if (!dir) return path_refusal("terminal", cwd_text.empty() ? "." : cwd_text, f);

  // Held from the count to push_back, fork included: two starts that both counted 15 running
  // terminals would otherwise make 17.
  std::unique_lock lock(mu_);
  std::size_t running = 0;
  for (const auto& t : terminals_) running += t->status == "running";
  if (running >= MAX_RUNNING_TERMINALS) {
    return tool_error(429, "TOO_MANY_TERMINALS",
                      "terminal: уже работает " + std::to_string(running) + " терминалов — остановите один из них.");
  }
  std::string shell = interactive_shell();
  Opened o = open_pty(command, shell, dir.get(), cols, rows);
  if (o.pid < 0) return tool_error(500, "SPAWN_FAILED", "terminal: терминал не запущен: " + o.error);
  auto t = std::make_shared<Terminal>();
  t->id = "term-" + std::to_string(++counter_);
  t->workspace = opened.ws.folder();
  t->command = command.empty() ? shell : command;
  t->started_ms = now_ms();
  t->cols = cols;
  t->rows = rows;
  t->master = std::move(o.master);
  t->pid = o.pid;
  // Ended terminals give way in the order they were started. At 64 entries at most 15 are running
  // here, so at least 49 can go, and the push below brings the table back to 64 at most.
  while (terminals_.size() >= MAX_KEPT_TERMINALS) {
    auto old = std::find_if(terminals_.begin(), terminals_.end(), [](const auto& x) { return x->status != "running"; });
    if (old == terminals_.end()) break;
    terminals_.erase(old);
  }
  terminals_.push_back(t);
  // Taken before pump starts, so even a command that ends at once is answered as running.
  Json r = record(*t);
  r["terminalId"] = t->id;
  lock.unlock();
  std::thread(&TerminalTable::pump, this, t).detach();
  return json_answer(200, r);
}

// Ends in one of two ways: the other side is closed, or the shell has exited and a poll of 100 ms
// brought nothing.
void TerminalTable::pump(std::shared_ptr<Terminal> t) {
  int fd = t->master.get();
  // The flag belongs to the open file, so input's writes on the same descriptor stop blocking too,
  // which its deadline relies on.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  bool exited = false;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    bool closed = false;
    if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = read(fd, buf, sizeof buf);
      // EIO: every holder of the other side has closed it.
      if (r < 0 && errno != EINTR && errno != EAGAIN) closed = true;
      if (r == 0) closed = true;
      if (r > 0) {
        std::lock_guard lock(mu_);
        t->out.append(std::string_view(buf, static_cast<std::size_t>(r)), MAX_TERMINAL_OUTPUT);
        changed_.notify_all();
        // Goes back to reading at once: the exit is looked at only when a round brings no output.
        continue;
      }
    }
    if (closed) break;
    if (!exited) exited = has_exited(t->pid);
    // The terminal ends with its shell; what its children still write afterwards is not waited for.
    if (exited && n == 0) break;
  }
  // Called without mu_, so other requests are served while the group is brought to its end.
  const int status = end_group(t->pid);
  {
    // All three change under one lock, so whoever sees a status other than "running" also sees the
    // time and the code.
    std::lock_guard lock(mu_);
    t->exited_ms = now_ms();
    t->exit_code = exit_code_of(status);
    t->status = t->kill_requested ? "killed" : "exited";
  }
  changed_.notify_all();
}

Response TerminalTable::list(const Request& req) {
  OpenedWorkspace opened = request_workspace(req, Json::object(), default_workspace_);
  if (opened.refusal) return *opened.refusal;
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const auto& t : terminals_) {
    if (t->workspace == opened.ws.folder()) list.push_back(record(*t));
  }
  return json_answer(200, Json{{"terminals", list}});
}

// With wait, the answer is held until the terminal ends, the time runs out or the client leaves.
Response TerminalTable::detail(const Request& req) {
  bool wait = false;
  int timeout_ms = 0;
  if (auto refused = wait_params(req, wait, timeout_ms)) return *refused;
  std::unique_lock lock(mu_);
  std::optional<Response> refusal;
  auto t = find(req, Json::object(), refusal);
  if (!t) return *refusal;
  std::string waited;
  if (wait) {
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (t->status == "running" && Clock::now() < until && !peer_gone(req.peer_fd)) {
      // Gives up mu_ while asleep, so pump can record the end. A client that leaves does not
      // signal changed_, hence the short slices.
      changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
    waited = t->status == "running" ? "timeout" : "settled";
  }
  // Viewed only after the wait, since output appended meanwhile may move the buffer.
  std::string_view buf = t->out.buffer;
  std::size_t from = buf.size() > TAIL_BYTES ? buf.size() - TAIL_BYTES : 0;
  Json r{{"terminal", record(*t)}, {"tail", quor::text::lossy_utf8(buf.substr(from))}};
  if (wait) r["waited"] = waited;
  return json_answer(200, r);
}

// One output page from `offset`, in bytes, with where the kept bytes start once older ones were given up.
Json TerminalTable::page(const Terminal& t, std::size_t offset) const {
  Json j = t.out.page(offset, MAX_CHUNK, t.status == "running");
  if (t.out.dropped > 0) j["retainedFrom"] = t.out.dropped;
  return j;
}

Response TerminalTable::output(const Request& req) {
  std::size_t offset = 0;
  if (auto refused = offset_param(req, offset)) return *refused;
  std::lock_guard lock(mu_);
  std::optional<Response> refusal;
  auto t = find(req, Json::object(), refusal);
  if (!t) return *refusal;
  return json_answer(200, page(*t, offset));
}

// The terminal is looked up now, so a refusal is still an ordinary answer. The function left in
// r.stream holds its own pointer and can read to the end after the table has dropped the terminal.
Response TerminalTable::stream(const Request& req) {
  std::size_t offset = 0;
  if (auto refused = offset_param(req, offset)) return *refused;
  std::optional<Response> refusal;
  std::shared_ptr<Terminal> t;
  {
    std::lock_guard lock(mu_);
    t = find(req, Json::object(), refusal);
    if (!t) return *refusal;
  }
  Response r;
  r.content_type = "text/event-stream";
  r.headers.emplace_back("Cache-Control", "no-store");
  std::size_t from = offset;
  r.stream = [this, t, from](int fd) mutable {
    std::unique_lock lock(mu_);
    auto quiet_since = Clock::now();
    for (;;) {
      std::size_t total = t->out.total();
      bool ended = t->status != "running";
      // An ended terminal gets a page even without new bytes, so a reader already at the end hears
      // of it.
      if (from < total || ended) {
        Json p = page(*t, from);
        from = p["nextOffset"].get<std::size_t>();
        bool eof = p["eof"].get<bool>();
        // The JSON dump escapes line breaks, so the event stays one data line; bytes that are not
        // UTF-8 are replaced where dump would otherwise throw.
        std::string event = "data: " + p.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
        // The event is a copy, so a slow reader holds up neither pump nor other requests.
        lock.unlock();
        bool sent = send_all(fd, event);
        lock.lock();
        if (!sent || eof) return;
        quiet_since = Clock::now();
        continue;
      }
      if (peer_gone(fd)) return;
      if (Clock::now() - quiet_since > std::chrono::milliseconds(STREAM_KEEPALIVE_MS)) {
        lock.unlock();
        bool sent = send_all(fd, ": keep-alive\n\n");
        lock.lock();
        if (!sent) return;
        quiet_since = Clock::now();
      }
      changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
  };
  return r;
}

Response TerminalTable::input(const Request& req) {
  auto body = body_object(req);
  if (!body) return invalid("the body must be a JSON object");
  auto data = body->find("data");
  if (data == body->end() || !data->is_string()) return invalid("terminal: data должен быть строкой.");
  std::string bytes = data->get<std::string>();
  std::unique_lock lock(mu_);
  std::optional<Response> refusal;
  auto t = find(req, *body, refusal);
  if (!t) return *refusal;
  if (t->status != "running") {
    return tool_error(409, "TERMINAL_EXITED", "terminal " + t->id + " has ended; input is not delivered");
  }
  // t keeps the descriptor open while it is written to without mu_.
  int fd = t->master.get();
  lock.unlock();
  // A program that does not read its input fills the terminal's buffer; the wait for room is bounded.
  std::size_t written = 0;
  auto until = Clock::now() + std::chrono::milliseconds(INPUT_WAIT_MS);
  while (written < bytes.size() && Clock::now() < until) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 50);
  }
  // Part of the data counts as success: 4 of 10 bytes answer 200 with written 4, and the client
  // can send the rest. Empty data answers 200 with written 0.
  if (written < bytes.size() && written == 0) {
    return tool_error(503, "TERMINAL_INPUT_BLOCKED", "terminal " + t->id + " did not accept input");
  }
  return json_answer(200, Json{{"written", written}});
}

Response TerminalTable::resize(const Request& req) {
  auto body = body_object(req);
  if (!body) return invalid("the body must be a JSON object");
  std::string bad;
  auto cols = size_value(*body, "cols", bad);
  auto rows = size_value(*body, "rows", bad);
  if (!bad.empty()) return invalid("terminal: " + bad);
  if (!cols || !rows) return invalid("terminal: нужны cols и rows.");
  std::lock_guard lock(mu_);
  std::optional<Response> refusal;
  auto t = find(req, *body, refusal);
  if (!t) return *refusal;
  // An ended terminal only has the new size recorded. A failed ioctl returns before the fields
  // change, so they keep the old size.
  if (t->status == "running") {
    winsize size{static_cast<unsigned short>(*rows), static_cast<unsigned short>(*cols), 0, 0};
    if (ioctl(t->master.get(), TIOCSWINSZ, &size) != 0) {
      return tool_error(500, "RESIZE_FAILED", std::string("terminal: размер не изменён: ") + std::strerror(errno));
    }
  }
  t->cols = *cols;
  t->rows = *rows;
  return json_answer(200, Json{{"cols", t->cols}, {"rows", t->rows}});
}

Response TerminalTable::kill(const Request& req) {
  auto body = body_object(req);
  if (!body) return invalid("the body must be a JSON object");
  std::unique_lock lock(mu_);
  std::optional<Response> refusal;
  auto t = find(req, *body, refusal);
  if (!t) return *refusal;
  if (t->status == "running") {
    // Set under mu_ before the signal goes out, or pump could record the end as "exited" first.
    t->kill_requested = true;
    // The lock goes along because pump needs mu_ to change the status the predicate watches. An
    // interactive bash ignores SIGTERM but ends on SIGHUP.
    stop_group(t->pid, SIGHUP, lock, changed_, [&] { return t->status != "running"; });
  }
  return json_answer(200, Json{{"id", t->id}, {"status", t->status}});
}

}  // namespace quord
