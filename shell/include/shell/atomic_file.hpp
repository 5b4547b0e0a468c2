#pragma once
// A whole file written in one step: a private temporary file (mode 0600) beside the target, flushed to
// disk, then renamed over it. A failure leaves the target as it was and no temporary file behind.

#include <filesystem>
#include <string>

#include "shell/result.hpp"

namespace shell {

Status write_file_atomically(const std::filesystem::path& target, const std::string& text);

}  // namespace shell
