#pragma once
// How update texts show values: the quoted form of a caller's input, lossy UTF-8, and output tails.

#include <cstddef>
#include <string>
#include <string_view>

namespace quor::updates {

// UTF-8 with every malformed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);

// The value in double quotes with backslash escapes: \" \\ \n \r \t \0, and \u{hex} for every other
// control or unprintable character. Invalid UTF-8 is shown with U+FFFD.
std::string quoted_form(std::string_view value);

// The last `limit` code points of valid UTF-8 text; a character is never split.
std::string tail_chars(std::string_view text, std::size_t limit);

std::string ascii_lower(std::string_view s);

}  // namespace quor::updates
