#pragma once
// Environment and process facts the daemon start reads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quor::sidecar {

// The variable's value with Unicode white space trimmed; nothing when unset, not UTF-8 or blank.
std::optional<std::string> env_var(const char* name);

// "1", "on", "yes" or "true" after trimming and lowering ASCII letters.
bool env_flag_enabled(std::string_view value);

// The working folder, or "." when it cannot be read.
std::filesystem::path current_dir_or_dot();

// The folder of the running executable, or "." when its path is unknown or has no parent.
std::filesystem::path executable_dir_or_dot();

}  // namespace quor::sidecar
