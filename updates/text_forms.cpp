#include "quor/updates/text_forms.hpp"

#include <cstdio>
#include <vector>

#include "quor/text.hpp"

namespace quor::updates {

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
