/*
 * Holds the rules for moving a run from creation to its end. create_run checks the ids, start
 * leaves Idle, resolve_approval settles one tool call and recomputes the run state, and terminate
 * closes whatever is still open. State changes here go through change_state, so run.state and the
 * journal agree. The last three test their preconditions before touching the run and return a
 * CoreError on refusal or nullopt on success, so a refused call leaves no partial change.
 */
#include "quor/core/run.hpp"

#include <array>
#include <utility>

#include "quor/text.hpp"

namespace quor::core {
namespace {

constexpr std::array<std::string_view, 7> kToolStatusNames = {"AwaitingApproval", "Ready",  "Running",  "Succeeded",
                                                              "Failed",           "Denied", "Cancelled"};

constexpr std::string_view kAbortedBeforeDispatch = "Aborted before dispatch (cancelled)";

CoreError make(CoreErrorKind kind, std::string message) { return CoreError{kind, std::move(message)}; }

std::string s(std::string_view v) { return std::string(v); }

// An id made only of whitespace counts as blank, but the stored value isn't trimmed: " s" passes
// and keeps its space.
bool blank(const std::string& v) { return text::trim(v).empty(); }

// The switch has no default, which lets a compiler warn about a new enumerator; the return after
// it covers a value outside the enum.
RunState to_run_state(FinalState f) {
  switch (f) {
    case FinalState::Completed: return RunState::Completed;
    case FinalState::Cancelled: return RunState::Cancelled;
    case FinalState::Failed: return RunState::Failed;
  }
  return RunState::Failed;
}

// Idle and the three finished states fall to default. Idle is thus neither active nor terminal, so
// this isn't the opposite of is_terminal.
bool is_active(RunState state) {
  switch (state) {
    case RunState::PreparingContext:
    case RunState::ModelStreaming:
    case RunState::CollectingTools:
    case RunState::AwaitingApproval:
    case RunState::ExecutingTools:
    case RunState::Compacting:
      return true;
    default:
      return false;
  }
}

// Saves the old state before overwriting it, as the StateChanged event needs both ends. It doesn't
// check the transition; that is left to the callers.
void change_state(Run& run, RunState to) {
  const RunState from = run.state;
  run.state = to;
  run.journal.append(event::StateChanged{from, to});
}

}  // namespace

std::string_view display_name(ToolCallStatus v) { return kToolStatusNames[static_cast<std::size_t>(v)]; }

bool is_open(ToolCallStatus v) {
  return v == ToolCallStatus::AwaitingApproval || v == ToolCallStatus::Ready || v == ToolCallStatus::Running;
}

bool is_terminal(RunState state) {
  return state == RunState::Completed || state == RunState::Cancelled || state == RunState::Failed;
}

// The state is shown by display_name, not by its JSON spelling: a second start gives "start is not
// allowed in state PreparingContext".
CoreError CoreError::invalid_transition(std::string_view op, RunState state) {
  return make(CoreErrorKind::InvalidTransition, s(op) + " is not allowed in state " + s(display_name(state)));
}
CoreError CoreError::empty_metadata(std::string_view field) {
  return make(CoreErrorKind::EmptyMetadata, "run metadata field " + s(field) + " must not be empty");
}
CoreError CoreError::empty_tool_call() {
  return make(CoreErrorKind::EmptyToolCall, "tool call id and command must not be empty");
}
CoreError CoreError::duplicate_tool_call(std::string_view call_id) {
  return make(CoreErrorKind::DuplicateToolCall, "tool call id already exists: " + s(call_id));
}
CoreError CoreError::unknown_tool_call(std::string_view call_id) {
  return make(CoreErrorKind::UnknownToolCall, "unknown tool call: " + s(call_id));
}
CoreError CoreError::tool_status(std::string_view op, std::string_view call_id, ToolCallStatus status) {
  return make(CoreErrorKind::ToolStatus, s(op) + " is not allowed for tool " + s(call_id) + " in status " +
                                             s(display_name(status)));
}
CoreError CoreError::parallel_limit(std::uint64_t max) {
  return make(CoreErrorKind::ParallelLimit, "parallel tool limit reached (max " + std::to_string(max) + ")");
}
CoreError CoreError::invalid_limit(std::string_view name) {
  return make(CoreErrorKind::InvalidLimit, "invalid limit: " + s(name));
}
CoreError CoreError::decision_conflict(std::string_view call_id) {
  return make(CoreErrorKind::DecisionConflict, "approval decision conflicts with recorded decision for " + s(call_id));
}
CoreError CoreError::unknown_todo(std::string_view id) { return make(CoreErrorKind::UnknownTodo, "unknown todo: " + s(id)); }
CoreError CoreError::unknown_subagent(std::string_view id) {
  return make(CoreErrorKind::UnknownSubagent, "unknown subagent: " + s(id));
}
CoreError CoreError::subagent_finished(std::string_view id) {
  return make(CoreErrorKind::SubagentFinished, "subagent already finished: " + s(id));
}
CoreError CoreError::unfinished_subagents() {
  return make(CoreErrorKind::UnfinishedSubagents, "run has unfinished subagents");
}

// The journal takes its ids from the metadata member because meta has been moved from by then, so
// metadata must be declared before journal in the class.
Run::Run(RunMetadata meta, std::uint64_t window)
    : metadata(std::move(meta)),
      context_window(window),
      journal(metadata.session_id, metadata.thread_id, metadata.turn_id) {}

// Fields are checked in a fixed order and the first blank one is named; with all three empty the
// message names session_id.
std::variant<Run, CoreError> create_run(std::uint64_t context_window, RunMetadata metadata) {
  if (blank(metadata.session_id)) return CoreError::empty_metadata("session_id");
  if (blank(metadata.thread_id)) return CoreError::empty_metadata("thread_id");
  if (blank(metadata.turn_id)) return CoreError::empty_metadata("turn_id");
  return Run(std::move(metadata), context_window);
}

std::optional<CoreError> start(Run& run, std::vector<TodoItem> todos) {
  if (run.state != RunState::Idle) return CoreError::invalid_transition("start", run.state);
  run.journal.append(event::RunStarted{static_cast<std::uint64_t>(todos.size()), run.metadata.access_mode});
  run.todos = std::move(todos);
  change_state(run, RunState::PreparingContext);
  return std::nullopt;
}

// The order of the checks decides the error. Cancelled and Failed refuse at once, but Completed
// goes on, so repeating a recorded answer after completion still succeeds. The recorded decision
// is compared before the run state, which lets a repeat succeed even when the run has already
// moved to ExecutingTools.
std::optional<CoreError> resolve_approval(Run& run, const std::string& call_id, ApprovalDecision decision) {
  constexpr std::string_view op = "resolve_approval";
  if (run.state == RunState::Cancelled || run.state == RunState::Failed) {
    return CoreError::invalid_transition(op, run.state);
  }
  auto it = run.tool_calls.find(call_id);
  if (it == run.tool_calls.end()) return CoreError::unknown_tool_call(call_id);
  ToolCall& call = it->second;
  if (call.decision) {
    if (*call.decision == decision) return std::nullopt;  // a repeated answer is not a new event
    return CoreError::decision_conflict(call_id);
  }
  if (run.state != RunState::AwaitingApproval) return CoreError::invalid_transition(op, run.state);
  if (call.status != ToolCallStatus::AwaitingApproval) return CoreError::tool_status(op, call_id, call.status);

  call.decision = decision;
  call.status = decision == ApprovalDecision::Approved ? ToolCallStatus::Ready : ToolCallStatus::Denied;
  run.journal.append(event::ApprovalResolved{call_id, decision});

  // A call still waiting outranks one that can run. With a approved and b waiting the run stays in
  // AwaitingApproval; denying b then gives ExecutingTools, as a is Ready. With both denied nothing
  // can run and the state goes back to PreparingContext.
  bool awaiting = false;
  bool runnable = false;
  for (const auto& [id, c] : run.tool_calls) {
    awaiting = awaiting || c.status == ToolCallStatus::AwaitingApproval;
    runnable = runnable || c.status == ToolCallStatus::Ready || c.status == ToolCallStatus::Running;
  }
  const RunState next = awaiting   ? RunState::AwaitingApproval
                        : runnable ? RunState::ExecutingTools
                                   : RunState::PreparingContext;
  if (next != run.state) change_state(run, next);
  return std::nullopt;
}

// Closes open work first and writes Terminal last, after the state change, so a reader of the
// journal sees the cancellations before the end. An Idle or finished run is refused, which also
// keeps a second Terminal event out.
std::optional<CoreError> terminate(Run& run, FinalState final_state, TerminalReason reason,
                                   std::optional<std::string> error_text) {
  if (!is_active(run.state)) return CoreError::invalid_transition("terminate", run.state);
  for (auto& [id, call] : run.tool_calls) {
    if (!is_open(call.status)) continue;
    const ToolCallStatus was = call.status;
    call.status = ToolCallStatus::Cancelled;
    // A running call was already dispatched and gets ToolCancelled; one that was Ready or
    // AwaitingApproval gets an error result instead.
    if (was == ToolCallStatus::Running) {
      run.journal.append(event::ToolCancelled{id});
    } else {
      run.journal.append(event::ToolResult{id, std::string(kAbortedBeforeDispatch), true});
    }
  }
  for (auto& sub : run.subagents) {
    if (sub.status != SubagentStatus::Running) continue;
    sub.status = SubagentStatus::Cancelled;
    run.journal.append(event::SubagentFinished{sub.id, SubagentStatus::Cancelled});
  }
  if (error_text) run.journal.append(event::RunError{std::move(*error_text)});
  change_state(run, to_run_state(final_state));
  run.journal.append(event::Terminal{reason});
  return std::nullopt;
}

// Copies the metadata, so the snapshot keeps its values when the run changes later; a run without
// events reports latest_sequence 0.
RunSnapshot run_summary(const std::string& run_id, const Run& run) {
  RunSnapshot snap;
  snap.run_id = run_id;
  snap.state = run.state;
  snap.metadata = run.metadata;
  snap.latest_sequence = run.journal.latest_sequence();
  snap.executor_available = false;
  return snap;
}

Json to_json(const RunSnapshot& snapshot) {
  Json metadata = Json::object();
  metadata["session_id"] = snapshot.metadata.session_id;
  metadata["thread_id"] = snapshot.metadata.thread_id;
  metadata["turn_id"] = snapshot.metadata.turn_id;
  metadata["access_mode"] = std::string(to_string(snapshot.metadata.access_mode));
  Json out = Json::object();
  out["run_id"] = snapshot.run_id;
  out["state"] = std::string(to_string(snapshot.state));
  out["metadata"] = std::move(metadata);
  out["latest_sequence"] = snapshot.latest_sequence;
  out["executor_available"] = snapshot.executor_available;
  return out;
}

}  // namespace quor::core
