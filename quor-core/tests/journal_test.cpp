/*
 * Pins the JSON text of the journal events and the numbering done by Journal. The JSON tests
 * compare dumped strings, so key names, key order and null handling count as part of the format.
 * The Journal tests append small events and look at the returned envelopes, the cursor reads and
 * the behaviour at the largest sequence.
 */
#include <gtest/gtest.h>

#include <limits>

#include "quor/core/journal.hpp"

namespace quor::core {
namespace {

using namespace event;

// A row's position in the table is also its expected variant index; json is the complete expected
// dump.
struct KindRow {
  JournalEventKind kind;
  const char* json;
};

// Every kind, in the fixed order, with its exact payload text: `kind` first, fields in order, null for absent.
TEST(JournalEventJson, AllThirtySevenKindsInOrder) {
  // The Cyrillic text in model_delta and session_title shows that dump writes non-ASCII characters
  // as they are. The request_body row shows that body is a string whose quotes get escaped, not
  // nested JSON.
  const std::vector<KindRow> rows = {
      {RunStarted{3, AccessMode::WorkspaceWrite},
       R"({"kind":"run_started","todo_count":3,"access_mode":"workspace_write"})"},
      {StateChanged{RunState::AwaitingApproval, RunState::ExecutingTools},
       R"({"kind":"state_changed","from":"awaiting_approval","to":"executing_tools"})"},
      {RequestHeader{RequestReason::Series, "openai", "gpt", 12},
       R"({"kind":"request_header","reason":"series","provider":"openai","model":"gpt","max_turns":12})"},
      {RequestContext{"p", "m"}, R"({"kind":"request_context","provider":"p","model":"m"})"},
      {RequestBody{"p", "m", "{\"a\":1}"}, R"({"kind":"request_body","provider":"p","model":"m","body":"{\"a\":1}"})"},
      {ModelDelta{"при"}, R"({"kind":"model_delta","text":"при"})"},
      {ToolCallsCollected{2}, R"({"kind":"tool_calls_collected","count":2})"},
      {ToolRequested{"c1", "ls"}, R"({"kind":"tool_requested","call_id":"c1","command":"ls"})"},
      {ToolStarted{"c1"}, R"({"kind":"tool_started","call_id":"c1"})"},
      {ToolCompleted{"c1", true}, R"({"kind":"tool_completed","call_id":"c1","success":true})"},
      {ToolCancelled{"c1"}, R"({"kind":"tool_cancelled","call_id":"c1"})"},
      {SubagentStarted{"s1", "look"}, R"({"kind":"subagent_started","subagent_id":"s1","prompt":"look"})"},
      {SubagentFinished{"s1", SubagentStatus::Done}, R"({"kind":"subagent_finished","subagent_id":"s1","status":"done"})"},
      {RunError{"boom"}, R"({"kind":"run_error","message":"boom"})"},
      {ApprovalRequested{"c2", "rm x"}, R"({"kind":"approval_requested","call_id":"c2","command":"rm x"})"},
      {ApprovalResolved{"c2", ApprovalDecision::Denied},
       R"({"kind":"approval_resolved","call_id":"c2","decision":"denied"})"},
      {ContextCompacted{"budget"}, R"({"kind":"context_compacted","reason":"budget"})"},
      {Terminal{TerminalReason::CircuitBreaker}, R"({"kind":"terminal","reason":"circuit_breaker"})"},
      {TurnStarted{}, R"({"kind":"turn_started"})"},
      {TurnEnded{}, R"({"kind":"turn_ended","terminal":null})"},
      {StepStarted{}, R"({"kind":"step_started"})"},
      {StepEnded{}, R"({"kind":"step_ended"})"},
      {UserMessage{"hi", SurfaceOp::Replace}, R"({"kind":"user_message","content":"hi","surface_op":"replace"})"},
      {AssistantMessage{"ok", {{"c1", "read", "{}"}, {"c2", "write", "{\"p\":1}"}}, true},
       R"({"kind":"assistant_message","content":"ok","tool_calls":[{"call_id":"c1","name":"read","arguments":"{}"},)"
       R"({"call_id":"c2","name":"write","arguments":"{\"p\":1}"}],"interrupted":true})"},
      {ToolCall{"c1", "read", "{\"path\":\"a\"}"},
       R"({"kind":"tool_call","call_id":"c1","name":"read","arguments":"{\"path\":\"a\"}"})"},
      {ToolResult{"c1", "done", false}, R"({"kind":"tool_result","call_id":"c1","content":"done","is_error":false})"},
      {CompactionStarted{}, R"({"kind":"compaction_started"})"},
      {CompactionSummary{"sum", 4, 9},
       R"({"kind":"compaction_summary","summary":"sum","source_range_start":4,"source_range_end":9})"},
      {GoalChange{"g1", 2, GoalPhase::Blocked, "ship"},
       R"({"kind":"goal_change","goal_id":"g1","revision":2,"phase":"blocked","objective":"ship"})"},
      {SubagentDescriptor{"s1", "sess", "p", "m"},
       R"({"kind":"subagent_descriptor","subagent_id":"s1","parent_session_id":"sess","provider":"p","model":"m"})"},
      {SessionTitle{"Заголовок"}, R"({"kind":"session_title","title":"Заголовок"})"},
      {ScheduleCreated{"sc1", "remind", 1700000000000, std::nullopt},
       R"({"kind":"schedule_created","schedule_id":"sc1","prompt":"remind","due_at_millis":1700000000000,)"
       R"("interval_millis":null})"},
      {ScheduleCancelled{"sc1"}, R"({"kind":"schedule_cancelled","schedule_id":"sc1"})"},
      {ScheduleFired{"sc1", true}, R"({"kind":"schedule_fired","schedule_id":"sc1","repeating":true})"},
      {FeedbackPut{"m1", FeedbackRating::Down, "wrong", std::nullopt, 7},
       R"({"kind":"feedback_put","message_id":"m1","rating":"down","category":"wrong","note":null,"if_version":7})"},
      {FeedbackDelete{"m1", std::nullopt}, R"({"kind":"feedback_delete","message_id":"m1","if_version":null})"},
      {Unknown{}, R"({"kind":"unknown"})"},
  };
  // Ties the table to the variant: adding an event type without a row stops the test here, before
  // the loop. The literal 37 on the next line has to be raised by hand as well.
  ASSERT_EQ(rows.size(), std::variant_size_v<JournalEventKind>);
  ASSERT_EQ(rows.size(), 37u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Adds the expected text to a failure message, which otherwise would point only at the shared
    // lines in the loop.
    SCOPED_TRACE(rows[i].json);
    // index() is the position in the variant, so reordering the alternatives fails even when the
    // JSON is unchanged.
    EXPECT_EQ(rows[i].kind.index(), i) << "row out of the kinds' order";
    EXPECT_EQ(to_json(rows[i].kind).dump(), rows[i].json);
  }
}

