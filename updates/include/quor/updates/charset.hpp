#pragma once
// Response bodies as text, by the encoding labels and decoders of the web's Encoding Standard.

#include <optional>
#include <string>
#include <string_view>

namespace quor::updates {

// The canonical encoding name for a label ("latin1" → "windows-1252"), or nothing.
std::optional<std::string> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value, unquoted.
std::optional<std::string> content_type_charset(std::string_view content_type);

// Decodes a body: a byte-order mark wins, else the header's charset when it is a known label, else
// UTF-8. Malformed input becomes U+FFFD. Answers UTF-8.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace quor::updates
