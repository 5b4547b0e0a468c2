/*
 * Wraps PCRE2 for searching and replacing, and translates file globs into regular expressions.
 * glob_to_regex only builds pattern text through the recursive convert; Regex::compile turns such
 * text, or a plain literal, into a compiled pattern. Searches and replacements then share that
 * pattern and its match context, which limits backtracking.
 */
#include "pattern.hpp"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <vector>

namespace quord {

// Owns both PCRE2 objects and is held through a shared pointer, so they are freed with the last
// holder. Both free functions accept null.
struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

namespace {

// Enough for any sane search; catastrophic backtracking ends here as "no match".
constexpr uint32_t MATCH_LIMIT = 1'000'000;

std::string escape_char(char c) {
  static const std::string_view specials = "\\^$.|?*+()[]{}/";
  if (specials.find(c) != std::string_view::npos) return std::string("\\") + c;
  return std::string(1, c);
}

// Lets PCRE2 itself judge a translated class; a reversed range such as [z-a] is refused.
bool class_compiles(const std::string& cls) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(cls.data()), cls.size(), PCRE2_UTF, &err, &off, nullptr);
  if (code == nullptr) return false;
  pcre2_code_free(code);
  return true;
}

// Index of the "}" closing the "{" at `open`, or npos.
std::size_t closing_brace(std::string_view g, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < g.size(); ++i) {
    if (g[i] == '\\') {
      ++i;
    } else if (g[i] == '{') {
      ++depth;
    } else if (g[i] == '}' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Splits at commas outside nested braces: "a,{b,c}" gives "a" and "{b,c}". Empty input gives one
// empty branch. The pieces are views into `inner`.
std::vector<std::string_view> outer_branches(std::string_view inner) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '\\') {
      ++i;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(inner.substr(start));
  return out;
}

std::string convert(std::string_view g) {
  std::string out;
  for (std::size_t i = 0; i < g.size(); ++i) {
    char c = g[i];
    if (c == '*') {
      std::size_t run = 1;
      while (i + run < g.size() && g[i + run] == '*') ++run;
      i += run - 1;
      if (run >= 2 && i + 1 < g.size() && g[i + 1] == '/') {
        out += "(?:.*/)?";
        ++i;
      } else {
        out += run >= 2 ? ".*" : "[^/]*";
      }
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '[') {
      std::size_t j = i + 1;
      bool negate = j < g.size() && (g[j] == '!' || g[j] == '^');
      if (negate) ++j;
      std::string body;
      // A "]" right after the opening is a member, not the end: []a] matches "]" or "a".
      if (j < g.size() && g[j] == ']') {
        body += "\\]";
        ++j;
      }
      bool closed = false;
      for (; j < g.size(); ++j) {
        if (g[j] == '\\' && j + 1 < g.size()) {
          body += escape_char(g[++j]);
        } else if (g[j] == ']') {
          closed = true;
          break;
        } else if (g[j] == '[' || g[j] == '\\') {
          body += std::string("\\") + g[j];
        } else {
          body += g[j];
        }
      }
      // A negated class also excludes the slash, so [!a] cannot match across a directory boundary.
      std::string cls = std::string(negate ? "[^/" : "[") + body + "]";
      // An unclosed or refused class yields just a literal "[". Since i stays put, the characters
      // after it are read again as ordinary glob text.
      if (closed && class_compiles(cls)) {
        out += cls;
        i = j;
      } else {
        out += "\\[";
      }
    } else if (c == '{') {
      std::size_t close = closing_brace(g, i);
      if (close == std::string_view::npos) {
        out += "\\{";
        continue;
      }
      out += "(?:";
      bool first = true;
      for (std::string_view branch : outer_branches(g.substr(i + 1, close - i - 1))) {
        out += (first ? "" : "|") + convert(branch);
        first = false;
      }
      out += ")";
      i = close;
    } else if (c == '\\' && i + 1 < g.size()) {
      out += escape_char(g[++i]);
    } else {
      out += escape_char(c);
    }
  }
  return out;
}

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern, bool caseless, bool literal) {
  // PCRE2 refuses Unicode properties together with a literal; case folding stays Unicode-aware in both.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (literal ? PCRE2_LITERAL : PCRE2_UCP);
  if (caseless) options |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &off, nullptr);
  if (code == nullptr) return std::nullopt;
  Regex r;
  r.code_ = std::make_shared<Code>();
  r.code_->code = code;
  r.code_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(r.code_->context, MATCH_LIMIT);
  return r;
}

// Match data is created per call, so the shared pattern holds no results. Negative codes include
// errors and the reached match limit as well as no match, and all give false.
bool Regex::search(std::string_view subject) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md,
                       code_->context);
  pcre2_match_data_free(md);
  return rc >= 0;
}

// The first try has room for the subject plus 256 bytes. If that is too small,
// PCRE2_SUBSTITUTE_OVERFLOW_LENGTH makes PCRE2 report the size needed, and the second try uses it.
// Without a match the subject comes back unchanged; other errors, such as a malformed replacement,
// give nullopt.
std::optional<std::string> Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out(subject.size() + 256, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, code_->context,
                              reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      // On success the length leaves out the closing zero, so this cuts off the spare room
      // exactly.
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
    out.assign(length, '\0');  // the length it needs, its closing zero included
  }
  return std::nullopt;
}

// The anchors make the glob cover the whole path. Unlike $, \z does not match before a final
// newline.
std::string glob_to_regex(std::string_view glob) { return "\\A(?:" + convert(glob) + ")\\z"; }

}  // namespace quord
