#pragma once
// Which network addresses the web tools may connect to. The check runs on the address a name resolved to,
// at the moment of connecting, so a public name that resolves to this machine or the local network is
// refused too.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace quord {

enum class AddressKind {
  Public,
  Loopback,     // 127.0.0.0/8, ::1
  Private,      // 10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7
  LinkLocal,    // 169.254/16, fe80::/10
  Unspecified,  // 0.0.0.0/8, ::
  Multicast,    // 224/4, ff00::/8, the broadcast address
  Reserved,     // documentation, benchmarking, 240/4, IPv4 inside IPv6 (mapped, compatible, NAT64, 6to4, Teredo)
};

AddressKind address_kind(const sockaddr* sa);
// The kind of an IP literal ("10.0.0.1", "::1"); nullopt for anything that is not one.
std::optional<AddressKind> address_kind_of(std::string_view ip);

// The address as text ("10.0.0.1", "::1").
std::string address_text(const sockaddr* sa);

// Who chose the address decides what it may be: the agent's page addresses must be public (the daemon's
// own tests may add loopback); an address the owner typed (a SearXNG server) may also be on this machine
// or the local network.
enum class AddressPolicy { PublicOnly, PublicOrLoopback, OwnerChosen };

bool address_allowed(AddressKind kind, AddressPolicy policy);

}  // namespace quord
