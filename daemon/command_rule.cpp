/*
 * Two commands match when their trimmed texts are equal; text that is not valid UTF-8, or a blank
 * permission, matches nothing, not even itself.
 */
#include "command_rule.hpp"

#include "quor/text.hpp"

namespace quord {

std::string command_key(std::string_view command) {
  return quor::text::is_valid_utf8(command) ? quor::text::trim(command) : std::string(command);
}

bool command_covered(std::string_view permitted, std::string_view command) {
  if (!quor::text::is_valid_utf8(permitted) || !quor::text::is_valid_utf8(command)) return false;
  std::string key = command_key(permitted);
  return !key.empty() && key == command_key(command);
}

}  // namespace quord
