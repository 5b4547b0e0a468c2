#include "quor/updates/text_forms.hpp"

#include <cstdio>
#include <vector>

#include "quor/text.hpp"

namespace quor::updates {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Characters the quoted form escapes besides the C0/C1 controls: invisible format characters and
// separators that would make a shown value ambiguous.
bool unprintable(char32_t c) {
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
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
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
      i += k;
      continue;
    }
    out.append(s.substr(i, need + 1));
    i += need + 1;
  }
  return out;
}

std::string quoted_form(std::string_view value) {
  std::u32string cps;
  text::decode_utf8(lossy_utf8(value), cps);
  std::u32string plain;
  std::string out = "\"";
  auto flush = [&] {
    out += text::encode_utf8(plain);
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
  return out;
}

std::string tail_chars(std::string_view text, std::size_t limit) {
  std::size_t count = text::code_points(text);
  if (count <= limit) return std::string(text);
  std::size_t skip = count - limit;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (skip == 0) break;
      --skip;
    }
  }
  return std::string(text.substr(i));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quor::updates
