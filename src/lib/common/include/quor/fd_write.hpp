#pragma once
// The one "write every byte" loop of the host and the daemon, for files, pipes and logs.

#include <string_view>

namespace quor {

// Writes all of `bytes` to `fd`, again after a signal. False when it stops short, with errno telling why
// (EIO when the system wrote nothing without an error).
bool write_all(int fd, std::string_view bytes);

}  // namespace quor
