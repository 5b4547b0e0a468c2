#include "quor/session_store/json_shape.hpp"

#include <simdjson.h>

namespace quor::session_store {
namespace {

// Far beyond any transcript's shape; each level costs the parser a few bytes.
constexpr std::size_t kMaxShapeDepth = 100000;

}  // namespace

// simdjson's validating parser checks the grammar, UTF-8, escapes and what follows the value at
// gigabytes a second; one parser per thread keeps its buffers between writes.
JsonShape check_json_shape(std::string_view text) {
  thread_local simdjson::dom::parser parser(simdjson::SIMDJSON_MAXSIZE_BYTES);
  thread_local bool sized = false;
  JsonShape out;
  auto first = text.find_first_not_of(" \t\r\n");
  out.is_object = first != std::string_view::npos && text[first] == '{';
  if (!sized) {
    if (auto err = parser.allocate(simdjson::SIMDJSON_PADDING, kMaxShapeDepth); err) {
      out.error = simdjson::error_message(err);
      return out;
    }
    sized = true;
  }
  simdjson::dom::element root;  // only validated here
  auto err = parser.parse(text.data(), text.size(), /*realloc_if_needed=*/true).get(root);
  if (err) {
    out.error = simdjson::error_message(err);
    return out;
  }
  out.valid = true;
  return out;
}


ParsedJson parse_strict_json(std::string_view text) {
  JsonShape shape = check_json_shape(text);
  if (!shape.valid) {
    ParsedJson out;
    out.error = std::move(shape.error);
    return out;
  }
  return parse_json(text);
}

}  // namespace quor::session_store