// Mostly the reverse of the table: terminal, interval_millis and note have values here, while
// category and if_version are null.
TEST(JournalEventJson, OptionalsPresentAndEmptyToolCalls) {
  EXPECT_EQ(to_json(TurnEnded{TerminalReason::TurnLimit}).dump(), R"({"kind":"turn_ended","terminal":"turn_limit"})");
  EXPECT_EQ(to_json(ScheduleCreated{"s", "p", 1, 60000}).dump(),
            R"({"kind":"schedule_created","schedule_id":"s","prompt":"p","due_at_millis":1,"interval_millis":60000})");
  EXPECT_EQ(to_json(FeedbackPut{"m", FeedbackRating::Up, std::nullopt, "n", std::nullopt}).dump(),
            R"({"kind":"feedback_put","message_id":"m","rating":"up","category":null,"note":"n","if_version":null})");
  // No calls must come out as an empty array, so a reader can loop over tool_calls without a null
  // check.
  EXPECT_EQ(to_json(AssistantMessage{"", {}, false}).dump(),
            R"({"kind":"assistant_message","content":"","tool_calls":[],"interrupted":false})");
}

// The envelope is filled by hand rather than by append, because append takes the timestamp from
// the clock and the expected text couldn't be fixed.
TEST(JournalEventJson, EnvelopeFirstThenPayload) {
  JournalEvent e{{1, "s", "t", "u", 5, "u:5", 1700000000123}, Terminal{TerminalReason::Interrupted}};
  EXPECT_EQ(to_json(e).dump(),
            R"({"envelope":{"protocol_version":1,"session_id":"s","thread_id":"t","turn_id":"u","sequence":5,)"
            R"("event_id":"u:5","timestamp_millis":1700000000123},"kind":{"kind":"terminal","reason":"interrupted"}})");
}

// Three appends get 1, 2 and 3, so latest_sequence goes from 0 before the first to 3 after the
// last.
TEST(Journal, NumbersEventsFromOneAndStampsThem) {
  Journal j("s", "t", "turn-7");
  EXPECT_EQ(j.latest_sequence(), 0u);
  // The clock is read on both sides of the appends, so the timestamp is checked as a range rather
  // than an exact value.
  const std::uint64_t before = wall_clock_millis();
  JournalEvent first = j.append(TurnStarted{});
  j.append(StepStarted{});
  j.append(StepEnded{});
  const std::uint64_t after = wall_clock_millis();

  EXPECT_EQ(first.envelope.protocol_version, 1);
  EXPECT_EQ(first.envelope.session_id, "s");
  EXPECT_EQ(first.envelope.thread_id, "t");
  EXPECT_EQ(first.envelope.sequence, 1u);
  EXPECT_EQ(first.envelope.event_id, "turn-7:1");
  EXPECT_GE(first.envelope.timestamp_millis, before);
  EXPECT_LE(first.envelope.timestamp_millis, after);
  EXPECT_EQ(j.latest_sequence(), 3u);

  // The cursor is exclusive: 1 leaves events 2 and 3, 0 leaves all three, and 3, the latest,
  // leaves none.
  auto tail = j.events_after(1);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].envelope.event_id, "turn-7:2");
  EXPECT_EQ(kind_name(tail[1].kind), "step_ended");
  EXPECT_EQ(j.events_after(0).size(), 3u);
  EXPECT_TRUE(j.events_after(3).empty());
}

// Starts one below the maximum so that the limit is reached on the second append. The third finds
// the counter unable to move and repeats the maximum, in the sequence and in the event id.
TEST(Journal, SequenceSaturatesInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  Journal j("s", "t", "u", kMax - 1);
  EXPECT_EQ(j.append(TurnStarted{}).envelope.sequence, kMax - 1);
  EXPECT_EQ(j.append(StepStarted{}).envelope.sequence, kMax);
  JournalEvent third = j.append(StepEnded{});
  EXPECT_EQ(third.envelope.sequence, kMax);
  EXPECT_EQ(third.envelope.event_id, "u:18446744073709551615");
  EXPECT_EQ(j.latest_sequence(), kMax);
  // The sequences are kMax - 1, kMax and kMax; two of them lie above the cursor.
  EXPECT_EQ(j.events_after(kMax - 1).size(), 2u);
  // Reads the number back as 64-bit unsigned; a detour through double would round this value up to
  // 2^64 and lose it.
  EXPECT_EQ(to_json(third)["envelope"]["sequence"].get<std::uint64_t>(), kMax);
}

}  // namespace
}  // namespace quor::core
