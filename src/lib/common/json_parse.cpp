/*
 * Helps word the errors for bad command arguments: one function narrows a list of JSON pointers to
 * the repeated names of one object, the other names a value's type.
 */
#include "quor/json_parse.hpp"

#include "quor/text.hpp"

namespace quor {

std::vector<std::string> duplicates_at(const std::vector<std::string>& duplicates, std::string_view pointer) {
  std::vector<std::string> names;
  for (const auto& d : duplicates) {
    // The slash test keeps "/requestx/a" from counting as a member of "/request".
    if (d.size() <= pointer.size() || d.compare(0, pointer.size(), pointer) != 0 || d[pointer.size()] != '/') continue;
    std::string rest = d.substr(pointer.size() + 1);
    // Another slash means a deeper object: "/request/x/y" is not directly inside "/request".
    if (rest.find('/') != std::string::npos) continue;
    std::string name;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '~' && i + 1 < rest.size()) {
        // JSON Pointer writes '~' as ~0 and '/' as ~1, so "a~1b" becomes "a/b". Unescaping before
        // the slash check would make such a name look nested.
        name += rest[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        name += rest[i];
      }
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::string json_type_phrase(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: {
      // A short head of the value is enough to say what was wrong with it.
      bool cut = false;
      std::string head = text::value_head(v.get_ref<const std::string&>(), cut);
      // dump() adds quotes and escapes, and by default throws on malformed UTF-8, which value_head
      // has already replaced.
      return "string " + Json(head).dump() + (cut ? "…" : "");
    }
    case Json::value_t::number_integer:
      return (v.get<std::int64_t>() < 0 ? "integer `" : "integer `") + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
  }
}

}  // namespace quor
