/*
 * Exercises creation, start, approval, termination and the snapshot of a run, mostly by comparing
 * the exact events left in the journal. started_run gives a run whose journal already holds two
 * events, so tests read the new ones from index 2. Several tests write run.state and
 * run.tool_calls directly to reach a situation quickly; those writes add no events, which keeps
 * the expected counts simple.
 */
#include <gtest/gtest.h>

#include "quor/core/run.hpp"

namespace quor::core {
namespace {

// Takes the run out of the variant and starts it. EXPECT is used because a failing ASSERT returns
// without a value, which a function returning a Run can't do.
core::Run started_run(AccessMode mode = AccessMode::ReadOnly) {
  auto created = create_run(8000, RunMetadata{"s", "t", "u", mode});
  core::Run run = std::get<core::Run>(std::move(created));
  EXPECT_FALSE(start(run, {}).has_value());
  return run;
}

// first_index is a position counted from 0, not a sequence: index 2 is the event with sequence 3.
std::vector<std::string> payloads_from(const core::Run& run, std::size_t first_index) {
  std::vector<std::string> out;
  const auto& events = run.journal.events();
  for (std::size_t i = first_index; i < events.size(); ++i) out.push_back(to_json(events[i].kind).dump());
  return out;
}

TEST(CreateRun, RefusesBlankMetadataNamingTheFirstField) {
  struct Case {
    RunMetadata meta;
    const char* message;
  };
  // The first case has three empty fields and must name session_id. The third uses an ideographic
  // and a no-break space, so trimming has to know more than ASCII whitespace.
  const std::vector<Case> cases = {
      {{"", "", "", AccessMode::ReadOnly}, "run metadata field session_id must not be empty"},
      {{"s", " \t", "u", AccessMode::ReadOnly}, "run metadata field thread_id must not be empty"},
      {{"s", "t", "\u3000\u00a0", AccessMode::ReadOnly}, "run metadata field turn_id must not be empty"},
  };
  for (const auto& c : cases) {
    auto result = create_run(10, c.meta);
    ASSERT_TRUE(std::holds_alternative<CoreError>(result)) << c.message;
    EXPECT_EQ(std::get<CoreError>(result).kind, CoreErrorKind::EmptyMetadata);
    EXPECT_EQ(std::get<CoreError>(result).message, c.message);
  }
  // A leading space is accepted as long as something else remains, and it is stored as given.
  auto ok = create_run(10, RunMetadata{" s", "t", "u", AccessMode::FullAccess});
  ASSERT_TRUE(std::holds_alternative<core::Run>(ok));
  const core::Run& run = std::get<core::Run>(ok);
  EXPECT_EQ(run.state, RunState::Idle);
  EXPECT_EQ(run.metadata.session_id, " s");
  EXPECT_EQ(run.context_window, 10u);
  // Creation writes nothing to the journal; the first event comes from start.
  EXPECT_TRUE(run.journal.events().empty());
}

TEST(StartRun, JournalsStartAndStateChangeOnlyFromIdle) {
  // core::Run is qualified because inside a test body plain Run would name the member function of
  // testing::Test.
  core::Run run = started_run(AccessMode::FullAccess);
  EXPECT_EQ(run.state, RunState::PreparingContext);
  EXPECT_EQ(payloads_from(run, 0),
            (std::vector<std::string>{R"({"kind":"run_started","todo_count":0,"access_mode":"full_access"})",
                                      R"({"kind":"state_changed","from":"idle","to":"preparing_context"})"}));
  EXPECT_EQ(run.journal.latest_sequence(), 2u);

  auto again = start(run, {{"t1", "write tests"}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->message, "start is not allowed in state PreparingContext");
  EXPECT_EQ(run.journal.events().size(), 2u);
  EXPECT_TRUE(run.todos.empty());

  core::Run other = std::get<core::Run>(create_run(1, RunMetadata{"s", "t", "u"}));
  ASSERT_FALSE(start(other, {{"t1", "a"}, {"t2", "b"}}).has_value());
  // The count in the event must be right although start moves the list into the run.
  EXPECT_EQ(to_json(other.journal.events()[0].kind)["todo_count"], 2);
  EXPECT_EQ(other.todos.size(), 2u);
}

// The cancel adds a state change and a Terminal as events 3 and 4; with no open calls or subagents
// nothing comes before them.
TEST(Terminate, FreshRunGetsStateChangeAndTerminalThenRefusesAgain) {
  core::Run run = started_run();
  ASSERT_FALSE(terminate(run, FinalState::Cancelled, TerminalReason::Cancelled, std::nullopt).has_value());
  EXPECT_EQ(run.state, RunState::Cancelled);
  EXPECT_EQ(payloads_from(run, 2),
            (std::vector<std::string>{R"({"kind":"state_changed","from":"preparing_context","to":"cancelled"})",
                                      R"({"kind":"terminal","reason":"cancelled"})"}));

  // A second call must not write another Terminal, so the count stays 4.
  auto again = terminate(run, FinalState::Cancelled, TerminalReason::Cancelled, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->message, "terminate is not allowed in state Cancelled");
  EXPECT_EQ(run.journal.events().size(), 4u);

  // An Idle run is refused even when the final state asked for is Completed.
  core::Run idle = std::get<core::Run>(create_run(1, RunMetadata{"s", "t", "u"}));
  auto refused = terminate(idle, FinalState::Completed, TerminalReason::Completed, std::nullopt);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "terminate is not allowed in state Idle");
  EXPECT_TRUE(idle.journal.events().empty());
}

TEST(Terminate, CancelsOpenCallsAndRunningSubagentsInOrder) {
  core::Run run = started_run();
  run.state = RunState::ExecutingTools;
  // The ids are inserted as d, c, a, b, while the expected events follow id order, so the journal
  // text doesn't depend on insertion order.
  run.tool_calls["d-done"] = ToolCall{"echo", ApprovalDecision::Approved, ToolCallStatus::Succeeded};
  run.tool_calls["c-ready"] = ToolCall{"make", ApprovalDecision::Approved, ToolCallStatus::Ready};
  run.tool_calls["a-running"] = ToolCall{"ls", std::nullopt, ToolCallStatus::Running};
  run.tool_calls["b-waiting"] = ToolCall{"rm", std::nullopt, ToolCallStatus::AwaitingApproval};
  run.subagents = {{"s1", SubagentStatus::Running}, {"s2", SubagentStatus::Done}, {"s3", SubagentStatus::Running}};

  // The final state is Failed, yet open calls and subagents still end as cancelled.
  ASSERT_FALSE(terminate(run, FinalState::Failed, TerminalReason::Failed, "model gone").has_value());
  // The succeeded call and the finished subagent produce no event. Two of the raw strings need the
  // j delimiter because their text contains a parenthesis followed by a quote, which would end a
  // plain raw string.
  EXPECT_EQ(
      payloads_from(run, 2),
      (std::vector<std::string>{
          R"({"kind":"tool_cancelled","call_id":"a-running"})",
          R"j({"kind":"tool_result","call_id":"b-waiting","content":"Aborted before dispatch (cancelled)","is_error":true})j",
          R"j({"kind":"tool_result","call_id":"c-ready","content":"Aborted before dispatch (cancelled)","is_error":true})j",
          R"({"kind":"subagent_finished","subagent_id":"s1","status":"cancelled"})",
          R"({"kind":"subagent_finished","subagent_id":"s3","status":"cancelled"})",
          R"({"kind":"run_error","message":"model gone"})",
          R"({"kind":"state_changed","from":"executing_tools","to":"failed"})",
          R"({"kind":"terminal","reason":"failed"})"}));
  EXPECT_EQ(run.tool_calls["a-running"].status, ToolCallStatus::Cancelled);
  EXPECT_EQ(run.tool_calls["b-waiting"].status, ToolCallStatus::Cancelled);
  EXPECT_EQ(run.tool_calls["d-done"].status, ToolCallStatus::Succeeded);
  EXPECT_EQ(run.subagents[1].status, SubagentStatus::Done);
  EXPECT_EQ(run.subagents[2].status, SubagentStatus::Cancelled);
}

// A run waiting on two calls, "a" and "b".
core::Run awaiting_run() {
  core::Run run = started_run();
  run.state = RunState::AwaitingApproval;
  run.tool_calls["a"] = ToolCall{"rm a", std::nullopt, ToolCallStatus::AwaitingApproval};
  run.tool_calls["b"] = ToolCall{"rm b", std::nullopt, ToolCallStatus::AwaitingApproval};
  return run;
}

// Every case answers Denied and expects one message, with the run state, the journal and call b
// left unchanged.
TEST(ResolveApproval, RefusalsComeInTheirOrderAndChangeNothing) {
  struct Case {
    const char* name;
    void (*arrange)(core::Run&);
    const char* call_id;
    const char* message;
  };
  // Cases that could match two checks show which one wins: zz on a cancelled run gives the state
  // error, while on a completed run it gives the unknown call.
  const std::vector<Case> cases = {
      {"state error before unknown call on a cancelled run", [](core::Run& r) { r.state = RunState::Cancelled; }, "zz",
       "resolve_approval is not allowed in state Cancelled"},
      {"failed run", [](core::Run& r) { r.state = RunState::Failed; }, "a", "resolve_approval is not allowed in state Failed"},
      {"completed run falls through to the call look-up", [](core::Run& r) { r.state = RunState::Completed; }, "zz",
       "unknown tool call: zz"},
      {"unknown call", [](core::Run&) {}, "zz", "unknown tool call: zz"},
      {"run not awaiting approval", [](core::Run& r) { r.state = RunState::PreparingContext; }, "a",
       "resolve_approval is not allowed in state PreparingContext"},
      {"call not awaiting approval", [](core::Run& r) { r.tool_calls["a"].status = ToolCallStatus::Running; }, "a",
       "resolve_approval is not allowed for tool a in status Running"},
      {"conflicting recorded decision beats the state check",
       [](core::Run& r) {
         // Both the Completed state and the recorded Approved stand against a Denied here; the
         // conflict is reported because it is checked first.
         r.state = RunState::Completed;
         r.tool_calls["a"].decision = ApprovalDecision::Approved;
       },
       "a", "approval decision conflicts with recorded decision for a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Run run = awaiting_run();
    c.arrange(run);
    const RunState state_before = run.state;
    auto err = resolve_approval(run, c.call_id, ApprovalDecision::Denied);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, c.message);
    EXPECT_EQ(run.state, state_before);
    EXPECT_EQ(run.journal.events().size(), 2u);
    EXPECT_FALSE(run.tool_calls["b"].decision.has_value());
  }
}

TEST(ResolveApproval, RecordsDecisionsAndRecomputesTheState) {
  core::Run run = awaiting_run();
  // b is undecided, so the state stays and only approval_resolved is written, with no
  // state_changed.
  ASSERT_FALSE(resolve_approval(run, "a", ApprovalDecision::Approved).has_value());
  EXPECT_EQ(run.state, RunState::AwaitingApproval);  // b still waits
  EXPECT_EQ(run.tool_calls["a"].status, ToolCallStatus::Ready);
  EXPECT_EQ(payloads_from(run, 2),
            (std::vector<std::string>{R"({"kind":"approval_resolved","call_id":"a","decision":"approved"})"}));

  // The same answer again is accepted quietly; the other answer conflicts.
  ASSERT_FALSE(resolve_approval(run, "a", ApprovalDecision::Approved).has_value());
  EXPECT_EQ(run.journal.events().size(), 3u);
  auto conflict = resolve_approval(run, "a", ApprovalDecision::Denied);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->kind, CoreErrorKind::DecisionConflict);

