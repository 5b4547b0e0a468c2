#pragma once
// Secrets a user may paste into a text the daemon keeps (problem reports): private key blocks, bearer
// tokens, authorization lines, well-known token prefixes, values of secret-named fields and long opaque
// runs, each replaced by a marker before anything is written.

#include <optional>
#include <string>
#include <string_view>

namespace quord {

inline constexpr std::string_view SECRET_MARKER = "[секрет скрыт]";
inline constexpr std::string_view KEY_MARKER = "[ключ скрыт]";

// `text` (valid UTF-8) without its secrets; nullopt when it could not be checked (a match ran too long).
std::optional<std::string> remove_secrets(std::string_view text);

}  // namespace quord
