/*
 * Turns journal events into JSON and keeps the numbered event list of a turn. Journal::append
 * stamps an event with the ids given at construction, the next sequence and the clock, then stores
 * it; events_after and latest_sequence read the same vector back. to_json visits the event
 * variant, writes the kind name and hands the object to the matching put overload for the fields.
 * Enum values reach JSON through name tables indexed by enumerator value, and two of those tables
 * are also searched the other way to parse names.
 */
#include "quor/core/journal.hpp"

#include <array>
#include <limits>
#include <type_traits>
#include <utility>

namespace quor::core {
namespace {

// Compares names exactly, case included, and converts the matching index to the enum, so a table
// must list its names in enumerator order starting at 0. With kDecisions, "denied" is found at i =
// 1 and becomes the enumerator with value 1; a name that isn't listed gives nullopt.
template <class E, std::size_t N>
std::optional<E> parse_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// to_string indexes these tables by enumerator value, so inserting or reordering an enumerator
// means changing its table at the same position. The spellings end up in the JSON.
constexpr std::array<std::string_view, 3> kAccessModes = {"read_only", "workspace_write", "full_access"};
constexpr std::array<std::string_view, 10> kRunStates = {
    "idle",           "preparing_context", "model_streaming", "collecting_tools", "awaiting_approval",
    "executing_tools", "compacting",       "completed",       "cancelled",        "failed"};
// Same order as kRunStates but in the enumerators' own spelling, which error messages use through
// display_name; the two lists have to change together.
constexpr std::array<std::string_view, 10> kRunStateNames = {
    "Idle",           "PreparingContext", "ModelStreaming", "CollectingTools", "AwaitingApproval",
    "ExecutingTools", "Compacting",       "Completed",      "Cancelled",       "Failed"};
constexpr std::array<std::string_view, 6> kTerminalReasons = {"completed",       "cancelled",      "failed",
                                                              "turn_limit",      "circuit_breaker", "interrupted"};
constexpr std::array<std::string_view, 4> kRequestReasons = {"initial", "resume", "change", "series"};
constexpr std::array<std::string_view, 4> kSubagentStatuses = {"running", "done", "failed", "cancelled"};
constexpr std::array<std::string_view, 2> kDecisions = {"approved", "denied"};
constexpr std::array<std::string_view, 4> kGoalPhases = {"active", "paused", "blocked", "complete"};
constexpr std::array<std::string_view, 2> kSurfaceOps = {"append", "replace"};
constexpr std::array<std::string_view, 2> kRatings = {"up", "down"};

// Maps an empty optional to JSON null, so the key still appears. An enum goes through to_string
// and other types are passed to Json as they are: an empty terminal gives null, TurnLimit gives
// "turn_limit", and an interval of 60000 stays a number.
template <class T>
Json nullable(const std::optional<T>& v) {
  if (!v) return Json(nullptr);
  if constexpr (std::is_enum_v<T>) {
    return Json(std::string(to_string(*v)));
  } else {
    return Json(*v);
  }
}

Json str(std::string_view s) { return Json(std::string(s)); }

using namespace event;

// The put overloads add fields to an object that already holds "kind". The order of the
// assignments is the order of the keys in the dumped text, which the tests compare literally, so
// swapping two lines changes the output.
void put(Json& j, const RunStarted& e) {
  j["todo_count"] = e.todo_count;
  j["access_mode"] = str(to_string(e.access_mode));
}
void put(Json& j, const StateChanged& e) {
  j["from"] = str(to_string(e.from));
  j["to"] = str(to_string(e.to));
}
void put(Json& j, const RequestHeader& e) {
  j["reason"] = str(to_string(e.reason));
  j["provider"] = e.provider;
  j["model"] = e.model;
  j["max_turns"] = e.max_turns;
}
void put(Json& j, const RequestContext& e) {
  j["provider"] = e.provider;
  j["model"] = e.model;
}
void put(Json& j, const RequestBody& e) {
  j["provider"] = e.provider;
  j["model"] = e.model;
  j["body"] = e.body;
}
void put(Json& j, const ModelDelta& e) { j["text"] = e.text; }
void put(Json& j, const ToolCallsCollected& e) { j["count"] = e.count; }
void put(Json& j, const ToolRequested& e) {
  j["call_id"] = e.call_id;
  j["command"] = e.command;
}
void put(Json& j, const ToolStarted& e) { j["call_id"] = e.call_id; }
void put(Json& j, const ToolCompleted& e) {
  j["call_id"] = e.call_id;
  j["success"] = e.success;
}
void put(Json& j, const ToolCancelled& e) { j["call_id"] = e.call_id; }
void put(Json& j, const SubagentStarted& e) {
  j["subagent_id"] = e.subagent_id;
  j["prompt"] = e.prompt;
}
void put(Json& j, const SubagentFinished& e) {
  j["subagent_id"] = e.subagent_id;
  j["status"] = str(to_string(e.status));
}
void put(Json& j, const RunError& e) { j["message"] = e.message; }
void put(Json& j, const ApprovalRequested& e) {
  j["call_id"] = e.call_id;
  j["command"] = e.command;
}
void put(Json& j, const ApprovalResolved& e) {
  j["call_id"] = e.call_id;
  j["decision"] = str(to_string(e.decision));
}
void put(Json& j, const ContextCompacted& e) { j["reason"] = e.reason; }
void put(Json& j, const Terminal& e) { j["reason"] = str(to_string(e.reason)); }
void put(Json&, const TurnStarted&) {}
void put(Json& j, const TurnEnded& e) { j["terminal"] = nullable(e.terminal); }
void put(Json&, const StepStarted&) {}
void put(Json&, const StepEnded&) {}
void put(Json& j, const UserMessage& e) {
  j["content"] = e.content;
  j["surface_op"] = str(to_string(e.surface_op));
}
void put(Json& j, const AssistantMessage& e) {
  j["content"] = e.content;
  // Starting from an array makes a message without tool calls come out as [] rather than null.
  Json calls = Json::array();
  for (const auto& c : e.tool_calls) {
    Json call = Json::object();
    call["call_id"] = c.call_id;
    call["name"] = c.name;
    call["arguments"] = c.arguments;
    calls.push_back(std::move(call));
  }
  j["tool_calls"] = std::move(calls);
  j["interrupted"] = e.interrupted;
}
void put(Json& j, const ToolCall& e) {
  j["call_id"] = e.call_id;
  j["name"] = e.name;
  j["arguments"] = e.arguments;
}
void put(Json& j, const ToolResult& e) {
  j["call_id"] = e.call_id;
  j["content"] = e.content;
  j["is_error"] = e.is_error;
}
void put(Json&, const CompactionStarted&) {}
void put(Json& j, const CompactionSummary& e) {
  j["summary"] = e.summary;
  j["source_range_start"] = e.source_range_start;
  j["source_range_end"] = e.source_range_end;
}
void put(Json& j, const GoalChange& e) {
  j["goal_id"] = e.goal_id;
  j["revision"] = e.revision;
  j["phase"] = str(to_string(e.phase));
  j["objective"] = e.objective;
}
void put(Json& j, const SubagentDescriptor& e) {
  j["subagent_id"] = e.subagent_id;
  j["parent_session_id"] = e.parent_session_id;
  j["provider"] = e.provider;
  j["model"] = e.model;
}
void put(Json& j, const SessionTitle& e) { j["title"] = e.title; }
void put(Json& j, const ScheduleCreated& e) {
  j["schedule_id"] = e.schedule_id;
  j["prompt"] = e.prompt;
  j["due_at_millis"] = e.due_at_millis;
  j["interval_millis"] = nullable(e.interval_millis);
}
void put(Json& j, const ScheduleCancelled& e) { j["schedule_id"] = e.schedule_id; }
void put(Json& j, const ScheduleFired& e) {
  j["schedule_id"] = e.schedule_id;
  j["repeating"] = e.repeating;
}
void put(Json& j, const FeedbackPut& e) {
  j["message_id"] = e.message_id;
  j["rating"] = str(to_string(e.rating));
  j["category"] = nullable(e.category);
  j["note"] = nullable(e.note);
  j["if_version"] = nullable(e.if_version);
}
void put(Json& j, const FeedbackDelete& e) {
  j["message_id"] = e.message_id;
  j["if_version"] = nullable(e.if_version);
}
void put(Json&, const Unknown&) {}

}  // namespace

// The index isn't checked in these functions, so v must be one of the declared enumerators; a
// value cast from an arbitrary number could read beyond the table.
std::string_view to_string(AccessMode v) { return kAccessModes[static_cast<std::size_t>(v)]; }
std::string_view to_string(RunState v) { return kRunStates[static_cast<std::size_t>(v)]; }
std::string_view to_string(TerminalReason v) { return kTerminalReasons[static_cast<std::size_t>(v)]; }
std::string_view to_string(RequestReason v) { return kRequestReasons[static_cast<std::size_t>(v)]; }
std::string_view to_string(SubagentStatus v) { return kSubagentStatuses[static_cast<std::size_t>(v)]; }
std::string_view to_string(ApprovalDecision v) { return kDecisions[static_cast<std::size_t>(v)]; }
std::string_view to_string(GoalPhase v) { return kGoalPhases[static_cast<std::size_t>(v)]; }
std::string_view to_string(SurfaceOp v) { return kSurfaceOps[static_cast<std::size_t>(v)]; }
std::string_view to_string(FeedbackRating v) { return kRatings[static_cast<std::size_t>(v)]; }
std::string_view display_name(RunState v) { return kRunStateNames[static_cast<std::size_t>(v)]; }

std::optional<AccessMode> parse_access_mode(std::string_view name) {
  return parse_name<AccessMode>(kAccessModes, name);
}
std::optional<ApprovalDecision> parse_approval_decision(std::string_view name) {
  return parse_name<ApprovalDecision>(kDecisions, name);
}

std::string_view kind_name(const JournalEventKind& kind) {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kind_name; }, kind);
}

