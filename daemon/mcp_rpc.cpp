/*
 * Carries JSON-RPC messages to an MCP server, either over the pipes of a child process or as HTTP
 * POSTs, behind one RpcSession interface. For a child, request registers a waiter under a fresh
 * id, writes one line and sleeps; a reader thread cuts the output into frames, matches ids and
 * wakes the waiter. When the child ends, that thread reaps it, fails whoever still waits and then
 * reports the reason. Over HTTP each request is an exchange of its own, whose answer arrives as
 * plain JSON or as an event stream.
 */
#include "mcp_rpc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "process.hpp"
#include "transfer.hpp"
#include "quor/exec_args.hpp"
#include "quor/text.hpp"

namespace quord {

// Accepts output in whatever pieces read delivers: `{"a":` gives no frame, and a following `1}`
// with a line break gives one message. The unfinished line and the skipping state last between
// calls, so one framer must see one stream in order.
std::vector<LineFramer::Frame> LineFramer::feed(std::string_view bytes) {
  std::vector<Frame> out;
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view{} : bytes.substr(nl + 1);
    if (!skipping_) {
      // Tested before appending, so line_ stays within max_line_. With a limit of 10, 8 bytes held
      // and 3 arriving drop the line. The frame is reported at once, not at the line's end, so
      // waiting requests fail early.
      if (line_.size() + piece.size() > max_line_) {
        line_.clear();
        skipping_ = true;
        out.push_back(Frame{Frame::Kind::Oversized, {}});
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) break;
    // This line break ends the oversized line; reading resumes normally with the next one.
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // Tested before parsing, so that a line nested too deeply gets its own kind and does not pass
    // for a log line.
    if (nested_too_deeply(line)) {
      out.push_back(Frame{Frame::Kind::TooDeep, {}});
      continue;
    }
    Json j = parse_json_text(line);
    if (j.is_object()) {
      out.push_back(Frame{Frame::Kind::Message, std::move(j)});
    } else if (j.is_array() && !j.empty() &&
               std::all_of(j.begin(), j.end(), [](const Json& m) { return m.is_object(); })) {
      for (Json& m : j) out.push_back(Frame{Frame::Kind::Message, std::move(m)});  // a batch
    } else {
      // An empty array ends here too, as does an array with a member that is no object; such a
      // batch is dropped whole.
      out.push_back(Frame{Frame::Kind::NotJson, {}});
    }
  }
  return out;
}

// Parses the body from its start on each call and keeps no state. `too_deep` may be null; it is
// set when needed but not cleared, so the caller initializes it.
std::vector<Json> sse_messages(std::string_view body, bool* too_deep) {
  std::vector<Json> out;
  std::string data;
  bool has_data = false;
  auto dispatch = [&] {
    if (has_data) {
      std::string why;
      Json j = parse_json_text(data, &why);
      if (why == JSON_TOO_DEEP_TEXT && too_deep != nullptr) *too_deep = true;
      if (j.is_object()) out.push_back(std::move(j));
    }
    data.clear();
    has_data = false;
  };
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      dispatch();
      continue;
    }
    if (line.rfind("data:", 0) != 0) continue;  // event names, ids, retry hints and comments
    line.remove_prefix(5);
    // Just one blank belongs to the field syntax; further ones are part of the data.
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // Tests has_data and not the text, so an empty first data line still counts: "data:" followed
    // by "data: x" gives a line break and "x".
    if (has_data) data += '\n';
    data.append(line);
    has_data = true;
  }
  // The last event counts even without its closing empty line. A half-received object does not
  // parse and is left out, so the function can be used on a body that is still growing.
  dispatch();
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// The tail of the error output is enough, since its last line is what gets shown.
constexpr std::size_t MAX_ERROR_LOG_BYTES = 64 * 1024;
constexpr std::size_t MAX_SHOWN_LINE_CHARS = 500;

