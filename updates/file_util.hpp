#pragma once
// Small POSIX helpers the update code shares: error texts, whole writes, hashing an open file.

#include <string>
#include <string_view>

#include "quor/fd_write.hpp"

namespace quor::updates::fileutil {

std::string errno_text(int err);

// Writes everything or answers false with errno set.
using quor::write_all;

// SHA-256 of what `fd` reads from its current offset to the end, or nothing with `error` set.
bool sha256_fd(int fd, std::string& hex, std::string& error);

// A random suffix for temporary file names.
std::string random_suffix();

}  // namespace quor::updates::fileutil
