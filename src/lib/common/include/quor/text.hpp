#pragma once
// Text rules shared by the host: UTF-8 checks, Unicode white space, code point counts and cuts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quor::text {

bool is_valid_utf8(std::string_view s);

// Decodes the code points of valid UTF-8; false on malformed input.
bool decode_utf8(std::string_view s, std::u32string& out);
std::string encode_utf8(std::u32string_view s);

// Unicode White_Space property (what trimming means everywhere in the host).
bool is_unicode_space(char32_t c);

// Leading and trailing Unicode white space removed; the input must be valid UTF-8.
std::string trim(std::string_view s);

std::size_t code_points(std::string_view s);

// A-Z made a-z; every other byte, UTF-8 ones included, kept as it is (names, schemes, media types, tags).
std::string ascii_lower(std::string_view s);

// The first `limit` code points, followed by "…" when anything was cut.
std::string cut_with_ellipsis(std::string_view s, std::size_t limit);

// Valid UTF-8 made of any bytes: each maximal invalid subpart becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Messages show at most this much of a value the caller sent, so a huge bad value cannot make a huge error.
inline constexpr std::size_t kShownHeadCodePoints = 512;

// The value in double quotes with backslash escapes: \" \\ \n \r \t \0, and \u{hex} for other control,
// format and separator characters, so a shown value is never ambiguous. A longer value is cut to its
// first kShownHeadCodePoints code points, with "…" after the closing quote.
std::string quoted_form(std::string_view value);

// The first kShownHeadCodePoints code points of the value as valid UTF-8; `cut` tells whether more followed.
std::string value_head(std::string_view value, bool& cut);

// The value as shown plainly in a message: valid UTF-8, cut like quoted_form with "…".
std::string shown_head(std::string_view value);

// The system's text for an errno value, with "(os error N)".
std::string os_error_text(int err);

// Environment variable as text: absent or not valid UTF-8 gives nothing.
std::optional<std::string> env_text(const char* name);

}  // namespace quor::text
