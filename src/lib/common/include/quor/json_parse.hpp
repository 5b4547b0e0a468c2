#pragma once
// JSON reading for command arguments: repeated member names are reported, not hidden.

#include <string>
#include <string_view>
#include <vector>

#include "quor/command_error.hpp"
#include "shell/json_parse.hpp"

namespace quor {

using shell::ParsedJson;
using shell::parse_json;

// The repeated member names directly inside the object at `pointer` ("" is the root), in input order.
std::vector<std::string> duplicates_at(const std::vector<std::string>& duplicates, std::string_view pointer);

// The JSON reader's words for a value's type ("a string", "a number", "null", …).
std::string json_type_phrase(const Json& v);

}  // namespace quor