  // With b denied nothing waits any more and a is Ready, so the run moves on. Index 3 below skips
  // the two start events and the approval of a.
  ASSERT_FALSE(resolve_approval(run, "b", ApprovalDecision::Denied).has_value());
  EXPECT_EQ(run.tool_calls["b"].status, ToolCallStatus::Denied);
  EXPECT_EQ(run.state, RunState::ExecutingTools);  // a is ready to run
  EXPECT_EQ(payloads_from(run, 3),
            (std::vector<std::string>{R"({"kind":"approval_resolved","call_id":"b","decision":"denied"})",
                                      R"({"kind":"state_changed","from":"awaiting_approval","to":"executing_tools"})"}));

  // Denying both leaves no waiting, Ready or Running call, so neither flag in resolve_approval is
  // set and its last choice applies.
  core::Run denied = awaiting_run();
  ASSERT_FALSE(resolve_approval(denied, "a", ApprovalDecision::Denied).has_value());
  ASSERT_FALSE(resolve_approval(denied, "b", ApprovalDecision::Denied).has_value());
  EXPECT_EQ(denied.state, RunState::PreparingContext);  // nothing left to run
}

// start wrote two events, hence latest_sequence 2; the state uses the JSON spelling, unlike the
// error messages.
TEST(RunSnapshot, WritesMembersInOrder) {
  core::Run run = started_run(AccessMode::WorkspaceWrite);
  EXPECT_EQ(to_json(run_summary("r1", run)).dump(),
            R"({"run_id":"r1","state":"preparing_context","metadata":{"session_id":"s","thread_id":"t","turn_id":"u",)"
            R"("access_mode":"workspace_write"},"latest_sequence":2,"executor_available":false})");
  // A run that was not started has an empty journal and reports 0.
  core::Run idle = std::get<core::Run>(create_run(1, RunMetadata{"s", "t", "u"}));
  EXPECT_EQ(run_summary("x", idle).latest_sequence, 0u);
}

}  // namespace
}  // namespace quor::core