// The text of a JSON-RPC error object.
std::string rpc_error_text(const Json& error) {
  std::string message = error.is_object() && error.value("message", Json()).is_string()
                            ? error["message"].get<std::string>()
                            : std::string("ошибка без описания");
  if (error.is_object() && error.value("code", Json()).is_number_integer()) {
    message += " (код " + std::to_string(error["code"].get<long long>()) + ")";
  }
  return message;
}

Json request_message(long long id, const std::string& method, const Json& params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

// The reply to `id` among the messages a server sent, if it is there.
std::optional<RpcReply> reply_among(const std::vector<Json>& messages, long long id) {
  for (const Json& m : messages) {
    auto it = m.find("id");
    // A server numbers its own requests independently, so one may carry the same id as ours;
    // "method" tells it from a reply. Batch members that are no objects fail the find and are
    // passed over.
    if (it == m.end() || !it->is_number_integer() || it->get<long long>() != id || m.contains("method")) continue;
    RpcReply r;
    // A null result still counts as a result; callers check its type themselves. A reply with
    // neither result nor error becomes a failure without a description.
    if (m.contains("result")) {
      r.result = m["result"];
    } else {
      r.failure = "MCP-сервер ответил ошибкой: " + rpc_error_text(m.value("error", Json()));
    }
    return r;
  }
  return std::nullopt;
}

// Three locks split the work: mu_ guards the waiter table, the flags and the error log, write_mu_
// keeps written lines whole, and each Pending has its own for the reply. No method takes one while
// holding another, so their order cannot deadlock.
class StdioSession final : public RpcSession, public std::enable_shared_from_this<StdioSession> {
 public:
  StdioSession(pid_t pid, Fd in, Fd out, Fd err, SessionEnded ended)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)), ended_(std::move(ended)) {}
  // The reader thread owns a reference, so once it runs, this comes after read_loop has returned
  // and the child is reaped. Dropping a session therefore does not stop its child; close does.
  ~StdioSession() override { kill_group(); }

  // Separate from the constructor, because shared_from_this works only once a shared_ptr owns the
  // object.
  void run_reader() {
    std::thread([self = shared_from_this()] { self->read_loop(); }).detach();
  }

  RpcReply request(const std::string& method, const Json& params, std::chrono::milliseconds deadline) override {
    // One deadline covers both the sending and the waiting.
    auto until = Clock::now() + deadline;
    auto pending = std::make_shared<Pending>();
    long long id = 0;
    {
      std::lock_guard lock(mu_);
      // After the end nobody would settle a new waiter, so the request fails with the stored
      // reason at once.
      if (dead_) return RpcReply{std::nullopt, death_, false};
      id = next_id_++;
      // Registered before the line is sent, or a fast answer would find no waiter and be dropped.
      pending_[id] = pending;
    }
    if (!send_line(request_message(id, method, params).dump(-1, ' ', false, Json::error_handler_t::replace), until)) {
      forget(id);
      // Its input is closed when it is ending: what it wrote last says why better than the closed pipe.
      std::unique_lock lock(mu_);
      ended_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return dead_; });
      return RpcReply{std::nullopt, dead_ ? death_ : "MCP-сервер не принимает запросы (его ввод закрыт или переполнен)",
                      false};
    }
    std::unique_lock lock(pending->mu);
    // The predicate also covers an answer that came before the wait began.
    if (!pending->cv.wait_until(lock, until, [&] { return pending->done; })) {
      lock.unlock();
      // With the id gone, an answer that still arrives is ignored by on_frame.
      forget(id);
      notify("notifications/cancelled", Json{{"requestId", id}, {"reason", "timeout"}});
      // The text is left empty; the caller words the time-out.
      return RpcReply{std::nullopt, "", true};
    }
    return pending->reply;
  }

  void notify(const std::string& method, const Json& params) override {
    Json m{{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    send_line(m.dump(-1, ' ', false, Json::error_handler_t::replace), Clock::now() + std::chrono::seconds(5));
  }

  void close() override {
    std::lock_guard lock(mu_);
    // Set before the kill, so the reader sees the end as wanted: waiters read that the server was
    // stopped, and ended_ is not called. close does not wait for the child; the reader reaps it.
    closed_ = true;
    kill_group_locked();
  }

  std::string last_error_line() const override {
    std::lock_guard lock(mu_);
    return last_line_of(err_log_);
  }

 private:
  // Shared between the caller and the reader, as either may let go first: a caller that timed out
  // can leave while the reader is still filling in the reply.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    RpcReply reply;
  };

  // Walks back from the end to the last line that is not blank. For "warn\nfatal\n" the first
  // round finds the empty text after the final break and the second finds "fatal".
  static std::string last_line_of(const std::string& log) {
    std::size_t end = log.size();
    while (end > 0) {
      std::size_t start = log.rfind('\n', end - 1);
      start = start == std::string::npos ? 0 : start + 1;
      std::string line = quor::text::trim(quor::text::lossy_utf8(std::string_view(log).substr(start, end - start)));
      if (!line.empty()) return quor::text::cut_with_ellipsis(line, MAX_SHOWN_LINE_CHARS);
      end = start == 0 ? 0 : start - 1;
    }
    return {};
  }

  void forget(long long id) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }

  // The first reply wins; a later one for the same call changes nothing.
  static void settle(const std::shared_ptr<Pending>& p, RpcReply reply) {
    std::lock_guard lock(p->mu);
    if (p->done) return;
    p->reply = std::move(reply);
    p->done = true;
    p->cv.notify_all();
  }

  // Writes one message and its line break before `until`; a server that stops reading cannot block us.
  bool send_line(std::string line, Clock::time_point until) {
    line += '\n';
    // A pipe may take a line in several parts, and callers as well as the reader thread write
    // here; without this lock two messages could mix.
    std::lock_guard lock(write_mu_);
    std::size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(in_.get(), line.data() + off, line.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;
      // Reached when the pipe is full: the server is not reading fast enough.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{in_.get(), POLLOUT, 0};
      // Waits in slices of at most 200 ms and then tries the write again, so the deadline is
      // looked at regularly.
      if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) < 0 && errno != EINTR) return false;
      if (p.revents & (POLLERR | POLLHUP)) return false;
    }
    return true;
  }

  void kill_group() {
    std::lock_guard lock(mu_);
    kill_group_locked();
  }
  // Only while the child is not yet reaped, so a reused process id is never hit.
  void kill_group_locked() {
    // The minus sign addresses the whole process group, so helpers the server launched within it
    // die too.
    if (!reaped_) kill(-pid_, SIGKILL);
  }

  // Runs on the reader thread. The server's id is returned as it came, whatever its type. An
  // unknown method gets JSON-RPC's "method not found", so the server does not wait for an answer.
  void answer_server_request(const Json& m) {
    Json reply{{"jsonrpc", "2.0"}, {"id", m["id"]}};
    if (m.value("method", Json()) == "ping") {
      reply["result"] = Json::object();
    } else {
      reply["error"] = Json{{"code", -32601}, {"message", "the client offers no such method"}};
    }
    send_line(reply.dump(-1, ' ', false, Json::error_handler_t::replace), Clock::now() + std::chrono::seconds(5));
  }

  void on_frame(LineFramer::Frame& f) {
    if (f.kind == LineFramer::Frame::Kind::NotJson) return;  // a server's own log line on stdout
    if (f.kind == LineFramer::Frame::Kind::Oversized || f.kind == LineFramer::Frame::Kind::TooDeep) {
      // The id of a dropped answer is unknown: everything still waiting fails rather than waits it out.
      std::map<long long, std::shared_ptr<Pending>> waiting;
      {
        std::lock_guard lock(mu_);
        // The table is emptied under the lock and the waiters are settled after it, so a request
        // registered from now on is not affected.
        waiting.swap(pending_);
      }
      const bool deep = f.kind == LineFramer::Frame::Kind::TooDeep;
      for (auto& [id, p] : waiting) {
        // Depth alone sets the last field, after which McpServers stops the server; an oversized
        // answer costs just the requests that were waiting.
        settle(p, RpcReply{std::nullopt, deep ? MCP_TOO_DEEP_TEXT : "MCP-сервер прислал сообщение больше 4 MiB; ответ отброшен",
                           false, deep});
      }
      return;
    }
    const Json& m = f.message;
    if (m.contains("method")) {
      if (m.contains("id")) answer_server_request(m);
      return;  // notifications change nothing here
    }
    auto it = m.find("id");
    // Ids handed out by request are integers, so any other kind cannot belong to a waiter.
    if (it == m.end() || !it->is_number_integer()) return;
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mu_);
      auto at = pending_.find(it->get<long long>());
      if (at == pending_.end()) return;  // late, after its time-out
      p = at->second;
      // Taking the entry out under the lock makes this thread the one that settles it.
      pending_.erase(at);
    }
    if (auto reply = reply_among({m}, it->get<long long>())) settle(p, std::move(*reply));
  }

  // Reads until the pipe is empty, which relies on its non-blocking mode; otherwise the thread
  // would hang here and stop reading answers. End of file or an error clears `open`.
  void read_err(bool& open) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(err_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        open = false;
        return;
      }
      std::lock_guard lock(mu_);
      err_log_.append(buf, static_cast<std::size_t>(n));
      // Cuts from the front, so the newest 64 KiB remain, and the first line kept may be
      // incomplete.
      if (err_log_.size() > MAX_ERROR_LOG_BYTES) err_log_.erase(0, err_log_.size() - MAX_ERROR_LOG_BYTES);
    }
  }

  // The one place where the child's output is read and its end is handled. The loop runs until
  // stdout closes, fails, or the child has exited and is silent.
  void read_loop() {
    LineFramer framer;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open) {
      // poll ignores a negative descriptor, so a closed error pipe does not wake the loop again
      // and again.
      pollfd p[2] = {{out_.get(), POLLIN, 0}, {err_open ? err_.get() : -1, POLLIN, 0}};
      // The limit serves the exit test at the bottom: n is 0 after half a second of silence, so
      // output still in the pipe is read before the loop gives up.
      int n = poll(p, 2, 500);
      if (n < 0 && errno != EINTR) break;
      // Error output is read along with the answers, because a child blocked on a full error pipe
      // would stop answering.
      if (err_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) read_err(err_open);
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = ::read(out_.get(), buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        for (auto& f : framer.feed(std::string_view(buf, static_cast<std::size_t>(got)))) on_frame(f);
        continue;
      }
      // A child that ended while something it left behind still holds its output open has ended too.
      if (n == 0 && has_exited(pid_)) break;
    }
    if (err_open) read_err(err_open);  // what it wrote last, before it ended
    std::string why;
    std::map<long long, std::shared_ptr<Pending>> waiting;
    bool report = false;
    {
      std::lock_guard lock(mu_);
      // Reaping and setting reaped_ happen under the lock that kill_group_locked's callers hold,
      // so close cannot signal a process id that has been given up.
      const int status = end_group(pid_);
      reaped_ = true;
      // The server's last words explain more than an exit code, which is used when the error
      // output was blank.
      why = last_line_of(err_log_);
      if (why.empty()) {
        why = WIFSIGNALED(status) ? "MCP-сервер остановлен сигналом " + std::to_string(WTERMSIG(status))
                                  : "MCP-сервер завершился с кодом " + std::to_string(exit_code_of(status));
      }
      dead_ = true;
      death_ = closed_ ? "MCP-сервер остановлен" : why;
      ended_cv_.notify_all();
      // dead_ was set under this same lock, so no request can register after the swap and be left
      // waiting.
      waiting.swap(pending_);
      report = !closed_;
    }
    for (auto& [id, p] : waiting) settle(p, RpcReply{std::nullopt, death_, false});
    // Called with no lock held, as the callback takes the registry's lock, and after the waiters
    // have their replies.
    if (report && ended_) ended_(why);
  }

  pid_t pid_;
  Fd in_, out_, err_;
  SessionEnded ended_;
  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  std::mutex write_mu_;
  std::map<long long, std::shared_ptr<Pending>> pending_;
  long long next_id_ = 1;
  bool dead_ = false;
  bool closed_ = false;
  bool reaped_ = false;
  std::string death_;
  std::string err_log_;
};

