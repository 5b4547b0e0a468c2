#pragma once
// One agent run: identity, access mode, state machine, tool calls, todos, subagents and its journal.
// The engine records and checks; every refusal is a CoreError and leaves the run exactly as it was.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quor/command_error.hpp"
#include "quor/core/journal.hpp"

namespace quor::core {

enum class CoreErrorKind {
  InvalidTransition,
  EmptyMetadata,
  EmptyToolCall,
  DuplicateToolCall,
  UnknownToolCall,
  ToolStatus,
  ParallelLimit,
  InvalidLimit,
  DecisionConflict,
  UnknownTodo,
  UnknownSubagent,
  SubagentFinished,
  UnfinishedSubagents,
};

enum class ToolCallStatus { AwaitingApproval, Ready, Running, Succeeded, Failed, Denied, Cancelled };

// The status as engine messages name it ("AwaitingApproval").
std::string_view display_name(ToolCallStatus v);
bool is_open(ToolCallStatus v);

struct CoreError {
  CoreErrorKind kind;
  std::string message;

  static CoreError invalid_transition(std::string_view op, RunState state);
  static CoreError empty_metadata(std::string_view field);
  static CoreError empty_tool_call();
  static CoreError duplicate_tool_call(std::string_view call_id);
  static CoreError unknown_tool_call(std::string_view call_id);
  static CoreError tool_status(std::string_view op, std::string_view call_id, ToolCallStatus status);
  static CoreError parallel_limit(std::uint64_t max);
  static CoreError invalid_limit(std::string_view name);
  static CoreError decision_conflict(std::string_view call_id);
  static CoreError unknown_todo(std::string_view id);
  static CoreError unknown_subagent(std::string_view id);
  static CoreError subagent_finished(std::string_view id);
  static CoreError unfinished_subagents();
};

struct RunMetadata {
  std::string session_id;
  std::string thread_id;
  std::string turn_id;
  AccessMode access_mode = AccessMode::ReadOnly;
};

struct TodoItem {
  std::string id;
  std::string content;
};

struct Subagent {
  std::string id;
  SubagentStatus status = SubagentStatus::Running;
};

struct ToolCall {
  std::string command;
  std::optional<ApprovalDecision> decision;
  ToolCallStatus status = ToolCallStatus::AwaitingApproval;
};

struct Run {
  Run(RunMetadata metadata, std::uint64_t context_window);

  RunMetadata metadata;
  std::uint64_t context_window;
  RunState state = RunState::Idle;
  Journal journal;
  std::vector<TodoItem> todos;
  std::vector<Subagent> subagents;
  std::map<std::string, ToolCall> tool_calls;  // ordered by call id: recomputations and cancels walk it in id order
};

// The three final states a run can be terminated into.
enum class FinalState { Completed, Cancelled, Failed };

// A new run in Idle; refused when session, thread or turn id is blank after trimming (checked in that order).
std::variant<Run, CoreError> create_run(std::uint64_t context_window, RunMetadata metadata);

// Idle → PreparingContext, journalling `run_started` and `state_changed`.
[[nodiscard]] std::optional<CoreError> start(Run& run, std::vector<TodoItem> todos);

// Records a decision for a call that awaits approval and recomputes the run state.
[[nodiscard]] std::optional<CoreError> resolve_approval(Run& run, const std::string& call_id,
                                                        ApprovalDecision decision);

// Ends an active run: open calls and running subagents are cancelled, then the final state and `terminal`.
[[nodiscard]] std::optional<CoreError> terminate(Run& run, FinalState final_state, TerminalReason reason,
                                                 std::optional<std::string> error_text);

inline std::vector<JournalEvent> events_after(const Journal& journal, std::uint64_t cursor) {
  return journal.events_after(cursor);
}

bool is_terminal(RunState state);

struct RunSnapshot {
  std::string run_id;
  RunState state = RunState::Idle;
  RunMetadata metadata;
  std::uint64_t latest_sequence = 0;
  bool executor_available = false;  // the host's runs never have an executor attached
};

RunSnapshot run_summary(const std::string& run_id, const Run& run);

// {"run_id","state","metadata":{"session_id","thread_id","turn_id","access_mode"},"latest_sequence","executor_available"}
Json to_json(const RunSnapshot& snapshot);

}  // namespace quor::core
