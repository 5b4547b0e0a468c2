/*
 * Converts between UTF-8 and code points and builds the shortened, escaped forms in which messages
 * show values. decode_utf8 is strict and rejects malformed input, while lossy_utf8 repairs it.
 * value_head joins the two: it repairs a bounded prefix, decodes it and keeps the first code
 * points. quoted_form and shown_head both start from that head, so neither handles a huge value in
 * full.
 */
#include "quor/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quor::text {

bool decode_utf8(std::string_view s, std::u32string& out) {
  // On failure `out` keeps the code points decoded before the malformed byte, so callers must heed
  // the result.
  out.clear();
  // Each code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    std::size_t len = 0;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
      return false;
    }
    // Checked before the loop below, which would otherwise read past the end of a truncated
    // sequence.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 AF decodes to 0x2F, below the two-byte minimum 0x80, and ED A0 80 decodes to
    // the surrogate 0xD800.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

bool is_valid_utf8(std::string_view s) {
  std::u32string tmp;
  return decode_utf8(s, tmp);
}

// Does no validation: a surrogate or a value past U+10FFFF would be written as malformed UTF-8, so
// the input must hold real code points, as decode_utf8 delivers them.
std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::u32string cps;
  // Malformed input comes back untrimmed rather than damaged.
  if (!decode_utf8(s, cps)) return std::string(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_unicode_space(cps[b])) ++b;
  while (e > b && is_unicode_space(cps[e - 1])) --e;
  return encode_utf8(std::u32string_view(cps).substr(b, e - b));
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Counts the bytes that are not continuation bytes (10xxxxxx), one per code point in valid
    // UTF-8.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string cut_with_ellipsis(std::string_view s, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut waits until a code point beyond the limit starts, so text of exactly `limit` gets
      // no ellipsis. For "привет" and 3, this happens at byte 6, which keeps "при" whole.
      if (seen == limit) return std::string(s.substr(0, i)) + "…";
      ++seen;
    }
  }
  return std::string(s);
}

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Characters the quoted form escapes besides the C0/C1 controls: invisible format characters and
// separators that would make a shown value ambiguous.
bool unprintable(char32_t c) {
  // Covers the C0 controls, DEL and the C1 controls.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x61C || c == 0x180E) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) return true;
  return false;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Range of the second byte; some lead bytes narrow it, which rejects bad sequences before
    // their later bytes are read.
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // E0 followed by less than A0 would be an overlong form.
      if (b == 0xE0) lower = 0xA0;
      // ED followed by more than 9F would be a surrogate.
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      // F0 followed by less than 90 would be overlong.
      if (b == 0xF0) lower = 0x90;
      // F4 followed by more than 8F would pass U+10FFFF.
      if (b == 0xF4) upper = 0x8F;
    } else {
      // C0, C1, F5 to FF and lone continuation bytes can begin no valid sequence, so each is
      // replaced by itself.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) break;
      auto c = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = k == 1 ? lower : 0x80, hi = k == 1 ? upper : 0xBF;
      if (c < lo || c > hi) break;
    }
    if (k <= need) {
      // The lead byte and the continuation bytes that fitted form one maximal invalid subpart.
      out += kReplacement;
      // The byte that did not fit is not skipped but read again as a new start: E2 28 gives U+FFFD
      // and then "(", while E2 82 at the end gives a single U+FFFD.
      i += k;
      continue;
    }
    out.append(s.substr(i, need + 1));
    i += need + 1;
  }
  return out;
}

std::string quoted_form(std::string_view value) {
  bool cut = false;
  std::u32string cps;
  // The result can be ignored because value_head returns valid UTF-8.
  decode_utf8(value_head(value, cut), cps);
  std::u32string plain;
  std::string out = "\"";
  // Ordinary characters gather in `plain`; they must be written out before each escape, and once
  // after the loop, to keep the order.
  auto flush = [&] {
    out += encode_utf8(plain);
    plain.clear();
  };
  for (char32_t c : cps) {
    const char* esc = nullptr;
    switch (c) {
      case U'"': esc = "\\\""; break;
      case U'\\': esc = "\\\\"; break;
      case U'\n': esc = "\\n"; break;
      case U'\r': esc = "\\r"; break;
      case U'\t': esc = "\\t"; break;
      case U'\0': esc = "\\0"; break;
      default: break;
    }
    if (esc != nullptr) {
      flush();
      out += esc;
    } else if (unprintable(c)) {
      flush();
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      plain.push_back(c);
    }
  }
  flush();
  out += "\"";
  if (cut) out += "…";
  return out;
}

std::string value_head(std::string_view value, bool& cut) {
  // No more than this many bytes can hold the head's code points, so a huge value is never copied whole.
  constexpr std::size_t kHeadBytes = kShownHeadCodePoints * 4;
  std::u32string cps;
  // The byte cut may split a character, but only after at least 512 complete ones, so the U+FFFD
  // it leaves is dropped by the resize below.
  decode_utf8(lossy_utf8(value.substr(0, kHeadBytes)), cps);
  // No code point or replaced subpart spans more than four bytes, so a value longer than
  // kHeadBytes surely has more than the head shows.
  cut = value.size() > kHeadBytes || cps.size() > kShownHeadCodePoints;
  if (cps.size() > kShownHeadCodePoints) cps.resize(kShownHeadCodePoints);
  return encode_utf8(cps);
}

std::string shown_head(std::string_view value) {
  bool cut = false;
  std::string head = value_head(value, cut);
  return cut ? head + "…" : head;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(err) + ")";
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace quor::text
