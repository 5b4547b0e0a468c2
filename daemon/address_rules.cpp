/*
 * Sorts an IPv4 or IPv6 address into one kind and decides whether a policy permits that kind.
 * Socket addresses and text literals both end in kind_v4 or kind_v6, so an address gets the same
 * kind by either route. Those two test ranges in order and the first match wins; an address that
 * matches no range is public. No state is kept between calls.
 */
#include "address_rules.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace quord {
namespace {

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

AddressKind kind_v4(std::uint32_t a) {
  if (in_v4(a, v4(0, 0, 0, 0), 8)) return AddressKind::Unspecified;
  if (in_v4(a, v4(127, 0, 0, 0), 8)) return AddressKind::Loopback;
  if (in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) || in_v4(a, v4(192, 168, 0, 0), 16) ||
      in_v4(a, v4(100, 64, 0, 0), 10)) {
    return AddressKind::Private;
  }
  if (in_v4(a, v4(169, 254, 0, 0), 16)) return AddressKind::LinkLocal;
  // Must come before the 240/4 test below, which also covers 255.255.255.255.
  if (a == v4(255, 255, 255, 255) || in_v4(a, v4(224, 0, 0, 0), 4)) return AddressKind::Multicast;
  if (in_v4(a, v4(192, 0, 0, 0), 24) || in_v4(a, v4(192, 0, 2, 0), 24) || in_v4(a, v4(198, 18, 0, 0), 15) ||
      in_v4(a, v4(198, 51, 100, 0), 24) || in_v4(a, v4(203, 0, 113, 0), 24) || in_v4(a, v4(240, 0, 0, 0), 4)) {
    return AddressKind::Reserved;
  }
  return AddressKind::Public;
}

AddressKind kind_v6(const unsigned char* b) {
  static const unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) return AddressKind::Unspecified;
  if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return AddressKind::Loopback;
  if ((b[0] & 0xfe) == 0xfc) return AddressKind::Private;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::LinkLocal;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressKind::Private;  // the old site-local range
  if (b[0] == 0xff) return AddressKind::Multicast;
  // IPv4 carried inside IPv6 could reach any IPv4 address, this machine's among them.
  bool mapped = std::memcmp(b, zero, 10) == 0 && b[10] == 0xff && b[11] == 0xff;
  // Twelve leading zero bytes also fit :: and ::1, so those two have to be answered above or they
  // would come out as Reserved.
  bool compatible = std::memcmp(b, zero, 12) == 0;
  bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b;
  bool six_to_four = b[0] == 0x20 && b[1] == 0x02;
  bool teredo_or_doc = b[0] == 0x20 && b[1] == 0x01 && ((b[2] == 0 && b[3] == 0) || (b[2] == 0x0d && b[3] == 0xb8));
  if (mapped || compatible || nat64 || six_to_four || teredo_or_doc) return AddressKind::Reserved;
  return AddressKind::Public;
}

}  // namespace

AddressKind address_kind(const sockaddr* sa) {
  if (sa == nullptr) return AddressKind::Reserved;
  if (sa->sa_family == AF_INET) {
    // The socket address holds network byte order; v4() builds its ranges in host order.
    return kind_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) return kind_v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  return AddressKind::Reserved;
}

std::optional<AddressKind> address_kind_of(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(ip);
  // Accepts the bracketed form used in URLs, so "[::1]" is read as "::1".
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return kind_v4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return kind_v6(a6.s6_addr);
  return std::nullopt;
}

std::string address_text(const sockaddr* sa) {
  // Zeroed so that a null pointer or another address family gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa != nullptr && sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa != nullptr && sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

bool address_allowed(AddressKind kind, AddressPolicy policy) {
  switch (kind) {
    case AddressKind::Public: return true;
    case AddressKind::Loopback: return policy != AddressPolicy::PublicOnly;
    case AddressKind::Private:
    // PublicOrLoopback is not enough here: it adds this machine, not its network.
    case AddressKind::LinkLocal: return policy == AddressPolicy::OwnerChosen;
    case AddressKind::Unspecified:
    case AddressKind::Multicast:
    case AddressKind::Reserved: return false;
  }
  return false;
}

}  // namespace quord
