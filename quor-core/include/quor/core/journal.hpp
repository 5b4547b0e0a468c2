/*
 * Defines the vocabulary of a run's history and the in-memory list that collects it. A writer
 * fills one of the event structs and gives it to Journal::append, which wraps it in an envelope
 * with the next sequence number and the time. Readers poll with events_after, passing the last
 * sequence they have seen, and the to_json overloads produce the shared wire form. Struct defaults
 * are placeholders in many places, so a writer should set each field that carries meaning.
 */
#pragma once
// The run journal: one record per change of a run, an envelope that places it and a payload tagged by `kind`.
// The host writes some kinds, the page's run loop others, and the daemon the rest; the format is shared by all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quor/clock.hpp"
#include "quor/command_error.hpp"

namespace quor::core {

enum class AccessMode { ReadOnly, WorkspaceWrite, FullAccess };
// A run begins in Idle and `start` moves it to PreparingContext. The last three values are the
// final states that `terminate` can reach.
enum class RunState {
  Idle,
  PreparingContext,
  ModelStreaming,
  CollectingTools,
  AwaitingApproval,
  ExecutingTools,
  Compacting,
  Completed,
  Cancelled,
  Failed,
};
// Finer than the final states: TurnLimit, CircuitBreaker and Interrupted have no RunState of their
// own, which is why `terminate` takes the final state and the reason separately.
enum class TerminalReason { Completed, Cancelled, Failed, TurnLimit, CircuitBreaker, Interrupted };
enum class RequestReason { Initial, Resume, Change, Series };
enum class SubagentStatus { Running, Done, Failed, Cancelled };
enum class ApprovalDecision { Approved, Denied };
enum class GoalPhase { Active, Paused, Blocked, Complete };
enum class SurfaceOp { Append, Replace };
enum class FeedbackRating { Up, Down };

// snake_case names as they appear in JSON.
std::string_view to_string(AccessMode v);
// Not interchangeable with display_name: this gives "preparing_context" for the wire, the other
// "PreparingContext" for messages.
std::string_view to_string(RunState v);
std::string_view to_string(TerminalReason v);
std::string_view to_string(RequestReason v);
std::string_view to_string(SubagentStatus v);
std::string_view to_string(ApprovalDecision v);
std::string_view to_string(GoalPhase v);
std::string_view to_string(SurfaceOp v);
std::string_view to_string(FeedbackRating v);

// The state as engine messages name it ("PreparingContext").
std::string_view display_name(RunState v);

// The optional result leaves room for a name that matches no mode, so callers must check it before
// use.
std::optional<AccessMode> parse_access_mode(std::string_view name);
std::optional<ApprovalDecision> parse_approval_decision(std::string_view name);

namespace event {

struct RunStarted {
  // Being static, the tag takes no room in the event and can be read from the type without an
  // instance.
  static constexpr std::string_view kind_name = "run_started";
  std::uint64_t todo_count = 0;
  AccessMode access_mode = AccessMode::ReadOnly;
};
// Both ends are stored, so a reader can follow a transition without having seen the record before
// it.
struct StateChanged {
  static constexpr std::string_view kind_name = "state_changed";
  RunState from = RunState::Idle;
  RunState to = RunState::Idle;
};
struct RequestHeader {
  static constexpr std::string_view kind_name = "request_header";
  RequestReason reason = RequestReason::Initial;
  std::string provider;
  std::string model;
  std::uint64_t max_turns = 0;
};
struct RequestContext {
  static constexpr std::string_view kind_name = "request_context";
  std::string provider;
  std::string model;
};
struct RequestBody {
  static constexpr std::string_view kind_name = "request_body";
  std::string provider;
  std::string model;
  std::string body;
};
struct ModelDelta {
  static constexpr std::string_view kind_name = "model_delta";
  std::string text;
};
struct ToolCallsCollected {
  static constexpr std::string_view kind_name = "tool_calls_collected";
  std::uint64_t count = 0;
};
struct ToolRequested {
  // The call_id is what ties this record to the later started, completed, cancelled and approval
  // records of the same call.
  static constexpr std::string_view kind_name = "tool_requested";
  std::string call_id;
  std::string command;
};
struct ToolStarted {
  static constexpr std::string_view kind_name = "tool_started";
  std::string call_id;
};
struct ToolCompleted {
  static constexpr std::string_view kind_name = "tool_completed";
  std::string call_id;
  // Tells success from failure only; a cancelled call has its own kind, tool_cancelled.
  bool success = false;
};
struct ToolCancelled {
  static constexpr std::string_view kind_name = "tool_cancelled";
  std::string call_id;
};
struct SubagentStarted {
  static constexpr std::string_view kind_name = "subagent_started";
  std::string subagent_id;
  std::string prompt;
};
struct SubagentFinished {
  static constexpr std::string_view kind_name = "subagent_finished";
  std::string subagent_id;
  // Must be set by the writer: left at its default, the record would say that a finished subagent
  // is still running.
  SubagentStatus status = SubagentStatus::Running;
};
struct RunError {
  static constexpr std::string_view kind_name = "run_error";
  std::string message;
};
struct ApprovalRequested {
  static constexpr std::string_view kind_name = "approval_requested";
  std::string call_id;
  std::string command;
};
struct ApprovalResolved {
  static constexpr std::string_view kind_name = "approval_resolved";
  std::string call_id;
  // Defaults to Approved, so a denial has to be set explicitly before the event is appended.
  ApprovalDecision decision = ApprovalDecision::Approved;
};
struct ContextCompacted {
  static constexpr std::string_view kind_name = "context_compacted";
  std::string reason;
};
// Carries the reason but not the final state, which a reader finds in the state_changed record.
struct Terminal {
  static constexpr std::string_view kind_name = "terminal";
  TerminalReason reason = TerminalReason::Completed;
};
// Needs no fields, since the envelope already names the turn and gives the time.
struct TurnStarted {
  static constexpr std::string_view kind_name = "turn_started";
};
struct TurnEnded {
  static constexpr std::string_view kind_name = "turn_ended";
  // Empty when the turn's end carries no terminal reason; it is then written as null rather than
  // left out.
  std::optional<TerminalReason> terminal;
};
// Steps have no id of their own, so a reader pairs start and end by their order in the sequence.
struct StepStarted {
  static constexpr std::string_view kind_name = "step_started";
};
struct StepEnded {
  static constexpr std::string_view kind_name = "step_ended";
};
struct UserMessage {
  static constexpr std::string_view kind_name = "user_message";
  std::string content;
  SurfaceOp surface_op = SurfaceOp::Append;
};
// Has no kind_name because it is not an event: it exists as an element of AssistantMessage and is
// no alternative of the variant.
struct AssistantToolCall {
  std::string call_id;
  std::string name;
  std::string arguments;
};
struct AssistantMessage {
  static constexpr std::string_view kind_name = "assistant_message";
  std::string content;
  std::vector<AssistantToolCall> tool_calls;
  bool interrupted = false;
};
// Distinct from quor::core::ToolCall, which holds a call's live status in a Run; inside this
// namespace the plain name means the journal record.
struct ToolCall {
  static constexpr std::string_view kind_name = "tool_call";
  std::string call_id;
  std::string name;
  std::string arguments;  // the raw argument JSON text, kept as text
};
struct ToolResult {
  static constexpr std::string_view kind_name = "tool_result";
  std::string call_id;
  std::string content;
  bool is_error = false;
};
struct CompactionStarted {
  static constexpr std::string_view kind_name = "compaction_started";
};
struct CompactionSummary {
  static constexpr std::string_view kind_name = "compaction_summary";
  std::string summary;
  std::uint64_t source_range_start = 0;
  std::uint64_t source_range_end = 0;
};
struct GoalChange {
  static constexpr std::string_view kind_name = "goal_change";
  std::string goal_id;
  std::uint64_t revision = 0;
  GoalPhase phase = GoalPhase::Active;
  std::string objective;
};
struct SubagentDescriptor {
  static constexpr std::string_view kind_name = "subagent_descriptor";
  std::string subagent_id;
  std::string parent_session_id;
  std::string provider;
  std::string model;
};
struct SessionTitle {
  static constexpr std::string_view kind_name = "session_title";
  std::string title;
};
struct ScheduleCreated {
  static constexpr std::string_view kind_name = "schedule_created";
  std::string schedule_id;
  std::string prompt;
  std::uint64_t due_at_millis = 0;
  // Absent means that no interval was given, which stays distinguishable from an interval of 0.
  std::optional<std::uint64_t> interval_millis;
};
struct ScheduleCancelled {
  static constexpr std::string_view kind_name = "schedule_cancelled";
  std::string schedule_id;
};
struct ScheduleFired {
  static constexpr std::string_view kind_name = "schedule_fired";
  std::string schedule_id;
  bool repeating = false;
};
struct FeedbackPut {
  static constexpr std::string_view kind_name = "feedback_put";
  std::string message_id;
  FeedbackRating rating = FeedbackRating::Up;
  std::optional<std::string> category;
  std::optional<std::string> note;
  // Optional so that "no version stated" differs from version 0.
  std::optional<std::uint64_t> if_version;
};
struct FeedbackDelete {
  static constexpr std::string_view kind_name = "feedback_delete";
  std::string message_id;
  std::optional<std::uint64_t> if_version;
};
// Keeps no data of its own, so such an event tells a reader nothing beyond its envelope.
struct Unknown {
  static constexpr std::string_view kind_name = "unknown";
};

}  // namespace event

// The 37 payload kinds, in their fixed order.
using JournalEventKind = std::variant<
    event::RunStarted, event::StateChanged, event::RequestHeader, event::RequestContext, event::RequestBody,
    event::ModelDelta, event::ToolCallsCollected, event::ToolRequested, event::ToolStarted, event::ToolCompleted,
    event::ToolCancelled, event::SubagentStarted, event::SubagentFinished, event::RunError,
    event::ApprovalRequested, event::ApprovalResolved, event::ContextCompacted, event::Terminal,
    event::TurnStarted, event::TurnEnded, event::StepStarted, event::StepEnded, event::UserMessage,
    event::AssistantMessage, event::ToolCall, event::ToolResult, event::CompactionStarted,
    event::CompactionSummary, event::GoalChange, event::SubagentDescriptor, event::SessionTitle,
    event::ScheduleCreated, event::ScheduleCancelled, event::ScheduleFired, event::FeedbackPut,
    event::FeedbackDelete, event::Unknown>;

// Every envelope starts out with this value; since the format is shared with the page and the
// daemon, a change here concerns all of them.
inline constexpr std::uint16_t JOURNAL_PROTOCOL_VERSION = 1;

struct JournalEnvelope {
  std::uint16_t protocol_version = JOURNAL_PROTOCOL_VERSION;
  std::string session_id;
  std::string thread_id;
  std::string turn_id;
  // Numbering starts at 1 by default, which leaves 0 free to mean "nothing yet": as a cursor it
  // selects the whole journal.
  std::uint64_t sequence = 0;
  // For example, turn "t1" and sequence 7 give "t1:7".
  std::string event_id;  // "{turn_id}:{sequence}"
  // Wall-clock time can jump backwards when the system clock is set, so order events by sequence,
  // not by this.
  std::uint64_t timestamp_millis = 0;
};

struct JournalEvent {
  JournalEnvelope envelope;
  // In a default-constructed event this holds RunStarted, the variant's first alternative, not
  // Unknown.
  JournalEventKind kind;
};

// Finds the tag of whichever alternative is held at run time; the structs' own constants serve
// code that knows the type.
std::string_view kind_name(const JournalEventKind& kind);

// The payload object: `kind` first, then the kind's fields in their order; absent values are null.
Json to_json(const JournalEventKind& kind);
// {"envelope":{…},"kind":{…}}
Json to_json(const JournalEvent& event);

// The clock that stamps each event.
using quor::wall_clock_millis;

// The append-only event list of one run.
class Journal {
 public:
  // `next_sequence` is where numbering continues; a new journal starts at 1.
  Journal(std::string session_id, std::string thread_id, std::string turn_id, std::uint64_t next_sequence = 1);

  // Places the payload under the next sequence and the current time; returns a copy of the stored event.
  JournalEvent append(JournalEventKind kind);

  // Copies of the events whose sequence is greater than `cursor`, oldest first.
  std::vector<JournalEvent> events_after(std::uint64_t cursor) const;

  // The sequence of the last event, 0 when there is none.
  std::uint64_t latest_sequence() const;

  // Refers to the live list, so a later append may invalidate references and iterators taken from
  // it. events_after returns copies that stay valid.
  const std::vector<JournalEvent>& events() const { return events_; }

 private:
  std::string session_id_;
  std::string thread_id_;
  std::string turn_id_;
  // Kept in ascending sequence, since events are added at the end and not removed.
  std::vector<JournalEvent> events_;
  // Kept apart from the list because a journal may continue earlier numbering: built with 42 it is
  // empty and latest_sequence() is 0, yet its first event gets 42.
  std::uint64_t next_sequence_;
};

}  // namespace quor::core
