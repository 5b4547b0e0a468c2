#pragma once
// A syntax check of JSON text that builds nothing. Transcripts reach 8 MiB and are stored as sent, so
// the store only needs to know that the text is valid JSON and what kind its top-level value is.

#include <string>
#include <string_view>

#include "quor/json_parse.hpp"

namespace quor::session_store {

struct JsonShape {
  bool valid = false;
  bool is_object = false;  // the top-level value is an object
  std::string error;       // what is wrong and at which byte, when !valid
};

// RFC 8259 strictly: no comments, no trailing commas, no byte order mark, UTF-8 only, escapes checked
// (a lone surrogate is refused), nothing but white space after the value.
JsonShape check_json_shape(std::string_view text);

// quor::parse_json after the strict check above; the plain reader alone takes a NUL byte for the end
// of the input and would accept "{}\0anything".
ParsedJson parse_strict_json(std::string_view text);

}  // namespace quor::session_store
