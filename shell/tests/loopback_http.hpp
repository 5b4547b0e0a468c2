/*
 * Listens on a port the kernel picks, parses each request far enough for a test to inspect,
 * records it, and passes it to the test's handler with a Connection for the answer. An acceptor
 * thread polls the listening socket and starts a worker per connection; the worker reads head and
 * body, runs the handler, then closes the socket. The threads share stop_, which ends the accept
 * loop and cuts pauses short, and mu_, which guards the open descriptors and the recorded
 * requests. Shutdown has a fixed order: acceptor, then sockets, then workers.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the HTTP plug-in's tests: one thread per connection, one
// request per connection, answers written raw by the test's handler.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace loopback {

struct Request {
  std::string method;
  std::string target;
  // In arrival order, repeats included, with names spelled as the client sent them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (names compared without case), or "" when absent.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      // The length test comes first because this form of std::equal reads n.size() characters from
      // `name` without checking its end.
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return "";
  }
  // Tells a missing header from one sent with an empty value; header() returns "" for both.
  bool has_header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return true;
      }
    }
    return false;
  }
};

// Borrows the descriptor from serve(), which closes it once the handler returns, so a handler must
// not keep the reference.
class Connection {
 public:
  Connection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  // False once the peer has gone.
  bool write(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Sleeps in small steps; returns early when the server stops.
  void pause(std::chrono::milliseconds total) {
    auto end = std::chrono::steady_clock::now() + total;
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  int fd_;
  const std::atomic<bool>& stop_;
};

using Handler = std::function<void(const Request&, Connection&)>;

class Server {
 public:
  explicit Server(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the listening socket and the port are already set.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    stop_ = true;
    // Once the acceptor has ended, no further worker or descriptor can be added behind the steps
    // below.
    acceptor_.join();
    {
      // The shutdown wakes workers blocked in recv. The lock must be released before the joins,
      // since each worker takes it in finish().
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long a stop goes unnoticed while no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      // Listed before its worker starts, so finish() finds the descriptor there to remove.
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return finish(fd);
      data.append(buf, static_cast<std::size_t>(n));
    }
    Request r;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and last space: "GET /a HTTP/1.1" gives sp1 = 3 and sp2 =
    // 6, so two characters from index 4, "/a".
    std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = e + 2;
    }
    std::size_t want = r.has_header("content-length") ? std::stoul(r.header("content-length")) : 0;
    // Part of the body may have arrived along with the head; only the shortfall is read below.
    r.body = data.substr(head_end + 4);
    while (r.body.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, so a test that has its answer also finds the request in
      // requests().
      requests_.push_back(r);
    }
    Connection c(fd, stop_);
    handler_(r, c);
    finish(fd);
  }

  void finish(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // Closing and unlisting under one lock keeps the destructor from shutting down a descriptor
    // number that has been reused.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

// A complete answer with a length.
inline std::string response(int status, const std::string& reason, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

}  // namespace loopback
