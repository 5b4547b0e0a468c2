#pragma once
// Small path, error-text and bounded-read helpers shared by the stores. Paths stay byte strings so that
// what is shown in messages is exactly what the system was given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quor/command_error.hpp"
#include "quor/text.hpp"

namespace quor::session_store {

using text::os_error_text;

// base + "/" + name, without doubling a trailing slash.
std::string join_path(std::string_view base, std::string_view name);

// The folder part of a path ("/a/b" → "/a", "/a" → "/", "b" → nothing); trailing slashes are ignored.
std::optional<std::string> parent_path(std::string_view path);

// The last component ("" when there is none, as for "/" or "..").
std::string file_name(std::string_view path);

inline std::string utf8_lossy(std::string_view bytes) { return text::lossy_utf8(bytes); }
inline std::string quote_text(std::string_view value) { return text::quoted_form(value); }

// A regular file's bytes, at most `limit`; `too_large` set (with the size) when it holds more.
struct SmallRead {
  std::string bytes;
  std::optional<std::uint64_t> too_large;
};

// Opens `path` (never waiting on a FIFO, never taking a terminal) and reads it as read_limited_fd does.
Outcome<SmallRead> read_limited(const std::string& path, std::uint64_t limit);
// Reads from `fd`, which must be a regular file, and closes it; `path` names it in messages.
Outcome<SmallRead> read_limited_fd(int fd, const std::string& path, std::uint64_t limit);

}  // namespace quor::session_store
