#pragma once
// JSON reading that notices repeated member names. The plain parser silently keeps the last one;
// callers whose records refuse duplicates need to know.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::ordered_json;

// No message or record of this application nests anywhere near this deep; deeper values would only
// exhaust a thread's stack in the recursive copies and dumps that follow.
inline constexpr std::size_t kMaxJsonDepth = 256;

struct ParsedJson {
  bool ok = false;
  Json value;
  std::string error;                    // the reader's message when !ok
  std::vector<std::string> duplicates;  // JSON pointers of each repeated member ("/request/run_id")
  // The pointer of the first container deeper than the limit; it is read through and kept as null.
  std::optional<std::string> too_deep;
};

ParsedJson parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace shell
