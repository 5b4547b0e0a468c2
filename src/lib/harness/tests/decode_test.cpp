/*
 * Runs the request decoders over tables of JSON texts and compares the exact error text each one
 * gives. The table rows pass through detail(), which parses the text inside a wrapper object and
 * flattens the decoder's variant to a string, so success and failure are compared in the same way.
 * The checks on decoded values call the decoders directly and look into the resulting struct. The
 * expected texts fix which of several possible errors is reported, as well as its wording.
 */
#include <gtest/gtest.h>

#include "quor/harness/requests.hpp"
#include "quor/json_parse.hpp"

namespace quor::harness {
namespace {

// Decodes `request_text` as the dispatcher would: parsed inside the argument object, repeated names taken from
// the reader. Answers "" on success, else the detail text.
template <class Decode>
std::string detail(Decode decode, const std::string& request_text) {
  // The request is spliced in raw, so scalars, arrays and repeated names can be tested as well as
  // plain objects: `{"run_id":5}` becomes `{"request":{"run_id":5}}`.
  ParsedJson parsed = parse_json(R"({"request":)" + request_text + "}");
  // This text matches no expected string, so a mistyped row fails instead of passing for a decoder
  // error.
  if (!parsed.ok) return "unparsable test input: " + parsed.error;
  // A JSON object value keeps one entry per name, so the `duplicate field` rows depend on this
  // separate list from the parser.
  auto result = decode(parsed.value["request"], duplicates_at(parsed.duplicates, "/request"));
  // A string in the variant means failure. An empty error text would look the same as success
  // here.
  if (auto* err = std::get_if<std::string>(&result)) return *err;
  return "";
}

// Serves the tables whose expected texts are plain literals. The first test uses string pairs
// instead, because it builds some of its texts at run time.
struct Case {
  const char* request;
  const char* expected;  // "" when the request decodes
};

// The names stand in declaration order, which is also the order of the elements in the array form.
constexpr const char* kSixFields =
    "one of `run_id`, `session_id`, `thread_id`, `turn_id`, `access_mode`, `context_window`";

// Keys are checked sorted, not as written: `{"zzz":1,"access_mode":"x"}` reports access_mode, as
// 'a' comes before 'z'. Missing fields come after errors in the keys that are present, so
// `{"run_id":5}` reports the type and not the absent session_id. Among missing fields the first
// declared one is named. Only access_mode may be left out or null.
TEST(DecodeCreateRunRequest, ReportsTheErrorOfTheFirstKeyInByteOrder) {
  // A std::string, because two character pointers cannot be joined with `+` in the rows below.
  const std::string six = kSixFields;
  // Array rows are read left to right, so a bad element is reported before a short length:
  // `["r",2,"t"]` names the integer `2`, though three elements are missing. An unknown name that
  // is also repeated, as in the `zz` row, counts as unknown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"run_id":"r","session_id":"s","thread_id":"t","turn_id":"u","context_window":8000})", ""},
      {R"({"run_id":"r","session_id":"s","thread_id":"t","turn_id":"u","access_mode":null,"context_window":1})", ""},
      {R"({"zzz":1,"access_mode":"x"})",
       "unknown variant `x`, expected one of `read_only`, `workspace_write`, `full_access`"},
      {R"({"access_mode":"read_only","zzz":1})", "unknown field `zzz`, expected " + six},
      // 'Z' sorts before 'a' byte-wise, so the unknown key wins over the bad access mode.
      {R"({"access_mode":"x","Zed":1})", "unknown field `Zed`, expected " + six},
      {R"({"turn_id":5,"context_window":"8000"})", R"(invalid type: string "8000", expected u64)"},
      {R"({"run_id":"r","session_id":"s","thread_id":"t","turn_id":"u","context_window":8000,"extra":null})",
       "unknown field `extra`, expected " + six},
      {"{}", "missing field `run_id`"},
      {R"({"run_id":"r","session_id":"s","turn_id":"u"})", "missing field `thread_id`"},
      {R"({"run_id":"r","session_id":"s","thread_id":"t","turn_id":"u"})", "missing field `context_window`"},
      {R"({"run_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"run_id":null})", "invalid type: null, expected a string"},
      {R"({"context_window":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"context_window":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"context_window":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"access_mode":3})", "invalid type: integer `3`, expected enum AccessMode"},
      {R"({"access_mode":"READ_ONLY"})",
       "unknown variant `READ_ONLY`, expected one of `read_only`, `workspace_write`, `full_access`"},
      {R"({"run_id":"a","run_id":"b","session_id":"s","thread_id":"t","turn_id":"u","context_window":1})",
       "duplicate field `run_id`"},
      {R"({"zz":1,"zz":2})", "unknown field `zz`, expected " + six},
      // Array form: every field in declaration order, access_mode included.
      {R"(["r","s","t","u",null,8000])", ""},
      {R"(["r","s","t","u","full_access",8000])", ""},
      {R"(["r","s","t","u",null])", "invalid length 5, expected struct CreateRunRequest with 6 elements"},
      {R"(["r","s","t","u",null,8000,7])", "invalid length 7, expected fewer elements in array"},
      {R"(["r",2,"t"])", "invalid type: integer `2`, expected a string"},
      {"[]", "invalid length 0, expected struct CreateRunRequest with 6 elements"},
      {R"("r")", R"(invalid type: string "r", expected struct CreateRunRequest)"},
      {"null", "invalid type: null, expected struct CreateRunRequest"},
      {"42", "invalid type: integer `42`, expected struct CreateRunRequest"},
  };
  for (const auto& [request, expected] : cases) {
    // EXPECT lets the remaining rows run after a failure, and the streamed request tells which row
    // it was.
    EXPECT_EQ(detail(decode_create_run_request, request), expected) << request;
  }
}

