#include "peer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "service.hpp"

namespace quord {
namespace {

// An address as /proc/net/tcp writes it: the 32-bit words of the address as the machine stores them, each as
// 8 upper-case hex digits, then ":" and the port as 4.
std::string table_form(const unsigned char* bytes, std::size_t n, std::uint16_t port) {
  std::string out;
  char word[9];
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    std::uint32_t w = 0;
    std::memcpy(&w, bytes + i, 4);
    std::snprintf(word, sizeof word, "%08X", w);
    out += word;
  }
  char p[6];
  std::snprintf(p, sizeof p, ":%04X", port);
  return out + p;
}

// Both forms of an endpoint: the tcp one, and the tcp6 one of an IPv4 address seen by a dual-stack socket.
std::vector<std::string> table_forms(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    std::uint16_t port = ntohs(in.sin_port);
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(mapped + 12, &in.sin_addr, 4);
    return {table_form(reinterpret_cast<const unsigned char*>(&in.sin_addr), 4, port), table_form(mapped, 16, port)};
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    return {table_form(in6.sin6_addr.s6_addr, 16, ntohs(in6.sin6_port))};
  }
  return {};
}

}  // namespace

std::optional<uid_t> uid_in_tcp_table(const std::string& table, const std::string& peer, const std::string& self) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local == peer && remote == self && uid >= 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(int fd) {
  sockaddr_storage peer{};
  sockaddr_storage self{};
  socklen_t peer_len = sizeof peer;
  socklen_t self_len = sizeof self;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) {
    return std::nullopt;
  }
  auto peers = table_forms(peer);
  auto selves = table_forms(self);
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto table = file_text(file);
    if (!table) continue;
    for (std::size_t i = 0; i < peers.size() && i < selves.size(); ++i) {
      if (auto uid = uid_in_tcp_table(*table, peers[i], selves[i])) return uid;
    }
  }
  return std::nullopt;
}

}  // namespace quord
