#pragma once
// Small path and error-text helpers shared by the stores. Paths stay byte strings so that what is
// shown in messages is exactly what the system was given.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quor::session_store
