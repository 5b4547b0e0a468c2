#pragma once
// The provider origins the user allowed the page to reach, kept in the application data folder so the
// question is asked once per provider, not once per run. The host owns the file; the page only asks
// (through the HTTP plug-in's consent) and, when a provider is removed, has its origin forgotten.

#include <string>
#include <vector>

#include "shell/plugins.hpp"

namespace quor::lib {

inline constexpr const char* ALLOWED_ORIGINS_FILE = "allowed-origins.json";
// The page emits this with {"url": the removed provider's address} when no other provider uses its origin.
inline constexpr const char* PROVIDER_REMOVED_EVENT = "quor://provider-removed";
inline constexpr std::size_t MAX_ALLOWED_ORIGINS_BYTES = 64 * 1024;

// {"origins":[…]}, compact.
std::string allowed_origins_text(const std::vector<std::string>& origins);
// The origins of a file's text that are canonical origins the consent could have allowed (https, or http to
// this machine); anything else in it is dropped. Nothing for a text that is not such a record.
std::vector<std::string> read_allowed_origins(const std::string& text);

// Load and save over the file in `app`'s data folder; failures are written to standard error and leave the
// origins as they are in memory.
shell::plugins::RememberedOrigins remembered_provider_origins();

}  // namespace quor::lib
