#pragma once
// Who is on the other end of a loopback TCP connection: the kernel's socket tables name the owner of every
// socket, so the peer's user can be told without trusting anything it sends.

#include <sys/types.h>

#include <optional>
#include <string>

namespace quord {

// The user owning the client socket of the accepted connection `fd`, found in /proc/net/tcp and tcp6 as the
// row whose local end is our peer and whose remote end is us; nullopt when no such row can be found.
std::optional<uid_t> loopback_peer_uid(int fd);

// The same search in the text of tables (for a test of the table reading); `peer` and `self` are written as the
// tables write them ("0100007F:1F90").
std::optional<uid_t> uid_in_tcp_table(const std::string& table, const std::string& peer, const std::string& self);

}  // namespace quord
