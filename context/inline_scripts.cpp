/*
 * Finds the inline scripts of a page and turns a script's text into the hash source a content
 * security policy lists. inline_scripts walks the page with one index that only moves forward: it
 * jumps over comments, reads start tags with read_start_tag and leaps over script and raw-text
 * bodies with find_end_tag, so markup inside those is not taken for a tag. script_hash must get
 * the body unchanged, since one differing byte gives another hash.
 */
#include "quor/context/inline_scripts.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace quor::context {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  // Testing `at` first keeps the subtraction from wrapping below zero. `word` has to be lower
  // case, as only the text is folded.
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(s[at + i]) != word[i]) return false;
  }
  return true;
}

// Where the end tag "</name" (followed by a space, "/" or ">") begins at or after `from`; npos if none.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 1)) {
    std::size_t after = i + 2 + name.size();
    // The character after the name decides: "</script >" matches, "</scripts>" does not. A name
    // that ends the input also counts, and testing that first keeps html[after] in range.
    if (starts_with_ci(html, i + 2, name) && (after == html.size() || is_space(html[after]) ||
                                              html[after] == '/' || html[after] == '>')) {
      return i;
    }
  }
  return std::string_view::npos;
}

struct StartTag {
  std::string name;  // lower case
  bool has_src = false;
  std::size_t end = 0;  // just past '>'
};

// Reads a start tag at `at` ('<' followed by a letter); nothing when the input ends inside it.
std::optional<StartTag> read_start_tag(std::string_view html, std::size_t at) {
  StartTag tag;
  std::size_t i = at + 1;
  while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>') tag.name += lower(html[i++]);
  while (i < html.size()) {
    char c = html[i];
    if (c == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (is_space(c) || c == '/') {
      ++i;
      continue;
    }
    std::string attr;
    // An attribute name may begin with '='; it runs to a space, '/', '>' or the next '='.
    attr += lower(html[i++]);
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') {
      attr += lower(html[i++]);
    }
    if (attr == "src") tag.has_src = true;
    // j looks ahead for '=' while i stays put. In "async src=x" the next word is no '=', so async
    // has no value and src is read as an attribute of its own.
    std::size_t j = i;
    while (j < html.size() && is_space(html[j])) ++j;
    if (j < html.size() && html[j] == '=') {
      i = j + 1;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        // A quoted value runs to the same quote character, so a '>' inside it does not end the
        // tag.
        std::size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        i = close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 7> kRawText = {"style", "textarea", "title", "xmp", "iframe", "noembed",
                                                       "noframes"};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      std::size_t close = html.find("-->", i + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    if (i + 1 >= html.size() || !is_letter(html[i + 1])) {
      ++i;
      continue;
    }
    auto tag = read_start_tag(html, i);
    if (!tag) break;
    i = tag->end;
    if (tag->name == "script") {
      std::size_t close = find_end_tag(html, i, "script");
      // Without an end tag the script runs to the end of the input; it is still collected, and the
      // scan stops.
      std::string_view body = html.substr(i, close == std::string_view::npos ? std::string_view::npos : close - i);
      if (!tag->has_src) scripts.emplace_back(body);
      if (close == std::string_view::npos) break;
      i = close + 2;
      continue;
    }
    for (std::string_view raw : kRawText) {
      if (tag->name == raw) {
        std::size_t close = find_end_tag(html, i, raw);
        i = close == std::string_view::npos ? html.size() : close + 2;
        break;
      }
    }
  }
  return scripts;
}

std::string script_hash(std::string_view script) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
  // Base64 turns the 32 digest bytes into 4 * 11 = 44 characters; the extra byte holds the
  // terminating NUL that EVP_EncodeBlock writes but leaves out of n.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) + "'";
}

}  // namespace quor::context
