#pragma once
// The four harness command bodies over HarnessState. Each validates its decoded request before taking the
// table's lock, holds the lock for the rest of its work, and answers a JSON reply or a CommandError.
// An exception that escapes a body while it holds the lock poisons the table (see state.hpp) and propagates.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quor/command_error.hpp"
#include "quor/core/run.hpp"
#include "quor/harness/requests.hpp"
#include "quor/harness/state.hpp"

namespace quor::harness {

inline constexpr std::size_t MAX_REQUEST_TEXT_BYTES = 256;
inline constexpr std::uint64_t MIN_CONTEXT_WINDOW = 1;
inline constexpr std::uint64_t MAX_CONTEXT_WINDOW = 2000000;

// Accepted when not blank after Unicode trimming, at most 256 bytes as sent and free of control characters
// (U+0000–U+001F, U+007F–U+009F); otherwise `invalid_request` naming the field. The value is not changed.
std::optional<CommandError> validate_request_text(std::string_view field, std::string_view value);

CommandError harness_error_from_core(const core::CoreError& error);  // `invalid_transition`, the engine's message
CommandError run_not_found_error();                                  // `run_not_found` "Unknown run_id"

// → RunSnapshot of the new, started run.
Outcome<Json> harness_create_run(HarnessState& state, const CreateRunRequest& request);
// → {"run": RunSnapshot, "events": [JournalEvent…]} with the events after the cursor.
Outcome<Json> harness_get_events(HarnessState& state, const GetEventsRequest& request);
// → RunSnapshot; cancelling a cancelled run answers it again unchanged.
Outcome<Json> harness_cancel_run(HarnessState& state, const RunRequest& request);
// → RunSnapshot after recording the decision.
Outcome<Json> harness_resolve_approval(HarnessState& state, const ResolveApprovalRequest& request);

}  // namespace quor::harness