// std::visit instantiates the lambda for every event type, so an event without fields still needs
// an empty put overload, and a new type without one stops the build.
Json to_json(const JournalEventKind& kind) {
  return std::visit(
      [](const auto& e) {
        Json j = Json::object();
        // Written before put so that "kind" is the first key.
        j["kind"] = str(std::decay_t<decltype(e)>::kind_name);
        put(j, e);
        return j;
      },
      kind);
}

// The payload object, with its own "kind" key, sits under the outer "kind" beside the envelope and
// isn't merged into it.
Json to_json(const JournalEvent& event) {
  const JournalEnvelope& env = event.envelope;
  Json envelope = Json::object();
  envelope["protocol_version"] = env.protocol_version;
  envelope["session_id"] = env.session_id;
  envelope["thread_id"] = env.thread_id;
  envelope["turn_id"] = env.turn_id;
  envelope["sequence"] = env.sequence;
  envelope["event_id"] = env.event_id;
  envelope["timestamp_millis"] = env.timestamp_millis;
  Json out = Json::object();
  out["envelope"] = std::move(envelope);
  out["kind"] = to_json(event.kind);
  return out;
}

// A next_sequence of 0 is raised to 1. That leaves 0 free to mean "no events" in latest_sequence
// and to serve as the cursor before the first event in events_after.
Journal::Journal(std::string session_id, std::string thread_id, std::string turn_id, std::uint64_t next_sequence)
    : session_id_(std::move(session_id)),
      thread_id_(std::move(thread_id)),
      turn_id_(std::move(turn_id)),
      next_sequence_(next_sequence == 0 ? 1 : next_sequence) {}

