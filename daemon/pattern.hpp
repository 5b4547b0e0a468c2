#pragma once
// Regular expressions of the search tools (PCRE2, so a pathological pattern hits a match limit instead of
// the stack) and the glob syntax the tools accept, turned into such an expression.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quord {

class Regex {
 public:
  // nullopt when the pattern does not compile; `literal` matches the text as it is.
  static std::optional<Regex> compile(std::string_view pattern, bool caseless, bool literal = false);
  // Anywhere in `subject`; a match that runs past the match limit counts as none.
  bool search(std::string_view subject) const;
  // Every match replaced by `replacement` ("$1" names a group); nullopt when a match runs past the limit.
  std::optional<std::string> replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Code;
  std::shared_ptr<Code> code_;
};

// The glob as an expression anchored at both ends: "**/" any number of whole folders, "*" within one
// segment, "?" one character but "/", "[...]" a class ("!" or "^" negates and never matches "/"), "{a,b}"
// alternatives (nested allowed); an unclosed "[" or "{" is literal, as is every other character.
std::string glob_to_regex(std::string_view glob);

}  // namespace quord
