/*
 * Turns a JSON request into one of four plain structs, or into a text saying why it does not fit.
 * Each decoder passes decode_record a constexpr table of field names and types; that function
 * checks the value and returns pointers to the field values inside the request. The decoder then
 * copies those values out by index, so the table order and the indexes must agree. The pointers
 * are valid only while the request lives, but the finished struct owns its data.
 */
#include "quor/harness/requests.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "quor/json_parse.hpp"

namespace quor::harness {
namespace {

// Selects the rule in check_value. AccessMode is the one kind that also accepts null.
enum class FieldType { String, U64, AccessMode, Decision };

struct Field {
  std::string_view name;
  FieldType type;
  bool optional = false;  // may be absent from the object form (an array must still carry it)
};

// The span does not own its fields; it refers to the namespace-level arrays below, which live for
// the whole program.
struct Record {
  std::string_view name;
  std::span<const Field> fields;
};

// The engine's own names, in declaration order, for the "unknown variant" lists.
const std::array<std::string_view, 3> kAccessModes = {core::to_string(core::AccessMode::ReadOnly),
                                                      core::to_string(core::AccessMode::WorkspaceWrite),
                                                      core::to_string(core::AccessMode::FullAccess)};
const std::array<std::string_view, 2> kDecisions = {core::to_string(core::ApprovalDecision::Approved),
                                                    core::to_string(core::ApprovalDecision::Denied)};

// The order matters twice: array requests are matched by position, and decode_create_run_request
// reads slots 0 to 5 by number. Moving an entry means changing those indexes and the accepted
// array layout.
constexpr std::array<Field, 6> kCreateRunFields = {{{"run_id", FieldType::String},
                                                    {"session_id", FieldType::String},
                                                    {"thread_id", FieldType::String},
                                                    {"turn_id", FieldType::String},
                                                    {"access_mode", FieldType::AccessMode, true},
                                                    {"context_window", FieldType::U64}}};
constexpr std::array<Field, 2> kGetEventsFields = {{{"run_id", FieldType::String},
                                                    {"after_sequence", FieldType::U64}}};
constexpr std::array<Field, 1> kRunFields = {{{"run_id", FieldType::String}}};
constexpr std::array<Field, 3> kResolveFields = {{{"run_id", FieldType::String},
                                                  {"call_id", FieldType::String},
                                                  {"decision", FieldType::Decision}}};

// The name given here appears in error texts, as in "expected struct CreateRunRequest".
constexpr Record kCreateRun{"CreateRunRequest", kCreateRunFields};
constexpr Record kGetEvents{"GetEventsRequest", kGetEventsFields};
constexpr Record kRun{"RunRequest", kRunFields};
constexpr Record kResolve{"ResolveApprovalRequest", kResolveFields};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Names>
std::string expected_list(const Names& names) {
  std::string out;
  if (names.size() >= 3) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::string field_list(const Record& r) {
  std::vector<std::string_view> names;
  for (const auto& f : r.fields) names.push_back(f.name);
  // expected_list would return an empty string for no names, so that case has its own wording.
  if (names.empty()) return "there are no fields";
  return expected_list(names);
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + json_type_phrase(v) + ", expected " + std::string(expected);
}

// Compares names exactly, including case. A nullopt result means the value is a string found in
// names, which the decoders rely on when they parse it afterwards.
template <std::size_t N>
std::optional<std::string> check_variant(const Json& v, const std::array<std::string_view, N>& names,
                                         std::string_view enum_name) {
  if (!v.is_string()) return invalid_type(v, "enum " + std::string(enum_name));
  const auto& s = v.get_ref<const std::string&>();
  if (std::find(names.begin(), names.end(), s) == names.end()) {
    return "unknown variant `" + s + "`, expected " + expected_list(names);
  }
  return std::nullopt;
}

// Answers nullopt when the value fits the field, otherwise the error text. It converts nothing.
std::optional<std::string> check_value(const Field& f, const Json& v) {
  switch (f.type) {
    case FieldType::String:
      if (!v.is_string()) return invalid_type(v, "a string");
      return std::nullopt;
    case FieldType::U64:
      // Tested before is_number_integer, which is also true for unsigned values, so that the int64
      // read below never sees a number above the int64 range. A non-negative number stored as
      // signed is accepted too; -1 gives "invalid value", while 1.5 gives "invalid type".
      if (v.is_number_unsigned()) return std::nullopt;
      if (v.is_number_integer()) {
        if (v.get<std::int64_t>() >= 0) return std::nullopt;
        return "invalid value: " + json_type_phrase(v) + ", expected u64";
      }
      return invalid_type(v, "u64");
    case FieldType::AccessMode:
      if (v.is_null()) return std::nullopt;
      return check_variant(v, kAccessModes, "AccessMode");
    case FieldType::Decision:
      return check_variant(v, kDecisions, "ApprovalDecision");
  }
  return std::nullopt;
}

// On success, one slot per field in declaration order: the value, or nullptr for an absent optional field.
using Slots = std::vector<const Json*>;

// Accepts a record as an array, matched by position, or as an object, matched by name. Both forms
// fill the same slots, so callers need not know which one was sent. The first problem found ends
// the decoding.
std::variant<Slots, std::string> decode_record(const Record& r, const Json& request,
                                               const std::vector<std::string>& duplicate_names) {
  const std::size_t count = r.fields.size();
  Slots slots(count, nullptr);

  if (request.is_array()) {
    const std::size_t n = request.size();
    for (std::size_t i = 0; i < count; ++i) {
      // The length is tested as each element is reached, so a bad earlier element wins over a
      // short array: [5] for GetEventsRequest reports the type of 5, not the length 1.
      if (i >= n) {
        return "invalid length " + std::to_string(n) + ", expected struct " + std::string(r.name) + " with " +
               std::to_string(count) + (count == 1 ? " element" : " elements");
      }
      if (auto err = check_value(r.fields[i], request[i])) return *err;
      slots[i] = &request[i];
    }
    // Extra elements are reported only after all expected ones have passed their checks.
    if (n > count) return "invalid length " + std::to_string(n) + ", expected fewer elements in array";
    return slots;
  }

  if (!request.is_object()) return invalid_type(request, "struct " + std::string(r.name));

  // Members in ascending byte order of their keys: the first offending one decides the error.
  std::vector<std::string_view> keys;
  // The views refer to key strings owned by request, so no keys are copied.
  keys.reserve(request.size());
  for (const auto& item : request.items()) keys.emplace_back(item.key());
  std::sort(keys.begin(), keys.end());

  for (std::string_view key : keys) {
    auto f = std::find_if(r.fields.begin(), r.fields.end(), [&](const Field& fd) { return fd.name == key; });
    // For each key the order is unknown, then duplicate, then wrong type, so a repeated unknown
    // key is reported as unknown.
    if (f == r.fields.end()) return "unknown field `" + std::string(key) + "`, expected " + field_list(r);
    if (std::find(duplicate_names.begin(), duplicate_names.end(), key) != duplicate_names.end()) {
      return "duplicate field `" + std::string(key) + "`";
    }
    const Json& v = request.find(std::string(key)).value();
    if (auto err = check_value(*f, v)) return *err;
    // The distance from the start of the table is the slot number. In a full create request
    // turn_id sorts last among the keys but still lands in slot 3.
    slots[static_cast<std::size_t>(f - r.fields.begin())] = &v;
  }
  // Runs after all present keys have passed, so a wrong type is reported before a missing field.
  // Missing fields are found in table order: an empty object for CreateRunRequest names run_id.
  for (std::size_t i = 0; i < count; ++i) {
    if (slots[i] == nullptr && !r.fields[i].optional) return "missing field `" + std::string(r.fields[i].name) + "`";
  }
  return slots;
}

// Needs a non-null slot holding a string, which decode_record ensures for the required String and
// Decision fields.
std::string text_at(const Slots& s, std::size_t i) { return s[i]->get<std::string>(); }
// A U64 value may be stored as signed or unsigned. check_value has already refused negatives, so
// the cast keeps the number intact.
std::uint64_t u64_at(const Slots& s, std::size_t i) {
  return s[i]->is_number_unsigned() ? s[i]->get<std::uint64_t>() : static_cast<std::uint64_t>(s[i]->get<std::int64_t>());
}

}  // namespace

std::variant<CreateRunRequest, std::string> decode_create_run_request(
    const Json& request, const std::vector<std::string>& duplicate_names) {
  auto decoded = decode_record(kCreateRun, request, duplicate_names);
  if (auto* err = std::get_if<std::string>(&decoded)) return std::move(*err);
  const Slots& s = std::get<Slots>(decoded);
  CreateRunRequest out;
  out.run_id = text_at(s, 0);
  out.session_id = text_at(s, 1);
  out.thread_id = text_at(s, 2);
  out.turn_id = text_at(s, 3);
  // The slot is nullptr when the field is absent and points to a JSON null when null was sent.
  // Both leave access_mode empty, and harness_create_run then picks the default.
  if (s[4] != nullptr && s[4]->is_string()) out.access_mode = core::parse_access_mode(s[4]->get<std::string>());
  out.context_window = u64_at(s, 5);
  return out;
}

std::variant<GetEventsRequest, std::string> decode_get_events_request(
    const Json& request, const std::vector<std::string>& duplicate_names) {
  auto decoded = decode_record(kGetEvents, request, duplicate_names);
  if (auto* err = std::get_if<std::string>(&decoded)) return std::move(*err);
  const Slots& s = std::get<Slots>(decoded);
  return GetEventsRequest{text_at(s, 0), u64_at(s, 1)};
}

std::variant<RunRequest, std::string> decode_run_request(const Json& request,
                                                        const std::vector<std::string>& duplicate_names) {
  auto decoded = decode_record(kRun, request, duplicate_names);
  if (auto* err = std::get_if<std::string>(&decoded)) return std::move(*err);
  return RunRequest{text_at(std::get<Slots>(decoded), 0)};
}

std::variant<ResolveApprovalRequest, std::string> decode_resolve_approval_request(
    const Json& request, const std::vector<std::string>& duplicate_names) {
  auto decoded = decode_record(kResolve, request, duplicate_names);
  if (auto* err = std::get_if<std::string>(&decoded)) return std::move(*err);
  const Slots& s = std::get<Slots>(decoded);
  // The dereference depends on check_variant having matched the text against kDecisions, whose
  // entries are the engine's own names for the decisions.
  return ResolveApprovalRequest{text_at(s, 0), text_at(s, 1), *core::parse_approval_decision(text_at(s, 2))};
}

}  // namespace quor::harness