// ---- streamable HTTP

class HttpSession final : public RpcSession {
 public:
  // Opens no connection; the address is first tried by a request.
  explicit HttpSession(std::string url) : url_(std::move(url)) {}

  RpcReply request(const std::string& method, const Json& params, std::chrono::milliseconds deadline) override {
    long long id = 0;
    {
      std::lock_guard lock(mu_);
      // The lock covers just the numbering, so several requests can be under way at once.
      id = next_id_++;
    }
    Exchange x = post(request_message(id, method, params), deadline, id);
    if (!x.failure.empty() || x.timed_out) return RpcReply{std::nullopt, x.failure, x.timed_out};
    std::vector<Json> messages;
    bool too_deep = false;
    if (x.content_type.find("text/event-stream") != std::string::npos) {
      messages = sse_messages(x.body, &too_deep);
    } else {
      std::string why;
      Json j = parse_json_text(x.body, &why);
      too_deep = why == JSON_TOO_DEEP_TEXT;
      if (j.is_object()) messages.push_back(std::move(j));
      // A batch is taken over as it is. After the move above, `j` is null, so an object does not
      // get here as well.
      if (j.is_array()) messages.assign(j.begin(), j.end());
    }
    // Depth matters only when the answer is missing: a stream that carried the answer next to a
    // message nested too deeply still succeeds.
    if (too_deep && !reply_among(messages, id)) return RpcReply{std::nullopt, MCP_TOO_DEEP_TEXT, false, true};
    if (auto reply = reply_among(messages, id)) return *reply;
    return RpcReply{std::nullopt, "MCP-сервер не прислал ответа на запрос " + method, false};
  }

