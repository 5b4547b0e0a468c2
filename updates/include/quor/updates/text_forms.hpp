#pragma once
// How update texts show values: the quoted form of a caller's input, lossy UTF-8, and output tails.

#include <cstddef>
#include <string>
#include <string_view>

#include "quor/text.hpp"

namespace quor::updates {

using text::lossy_utf8;
using text::quoted_form;

// The last `limit` code points of valid UTF-8 text; a character is never split.
std::string tail_chars(std::string_view text, std::size_t limit);

std::string ascii_lower(std::string_view s);

}  // namespace quor::updates
