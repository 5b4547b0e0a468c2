#pragma once
// Which package kind suits this machine, and where its programs are.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/command_error.hpp"

namespace quor::updates {

// The processor family this build is for, as the update files name it.
#if defined(__x86_64__)
inline constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "aarch64";
#else
inline constexpr std::string_view kBuildArch = "unknown";
#endif

// {"family","distro","appimage","arch"} from the os-release file and the environment. Never fails.
Json host_package_family(const std::filesystem::path& os_release = "/etc/os-release");

std::optional<std::string> parse_os_release_value(std::string_view text, std::string_view key);

// The canonical path of the first regular file `name` on PATH (empty entries skipped) that lies in a
// trusted folder. Trusted: listed in `trusted_dirs` when that is given; otherwise the file and its
// folder are owned by root and writable by neither group nor others, since these programs run as root.
std::optional<std::filesystem::path> find_on_path(const std::string& name,
                                                  const std::optional<std::vector<std::filesystem::path>>& trusted_dirs);

}  // namespace quor::updates