  void notify(const std::string& method, const Json& params) override {
    Json m{{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    // Without an id there is no answer to look for, and the outcome is ignored.
    post(m, std::chrono::seconds(10), std::nullopt);
  }

  // The server is told the session is over; it may not care, so this waits briefly and ignores the answer.
  void close() override {
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = session_id_;
    }
    // A server that gave out no session id has nothing to be told.
    if (session.empty()) return;
    TransferRequest t = exchange("DELETE", std::chrono::seconds(2));
    t.headers = {"Mcp-Session-Id: " + session};
    transfer(t);
  }

  void set_protocol_version(const std::string& version) override {
    std::lock_guard lock(mu_);
    version_ = version;
  }

 private:
  struct Exchange {
    std::string body;
    std::string content_type;
    std::string failure;
    bool timed_out = false;
  };

  // The owner named this address: it may be on this machine, and no redirect leads anywhere else.
  TransferRequest exchange(const char* method, std::chrono::milliseconds deadline) const {
    TransferRequest t;
    t.method = method;
    t.url = url_;
    t.timeout = deadline;
    t.max_bytes = MCP_MAX_MESSAGE_BYTES;
    // These are the two headers that post reads back.
    t.keep_headers = {"mcp-session-id", "content-type"};
    return t;
  }

  Exchange post(const Json& message, std::chrono::milliseconds deadline, std::optional<long long> id) {
    Exchange x;
    std::string session, version;
    {
      // Copied so that the transfer runs without the lock.
      std::lock_guard lock(mu_);
      session = session_id_;
      version = version_;
    }
    TransferRequest t = exchange("POST", deadline);
    t.headers = {"Content-Type: application/json", "Accept: application/json, text/event-stream"};
    if (!session.empty()) t.headers.push_back("Mcp-Session-Id: " + session);
    if (!version.empty()) t.headers.push_back("MCP-Protocol-Version: " + version);
    t.body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (id) {
      // An event stream may stay open after it carried the answer; the transfer ends once the answer is there.
      t.enough = [want = *id](const TransferResult& so_far, std::size_t before) {
        // Looks for a line break from `before` on, so a piece without one does not cost another
        // parse of the whole body.
        return so_far.header("content-type").find("text/event-stream") != std::string::npos &&
               so_far.body.find('\n', before) != std::string::npos &&
               reply_among(sse_messages(so_far.body), want).has_value();
      };
    }
    TransferResult r = transfer(t);
    x.body = std::move(r.body);
    x.content_type = r.header("content-type");
    switch (r.end) {
      case TransferEnd::Enough: break;  // cut off on purpose: the answer is in
      // `failure` stays empty here; request passes the flag on by itself.
      case TransferEnd::Timeout: x.timed_out = true; break;
      case TransferEnd::Truncated: x.failure = "MCP-сервер прислал ответ больше 4 MiB; ответ отброшен"; break;
      case TransferEnd::NotStarted: x.failure = "не удалось подготовить HTTP-запрос"; break;
      case TransferEnd::Refused:
      case TransferEnd::Failed: x.failure = "MCP-сервер недоступен по HTTP: " + r.error_name; break;
      case TransferEnd::Complete:
        // With a session id, 404 means that the server dropped the session, and a restart gets a
        // new one. Without an id it is an ordinary HTTP error.
        if (r.status == 404 && !session.empty()) {
          x.failure = "MCP-сервер больше не знает эту сессию (HTTP 404); перезапустите сервер";
        } else if (r.status < 200 || r.status > 299) {
          x.failure = "MCP-сервер ответил HTTP " + std::to_string(r.status);
        }
        break;
    }
    std::string given = r.header("mcp-session-id");
    // Taken over from a successful exchange alone; later posts and close send it back.
    if (x.failure.empty() && !x.timed_out && !given.empty()) {
      std::lock_guard lock(mu_);
      session_id_ = given;
    }
    return x;
  }

  std::string url_;
  std::mutex mu_;
  long long next_id_ = 1;
  std::string session_id_;
  std::string version_;
};

}  // namespace

