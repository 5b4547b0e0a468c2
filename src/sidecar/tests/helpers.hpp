/*
 * Gives the tests real processes, sockets and files to work on instead of mocks. The fixture
 * objects undo their effect in their destructors, so a test that leaves early on a failed
 * assertion still cleans up. The process and thread checks read Linux's /proc, and the waits go on
 * up to a limit and then hand back what they last saw. ScriptedServer runs its own thread, which
 * takes one connection at a time, records the request and then answers it.
 */
#pragma once
// Small fixtures for the supervisor tests: temporary folders, environment overrides, a scripted loopback
// server, the real daemon executable, and waits with deadlines.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quor/sidecar/state.hpp"

namespace sidecar_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path build_dir() {
  if (const char* d = std::getenv("QUOR_BUILD_DIR"); d != nullptr && d[0] != '\0') return d;
  // Test binaries live in <build>/tests.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

inline fs::path quor_binary() { return build_dir() / "quor"; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quor-sidecar-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& p) const { return path_ / p; }

 private:
  fs::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, since setenv may invalidate what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A missing file reads as an empty string, which lets callers poll a log that doesn't exist yet.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Asks once more after the deadline, so pred runs at least once even with a zero limit, and a
// condition met during the last sleep still counts.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Waits for a published status that satisfies `pred`; returns the status seen last.
inline quor::sidecar::SidecarStatus wait_status(quor::sidecar::SidecarShared& s,
                                                const std::function<bool(const quor::sidecar::SidecarStatus&)>& pred,
                                                std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(s.status_mutex.raw());
  // pred runs with the status lock held, so it must not lock the status itself. After a timeout
  // the returned copy doesn't satisfy pred, and the caller has to check it.
  s.status_changed.wait_until(lock, deadline, [&] { return pred(s.status); });
  return s.status;
}

template <class T>
bool is(const quor::sidecar::SidecarStatus& s) {
  return std::holds_alternative<T>(s);
}

inline std::string status_text(const quor::sidecar::SidecarStatus& s) {
  using namespace quor::sidecar;
  if (auto* r = std::get_if<Restarting>(&s)) return "Restarting: " + r->message;
  if (auto* f = std::get_if<Failed>(&s)) return "Failed: " + f->message;
  if (auto* r = std::get_if<Ready>(&s)) return "Ready: " + r->url;
  return "Starting";
}

// Alive means present and not a zombie.
inline bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.empty()) return false;
  // The stat line looks like "42 (name) S 1 ...". The name may itself hold blanks and parentheses,
  // so the last ')' is the one that ends it, and the state letter stands two places further on.
  auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

// Live processes whose process group is `pgid`.
inline std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that aren't plain numbers: "self" gives no digits, and "12x" would leave a
    // rest.
    if (end == e->d_name || *end != '\0') continue;
    std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    auto close = stat.rfind(')');
    // A process can end between the listing and the read; its text is then empty and it is
    // skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

inline bool thread_named(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(e.path() / "comm");
    // The kernel ends the name with a newline and cuts it to 15 characters, so a longer name never
    // matches.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

// A loopback server that answers each connection with what `respond` makes of the request bytes;
// std::nullopt means "say nothing and hold the connection until the client goes".
class ScriptedServer {
 public:
  using Respond = std::function<std::optional<std::string>(const std::string& request)>;
  explicit ScriptedServer(Respond respond, bool close_after = true) : respond_(std::move(respond)), close_after_(close_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at 0, so the kernel picks a free one, and getsockname reads it back for
    // port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    // The descriptor is closed only after the join; loop() might otherwise poll a number already
    // given to another socket. While idle it looks at stop_ about every 20 ms.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  // If the header end is found at 150 and the headers say "Content-Length: 2", the request is
  // complete at 150 + 4 + 2 = 156 bytes; the 16 skips the header's name and blank. A match beyond
  // the blank line belongs to the body and is ignored.
  static bool complete(const std::string& r) {
    auto end = r.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto cl = r.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return true;
    return r.size() >= end + 4 + std::stoul(r.substr(cl + 16));
  }
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (!complete(req)) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        // Recorded before the answer is sent, so a client that has its answer will find its
        // request in requests().
        requests_.push_back(req);
      }
      std::optional<std::string> answer = respond_(req);
      if (answer) {
        std::size_t off = 0;
        while (off < answer->size()) {
          // send may take only part of a large answer, hence the loop. MSG_NOSIGNAL turns a client
          // that left early into an error instead of a SIGPIPE that would end the test program.
          ssize_t n = ::send(c, answer->data() + off, answer->size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }
      if (!answer || !close_after_) {
        // Hold until the client hangs up.
        while (!stop_) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
        }
      }
      ::close(c);
    }
  }
  Respond respond_;
  bool close_after_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Carries no Content-Length, so the end of the body is marked only by the connection closing.
inline std::string http_answer(int status, const std::string& body, const std::string& eol = "\r\n") {
  return "HTTP/1.1 " + std::to_string(status) + " X" + eol + "Content-Type: application/json" + eol +
         "Connection: close" + eol + eol + body;
}

}  // namespace sidecar_test