TEST(DecodeCreateRunRequest, KeepsValuesExactlyAsSent) {
  // The keys stand in reverse declaration order, so filling the fields by position would fail
  // here. The blanks in `t ` and ` s` show that nothing is trimmed.
  ParsedJson parsed =
      parse_json(R"({"context_window":2000000,"turn_id":"U","thread_id":"t ","session_id":" s","run_id":"Run 1"})");
  ASSERT_TRUE(parsed.ok);
  // The whole document is the request this time, and the empty list says that no name was
  // repeated.
  auto result = decode_create_run_request(parsed.value, {});
  // The streamed std::get runs only when the assertion fails, which is when the variant holds the
  // error string.
  ASSERT_TRUE(std::holds_alternative<CreateRunRequest>(result)) << std::get<std::string>(result);
  // This refers into `result`, which is assigned again below, so use it for the first request
  // only.
  const auto& r = std::get<CreateRunRequest>(result);
  EXPECT_EQ(r.run_id, "Run 1");
  EXPECT_EQ(r.session_id, " s");
  EXPECT_EQ(r.thread_id, "t ");
  EXPECT_EQ(r.turn_id, "U");
  // An omitted access mode stays empty; the decoder puts no default in its place.
  EXPECT_FALSE(r.access_mode.has_value());
  EXPECT_EQ(r.context_window, 2000000u);

  // 18446744073709551615 is 2^64 - 1, the largest u64. A detour through a signed integer or a
  // double would change it.
  parsed = parse_json(R"(["r","s","t","u","workspace_write",18446744073709551615])");
  result = decode_create_run_request(parsed.value, {});
  ASSERT_TRUE(std::holds_alternative<CreateRunRequest>(result));
  EXPECT_EQ(std::get<CreateRunRequest>(result).access_mode, core::AccessMode::WorkspaceWrite);
  EXPECT_EQ(std::get<CreateRunRequest>(result).context_window, 18446744073709551615u);
}

// The wording follows the number of fields: one is named alone, two are joined with `or`, three or
// more are listed after `one of`. The length message also switches between `1 element` and `2
// elements`.
TEST(DecodeOtherRequests, FieldListsLengthsAndVariants) {
  const std::vector<Case> run = {
      {R"({"run_id":"r"})", ""},
      {R"(["r"])", ""},
      {R"({"x":1})", "unknown field `x`, expected `run_id`"},
      {"[]", "invalid length 0, expected struct RunRequest with 1 element"},
      {R"(["r","s"])", "invalid length 2, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct RunRequest"},
  };
  for (const auto& c : run) EXPECT_EQ(detail(decode_run_request, c.request), c.expected) << c.request;

  // `1e3` is a whole number in value but is read as floating point, so it is refused and shown as
  // `1000.0`. Zero is a valid after_sequence.
  const std::vector<Case> events = {
      {R"({"run_id":"r","after_sequence":0})", ""},
      {R"({"a":1})", "unknown field `a`, expected `run_id` or `after_sequence`"},
      {R"({"run_id":"r"})", "missing field `after_sequence`"},
      {R"({"run_id":"r","after_sequence":"3"})", R"(invalid type: string "3", expected u64)"},
      {R"({"after_sequence":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"(["r"])", "invalid length 1, expected struct GetEventsRequest with 2 elements"},
      {R"({"run_id":"r","after_sequence":1,"after_sequence":2})", "duplicate field `after_sequence`"},
  };
  for (const auto& c : events) EXPECT_EQ(detail(decode_get_events_request, c.request), c.expected) << c.request;

  // Unlike access_mode in CreateRunRequest, decision is required and null is refused.
  const std::vector<Case> resolve = {
      {R"({"run_id":"r","call_id":"c","decision":"denied"})", ""},
      {R"(["r","c","approved"])", ""},
      {R"({"run_id":"r","call_id":"c","decision":"maybe"})", "unknown variant `maybe`, expected `approved` or `denied`"},
      {R"({"run_id":"r","call_id":"c","decision":null})", "invalid type: null, expected enum ApprovalDecision"},
      {R"({"run_id":"r","call_id":"c"})", "missing field `decision`"},
      {R"({"why":1})", "unknown field `why`, expected one of `run_id`, `call_id`, `decision`"},
      {R"(["r","c"])", "invalid length 2, expected struct ResolveApprovalRequest with 3 elements"},
      {R"(["r","c","denied",1])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : resolve) {
    EXPECT_EQ(detail(decode_resolve_approval_request, c.request), c.expected) << c.request;
  }

  // run_id and call_id hold different values and come in reverse order, so a mix-up of the two
  // would show.
  ParsedJson parsed = parse_json(R"({"decision":"approved","call_id":"c","run_id":"r"})");
  auto r = decode_resolve_approval_request(parsed.value, {});
  ASSERT_TRUE(std::holds_alternative<ResolveApprovalRequest>(r));
  EXPECT_EQ(std::get<ResolveApprovalRequest>(r).decision, core::ApprovalDecision::Approved);
  EXPECT_EQ(std::get<ResolveApprovalRequest>(r).call_id, "c");
}

}  // namespace
}  // namespace quor::harness
