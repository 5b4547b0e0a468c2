#pragma once
// Small path and error-text helpers shared by the stores. Paths stay byte strings so that what is
// shown in messages is exactly what the system was given.

#include <optional>
#include <string>
#include <string_view>

namespace quor::session_store {

// The operating system's text for an errno value.
std::string os_error_text(int err);

// base + "/" + name, without doubling a trailing slash.
std::string join_path(std::string_view base, std::string_view name);

// The folder part of a path ("/a/b" → "/a", "/a" → "/", "b" → nothing); trailing slashes are ignored.
std::optional<std::string> parent_path(std::string_view path);

// The last component ("" when there is none, as for "/" or "..").
std::string file_name(std::string_view path);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The text between double quotes with backslash escapes for quotes, backslashes and control characters.
std::string quote_text(std::string_view text);

}  // namespace quor::session_store