// Returns nothing and fills `error` when the start fails; `ended` is not called in that case.
std::shared_ptr<RpcSession> start_stdio_session(const StdioLaunch& launch, SessionEnded ended, std::string& error) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // The chain stops at the first failure, so pipes not yet made stay at -1 and the clean-up skips
  // them. O_CLOEXEC keeps the descriptors out of other programs the daemon starts, where a copy
  // would keep a pipe open and hide its end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return nullptr;
  }
  // From here the Fd objects own the descriptors, and an early return closes them. The child's
  // three ends close when this function returns; if one stayed open here, the reader would not see
  // the end of the output.
  Fd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);
  ChildIo io;
  io.in = in_r.get();
  io.out = out_w.get();
  io.err = err_w.get();
  // A folder that has gone would fail the start as if the command were missing; such a server starts where the
  // daemon runs.
  struct stat st {};
  if (!launch.cwd.empty() && ::stat(launch.cwd.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) io.cwd = launch.cwd;
  // The command itself is the first argument, as programs expect.
  std::vector<std::string> args{launch.command};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = quor::exec_pointers(args);
  pid_t pid = -1;
  int rc = spawn_in_own_group(pid, launch.command.c_str(), argv.data(), io, true);
  if (rc != 0) {
    error = "не удалось запустить " + quor::text::quoted_form(launch.command) + ": " + std::strerror(rc);
    return nullptr;
  }
  track_group(pid);
  // send_line and read_err both rely on EAGAIN, so this must be set before the reader starts. The
  // output pipe stays blocking, as it is read just after poll has reported it.
  fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  fcntl(err_r.get(), F_SETFL, O_NONBLOCK);
  auto session =
      std::make_shared<StdioSession>(pid, std::move(in_w), std::move(out_r), std::move(err_r), std::move(ended));
  session->run_reader();
  return session;
}

std::shared_ptr<RpcSession> start_http_session(const std::string& url) { return std::make_shared<HttpSession>(url); }

}  // namespace quord
