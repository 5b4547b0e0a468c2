/*
 * Reads a media type header into a lower-case type and charset, decides which types count as text,
 * and turns bytes in a named charset into UTF-8. The type checks compare exactly, so they expect
 * the lower-case form that media_type produces. text_as_utf8 relies on the same form when it picks
 * between plain UTF-8 handling and iconv.
 */
#include "media_type.hpp"

#include <iconv.h>

#include <cerrno>

#include "quor/text.hpp"

namespace quord {
namespace {

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return quor::text::ascii_lower(s);
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Each round takes one parameter off the front, so `Text/HTML; Charset="UTF-8"` gives mime
// text/html and charset utf-8. When charset is given twice, the last one stays.
MediaType media_type(std::string_view value) {
  MediaType t;
  std::size_t semi = value.find(';');
  t.mime = lower_trimmed(value.substr(0, semi));
  while (semi != std::string_view::npos) {
    std::string_view rest = value.substr(semi + 1);
    semi = rest.find(';');
    std::string param = lower_trimmed(rest.substr(0, semi));
    if (param.rfind("charset=", 0) == 0) {
      t.charset = param.substr(8);
      // At least two characters, because a lone quote would pass as both front and back.
      if (t.charset.size() >= 2 && t.charset.front() == '"' && t.charset.back() == '"') {
        t.charset = t.charset.substr(1, t.charset.size() - 2);
      }
    }
    value = rest;
  }
  return t;
}

bool is_html_media(const std::string& mime) { return mime == "text/html" || mime == "application/xhtml+xml"; }

bool is_text_media(const std::string& mime) {
  if (mime.rfind("text/", 0) == 0) return true;
  for (std::string_view t : {"application/json", "application/xml", "application/javascript", "application/ecmascript",
                             "application/x-javascript", "application/yaml", "application/x-yaml", "application/toml",
                             "application/x-sh", "application/x-httpd-php", "application/sql", "application/graphql",
                             "application/x-ndjson", "image/svg+xml"}) {
    if (mime == t) return true;
  }
  return ends_with(mime, "+json") || ends_with(mime, "+xml");
}

bool looks_like_utf8_text(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && quor::text::is_valid_utf8(bytes);
}

std::string text_as_utf8(std::string_view bytes, const std::string& charset, bool& lossy) {
  lossy = false;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  bool utf8 = charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii";
  if (!utf8) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    // A charset iconv does not know ends up in the UTF-8 path below.
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      std::string out;
      char* in = const_cast<char*>(bytes.data());
      std::size_t in_left = bytes.size();
      char buf[16384];
      while (in_left > 0) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, sizeof buf - o_left);
        // E2BIG only means buf is full: iconv has moved `in` along and the next round continues
        // with an empty buffer. Other errors leave `in` at the bad sequence, so one byte is
        // stepped over by hand, or the loop would never end.
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
          // An unreadable byte: one replacement character and on with the rest.
          out += "\xEF\xBF\xBD";
          lossy = true;
          ++in;
          --in_left;
        }
      }
      iconv_close(cd);
      return out;
    }
  }
  lossy = !quor::text::is_valid_utf8(bytes);
  return lossy ? quor::text::lossy_utf8(bytes) : std::string(bytes);
}

}  // namespace quord