// The event gets the value next_sequence_ had on entry: a new journal for turn-7 gives sequence 1
// and event id turn-7:1, then holds 2 for the next call. Once the maximum is reached, later events
// repeat that sequence and with it the id.
JournalEvent Journal::append(JournalEventKind kind) {
  const std::uint64_t sequence = next_sequence_;
  // Saturate rather than wrap: a wrapped sequence would sort before every earlier event.
  if (next_sequence_ != std::numeric_limits<std::uint64_t>::max()) ++next_sequence_;
  JournalEnvelope env;
  env.protocol_version = JOURNAL_PROTOCOL_VERSION;
  env.session_id = session_id_;
  env.thread_id = thread_id_;
  env.turn_id = turn_id_;
  env.sequence = sequence;
  env.event_id = turn_id_ + ":" + std::to_string(sequence);
  env.timestamp_millis = wall_clock_millis();
  events_.push_back(JournalEvent{std::move(env), std::move(kind)});
  return events_.back();
}

// The comparison is strict, so a reader passes the last sequence it has seen: with events 1, 2 and
// 3, cursor 1 returns copies of 2 and 3, and cursor 3 returns none.
std::vector<JournalEvent> Journal::events_after(std::uint64_t cursor) const {
  std::vector<JournalEvent> out;
  for (const auto& e : events_) {
    if (e.envelope.sequence > cursor) out.push_back(e);
  }
  return out;
}

// The last event has the highest number because append doesn't lower the counter.
std::uint64_t Journal::latest_sequence() const { return events_.empty() ? 0 : events_.back().envelope.sequence; }

}  // namespace quor::core
