#pragma once
// JSON reading that notices repeated member names. The plain parser silently keeps the last one;
// callers whose records refuse duplicates need to know.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::ordered_json;

struct ParsedJson {
  bool ok = false;
  Json value;
  std::string error;                    // the reader's message when !ok
  std::vector<std::string> duplicates;  // JSON pointers of each repeated member ("/request/run_id")
};

ParsedJson parse_json(std::string_view text);

}  // namespace shell
