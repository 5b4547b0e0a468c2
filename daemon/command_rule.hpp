#pragma once
// When a permission covers a command. Only the same text does, blanks around it aside: a chain (`a && b`,
// `a; b`, a pipe, a subshell, a second line) is one command judged as a whole, so a permission for `a`
// never covers it, and nothing is matched by prefix or word by word.

#include <string>
#include <string_view>

namespace quord {

// The form a command is compared and remembered in.
std::string command_key(std::string_view command);

bool command_covered(std::string_view permitted, std::string_view command);

}  // namespace quord
