/*
 * Checks the companion notification code stage by stage: validating a payload, handing it to a
 * notifier, and decoding the command's JSON arguments. Lambdas stand in for the desktop and either
 * record the call or return an error. Most tests enter at one stage, while the last one runs
 * parsed text through notify_companion_call, which joins decoding, validation and delivery. Codes,
 * messages and dumped JSON are compared literally, so rewording a text or reordering keys in the
 * library fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor/json_parse.hpp"
#include "quor/text.hpp"
#include "quor/tray/notify.hpp"

namespace {

using quor::Json;
using quor::tray::NotifyPayload;

// Repeats whole units, so n counts code points and not bytes when the unit is one multi-byte
// character: 80 times "ж" is 80 characters but 160 bytes of UTF-8. That gap is what the limit
// cases rely on.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct ValidationCase {
  const char* name;
  std::string title;
  std::string body;
  std::string code;  // empty: accepted
  std::string message;
};

// Rows that break two rules at once fix the order of the checks. An empty title wins over a
// 200-character body, and both length checks win over control characters: 80 letters plus "\r"
// make 81 characters and report title_too_long, not invalid_characters. Tab and newline are the
// control characters let through.
TEST(NotifyValidation, ChecksRunInOrderAndCountCodePoints) {
  const std::string ctl = "title and body must not contain control characters";
  const std::vector<ValidationCase> cases = {
      {"limits exactly", repeat("a", 80), repeat("b", 160), "", ""},
      {"80 Cyrillic", repeat("ж", 80), "", "", ""},
      {"80 emoji outside the BMP", repeat("\U0001F600", 80), "", "", ""},
      {"blank title passes", "   ", "", "", ""},
      {"tab and newline", "a\tb", "line\nnext\tcol", "", ""},
      {"NBSP is not a control", "a\u00A0b", "", "", ""},
      {"81 characters", repeat("a", 81), "", "title_too_long", "title is 81 characters; the limit is 80"},
      {"81 Cyrillic", repeat("ж", 81), "", "title_too_long", "title is 81 characters; the limit is 80"},
      {"length before controls", repeat("a", 80) + "\r", "", "title_too_long",
       "title is 81 characters; the limit is 80"},
      {"empty title first", "", repeat("b", 200), "empty_title", "title must not be empty"},
      {"161 body", "t", repeat("b", 161), "body_too_long", "body is 161 characters; the limit is 160"},
      {"body length before title control", "\x01", repeat("b", 161), "body_too_long",
       "body is 161 characters; the limit is 160"},
      {"carriage return", "t", "a\rb", "invalid_characters", ctl},
      {"NEL U+0085", "t", "a\u0085b", "invalid_characters", ctl},
      {"DEL in title", "a\x7f", "", "invalid_characters", ctl},
      {"U+009F", "t", "\u009F", "invalid_characters", ctl},
      {"NUL", std::string("a\0b", 3), "", "invalid_characters", ctl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = quor::tray::validate_notify_payload({c.title, c.body});
    if (c.code.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when err
      // holds a value to dereference.
      EXPECT_FALSE(err.has_value()) << err->code << ": " << err->message;
    } else {
      // ASSERT leaves the test here, because the next two lines would otherwise dereference an
      // empty optional.
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->code, c.code);
      EXPECT_EQ(err->message, c.message);
    }
  }
}

TEST(NotifyCompanion, AnswersOutcomeAndShowsOnlyValidPayloads) {
  std::vector<std::pair<std::string, std::string>> shown;
  // Captures shown by reference and keeps what it was given, so the checks below see the text
  // exactly as it would reach the desktop.
  quor::tray::Notifier ok = [&](const std::string& t, const std::string& b) -> shell::Status {
    shown.emplace_back(t, b);
    return shell::ok_status();
  };
  auto out = quor::tray::notify_companion({"Привет", "a<b>"}, ok);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value().dump(), R"({"delivered":true,"permission":"granted","reason":null})");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Привет");
  // The angle brackets arrive as written: nothing between the payload and the notifier escapes
  // markup.
  EXPECT_EQ(shown[0].second, "a<b>");

  // A payload that fails validation gives an error result, unlike a failed delivery, which the
  // next test expects as a successful result with delivered set to false.
  auto refused = quor::tray::notify_companion({"", "x"}, ok);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "empty_title");
  EXPECT_EQ(shown.size(), 1u) << "a refused payload must not reach the desktop";
}

// Error text is cut at 200 code points and gets an ellipsis only when something was dropped: 200
// letters stay whole, 201 become 200 plus "…". The "я" row has 402 bytes, so cutting by bytes
// would give a different result.
TEST(NotifyCompanion, FailureBecomesCutReason) {
  struct Case {
    std::string error;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no server", "delivery_failed: no server"},
      {repeat("x", 200), "delivery_failed: " + repeat("x", 200)},
      {repeat("x", 500), "delivery_failed: " + repeat("x", 200) + "…"},
      {repeat("я", 201), "delivery_failed: " + repeat("я", 200) + "…"},
      // System texts in a legacy encoding still have to become valid JSON.
      {"bad \xff byte", "delivery_failed: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    quor::tray::Notifier failing = [&](const std::string&, const std::string&) -> shell::Status {
      return shell::Error{c.error};
    };
    auto out = quor::tray::notify_companion({"t", "b"}, failing);
    ASSERT_TRUE(out.ok());
    const Json& j = out.value();
    EXPECT_EQ(j["delivered"], false);
    // Permission stays granted even though delivery failed; the two answers are independent.
    EXPECT_EQ(j["permission"], "granted");
    EXPECT_EQ(j["reason"], c.reason);
    // The prefix "delivery_failed: " is 17 characters, and the cut text is at most 200 plus the
    // ellipsis, so no reason exceeds 218.
    EXPECT_LE(quor::text::code_points(j["reason"].get<std::string>()), 17u + 201u);
    EXPECT_NO_THROW((void)j.dump());
  }
}

// Comparing dumped text also fixes the key order: permission comes before granted, which
// alphabetical sorting would reverse.
TEST(NotifyCompanion, PermissionAnswersAreConstant) {
  EXPECT_EQ(quor::tray::companion_notification_permission().dump(), R"({"permission":"granted","granted":true})");
  EXPECT_EQ(quor::tray::companion_notification_request_permission().dump(),
            R"({"permission":"granted","granted":true})");
}

// Failing rows leave title and body blank, since these are compared only when error is empty.
struct DecodeCase {
  const char* args;
  std::string title;  // expected on success
  std::string body;
  std::string error;  // expected detail after the common prefix; empty: success
};

// The payload may be an object or a two-element array holding title, then body. Extra keys are
// ignored beside payload but rejected inside it. Some rows show which error wins: "Title" sorts
// before "body" because uppercase bytes are lower, so it is reported as unknown before the missing
// title is noticed, and [1,"b","c"] fails on the type of its first element before its length.
TEST(NotifyDecode, StrictPayloadRecord) {
  const std::vector<DecodeCase> cases = {
      {R"({"payload":{"title":"a","body":"b"}})", "a", "b", ""},
      {R"({"payload":{"body":"","title":"T"},"other":1})", "T", "", ""},
      {R"({"payload":["a","b"]})", "a", "b", ""},
      {R"({})", "", "", "command notify_companion missing required key payload"},
      {R"([])", "", "", "command notify_companion missing required key payload"},
      {R"({"payload":"x"})", "", "", R"(invalid type: string "x", expected struct NotifyPayload)"},
      {R"({"payload":null})", "", "", "invalid type: null, expected struct NotifyPayload"},
      {R"({"payload":{}})", "", "", "missing field `title`"},
      {R"({"payload":{"title":"a"}})", "", "", "missing field `body`"},
      {R"({"payload":{"title":5,"body":"b"}})", "", "", "invalid type: integer `5`, expected a string"},
      {R"({"payload":{"title":"a","body":null}})", "", "", "invalid type: null, expected a string"},
      // Keys are examined in ascending byte order, not in the order written.
      {R"({"payload":{"zzz":1,"body":5}})", "", "", "invalid type: integer `5`, expected a string"},
      {R"({"payload":{"zzz":1,"title":"a","body":"b"}})", "", "", "unknown field `zzz`, expected `title` or `body`"},
      {R"({"payload":{"Title":"a","body":"b"}})", "", "", "unknown field `Title`, expected `title` or `body`"},
      {R"({"payload":{"title":"a","title":"b","body":"c"}})", "", "", "duplicate field `title`"},
      {R"({"payload":["a"]})", "", "", "invalid length 1, expected struct NotifyPayload with 2 elements"},
      {R"({"payload":[]})", "", "", "invalid length 0, expected struct NotifyPayload with 2 elements"},
      {R"({"payload":["a","b","c"]})", "", "", "invalid length 3, expected fewer elements in array"},
      {R"({"payload":[1,"b","c"]})", "", "", "invalid type: integer `1`, expected a string"},
  };
  const std::string prefix = "invalid args `payload` for command `notify_companion`: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto parsed = quor::parse_json(c.args);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    // Repeated keys do not fail the parse; they travel separately in duplicates, and the decoder
    // turns them into the "duplicate field" error.
    auto got = quor::tray::decode_notify_args(&parsed.value, parsed.duplicates);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<NotifyPayload>(got)) << std::get<std::string>(got);
      EXPECT_EQ(std::get<NotifyPayload>(got).title, c.title);
      EXPECT_EQ(std::get<NotifyPayload>(got).body, c.body);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), prefix + c.error);
    }
  }
  // A null pointer means the call carried no JSON value, which has its own message, different from
  // that of a JSON value lacking the payload key.
  auto bytes = quor::tray::decode_notify_args(nullptr, {});
  EXPECT_EQ(std::get<std::string>(bytes),
            prefix + "command notify_companion expected a value for key payload but the IPC call used a bytes payload");
}

TEST(NotifyDecode, WholeCallRejectsWithTextOrCommandError) {
  int calls = 0;
  quor::tray::Notifier ok = [&](const std::string&, const std::string&) -> shell::Status {
    ++calls;
    return shell::ok_status();
  };
  auto run = [&](const char* text) {
    auto parsed = quor::parse_json(text);
    return quor::tray::notify_companion_call(&parsed.value, parsed.duplicates, ok);
  };
  // A decoding failure rejects with a plain string, whereas the validation failure below rejects
  // with an object of code and message. Callers have to handle both shapes.
  auto arg = run(R"({"payload":{"title":1,"body":""}})");
  EXPECT_FALSE(arg.ok);
  EXPECT_TRUE(arg.value.is_string());

  auto refused = run(R"({"payload":{"title":"t","body":"a\rb"}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.dump(),
            R"({"code":"invalid_characters","message":"title and body must not contain control characters"})");

  auto shown = run(R"({"payload":["t","b"]})");
  EXPECT_TRUE(shown.ok);
  EXPECT_EQ(shown.value["delivered"], true);
  // Counts across all three runs: the two rejected ones never got as far as the notifier.
  EXPECT_EQ(calls, 1);
}

}  // namespace
