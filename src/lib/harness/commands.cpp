/*
 * Carries out the create, read, cancel and approve requests against one shared table of runs. Each
 * command follows the same path: text fields pass validate_request_text, lock_harness_state gives
 * access to the registry, the run is built or looked up, and the core engine makes the change.
 * Replies are built from core::run_summary while the lock is still held, so they show the state
 * the command left behind. Engine refusals go through harness_error_from_core; the other
 * rejections carry their own codes.
 */
#include "quor/harness/commands.hpp"

#include <algorithm>
#include <utility>

#include "quor/text.hpp"

namespace quor::harness {
namespace {

// Takes decoded code points, not bytes: U+0418 is the bytes D0 98 in UTF-8, and a bytewise test
// would mistake 98 for a C1 control.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

CommandError invalid_request(std::string message) { return command_error("invalid_request", std::move(message)); }

}  // namespace

std::optional<CommandError> validate_request_text(std::string_view field, std::string_view value) {
  std::u32string cps;
  // The size test comes first so that an oversized value is never decoded, and decoding must
  // precede none_of because it fills cps. A value that fails to decode gets the same message as a
  // blank or overlong one.
  const bool ok = value.size() <= MAX_REQUEST_TEXT_BYTES && text::decode_utf8(value, cps) &&
                  !text::trim(value).empty() &&
                  std::none_of(cps.begin(), cps.end(), is_control);
  if (ok) return std::nullopt;
  return invalid_request(std::string(field) + " must contain 1–" + std::to_string(MAX_REQUEST_TEXT_BYTES) +
                         " bytes and no control characters");
}

CommandError harness_error_from_core(const core::CoreError& error) {
  return command_error("invalid_transition", error.message);
}

CommandError run_not_found_error() { return command_error("run_not_found", "Unknown run_id"); }

Outcome<Json> harness_create_run(HarnessState& state, const CreateRunRequest& request) {
  // The order of this table decides which error is reported when several fields are bad. The
  // pointers avoid copying the strings.
  const std::pair<std::string_view, const std::string*> texts[] = {{"run_id", &request.run_id},
                                                                     {"session_id", &request.session_id},
                                                                     {"thread_id", &request.thread_id},
                                                                     {"turn_id", &request.turn_id}};
  for (const auto& [field, value] : texts) {
    if (auto err = validate_request_text(field, *value)) return *err;
  }
  // Both bounds are inclusive, so 1 and 2000000 pass.
  if (request.context_window < MIN_CONTEXT_WINDOW || request.context_window > MAX_CONTEXT_WINDOW) {
    return invalid_request("context_window must be between " + std::to_string(MIN_CONTEXT_WINDOW) + " and " +
                           std::to_string(MAX_CONTEXT_WINDOW));
  }

  // Held until return, so the duplicate check and the insert form one step and two calls with the
  // same run_id cannot both succeed.
  auto locked = lock_harness_state(state);
  if (!locked) return locked.error();
  core::RunRegistry& registry = locked.value().registry();

  // A known id is a duplicate even when the table is full.
  if (registry.contains(request.run_id)) return command_error("duplicate_run", "run_id already exists");
  if (!registry.can_admit()) return command_error("capacity_reached", "Process-local run capacity reached");

  core::RunMetadata metadata{request.session_id, request.thread_id, request.turn_id,
                             request.access_mode.value_or(core::AccessMode::ReadOnly)};
  // The run stays a local value until the insert below, so a refusal from create_run or start
  // leaves the table unchanged.
  auto created = core::create_run(request.context_window, std::move(metadata));
  if (auto* err = std::get_if<core::CoreError>(&created)) return harness_error_from_core(*err);
  core::Run run = std::move(std::get<core::Run>(created));
  if (auto err = core::start(run, {})) return harness_error_from_core(*err);

  // The snapshot must be taken before the run is moved into the registry.
  Json snapshot = core::to_json(core::run_summary(request.run_id, run));
  registry.insert(request.run_id, std::move(run));
  return snapshot;
}

Outcome<Json> harness_get_events(HarnessState& state, const GetEventsRequest& request) {
  if (auto err = validate_request_text("run_id", request.run_id)) return *err;
  auto locked = lock_harness_state(state);
  if (!locked) return locked.error();
  const core::Run* run = locked.value().registry().find(request.run_id);
  if (run == nullptr) return run_not_found_error();
  // A cursor equal to the head is valid and yields no events: with head 2, cursor 2 answers an
  // empty list and cursor 3 is rejected.
  if (run->journal.latest_sequence() < request.after_sequence) {
    return command_error("invalid_cursor", "after_sequence exceeds the journal head");
  }
  Json events = Json::array();
  for (const auto& e : core::events_after(run->journal, request.after_sequence)) events.push_back(core::to_json(e));
  Json out = Json::object();
  out["run"] = core::to_json(core::run_summary(request.run_id, *run));
  out["events"] = std::move(events);
  return out;
}

Outcome<Json> harness_cancel_run(HarnessState& state, const RunRequest& request) {
  if (auto err = validate_request_text("run_id", request.run_id)) return *err;
  auto locked = lock_harness_state(state);
  if (!locked) return locked.error();
  core::Run* run = locked.value().registry().find(request.run_id);
  if (run == nullptr) return run_not_found_error();
  // Skipping terminate for a cancelled run keeps its journal as it is, so a repeated cancel adds
  // no events.
  if (run->state != core::RunState::Cancelled) {
    if (auto err = core::terminate(*run, core::FinalState::Cancelled, core::TerminalReason::Cancelled, std::nullopt)) {
      return harness_error_from_core(*err);
    }
  }
  return core::to_json(core::run_summary(request.run_id, *run));
}

Outcome<Json> harness_resolve_approval(HarnessState& state, const ResolveApprovalRequest& request) {
  if (auto err = validate_request_text("run_id", request.run_id)) return *err;
  if (auto err = validate_request_text("call_id", request.call_id)) return *err;
  auto locked = lock_harness_state(state);
  if (!locked) return locked.error();
  core::Run* run = locked.value().registry().find(request.run_id);
  if (run == nullptr) return run_not_found_error();
  // Changes the run in place inside the registry, so the summary below already reflects the
  // decision.
  if (auto err = core::resolve_approval(*run, request.call_id, request.decision)) return harness_error_from_core(*err);
  return core::to_json(core::run_summary(request.run_id, *run));
}

}  // namespace quor::harness
