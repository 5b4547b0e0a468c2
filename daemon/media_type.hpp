#pragma once
// Media types as servers and browsers send them ("text/html; charset=UTF-8"), and which of them are text.

#include <string>
#include <string_view>

namespace quord {

struct MediaType {
  std::string mime;     // lower case, without parameters
  std::string charset;  // lower case; empty when not given
};

MediaType media_type(std::string_view value);

bool is_html_media(const std::string& mime);
// Types whose bytes are text to read: text/*, JSON, XML, scripts, YAML, TOML and the like.
bool is_text_media(const std::string& mime);

// Bytes that are text: valid UTF-8 without NUL.
bool looks_like_utf8_text(std::string_view bytes);

// Text in `charset` as UTF-8; `lossy` tells that bytes could not be read and became U+FFFD.
std::string text_as_utf8(std::string_view bytes, const std::string& charset, bool& lossy);

}  // namespace quord
