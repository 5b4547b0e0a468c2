#pragma once
// The four request records of the harness commands and their strict decoders.
//
// A decoder takes the value of the argument `request` and the names repeated directly inside it (the JSON
// reader drops all but the last occurrence, so they are passed in beside the value). It answers the record or
// the reader's detail text ("missing field `run_id`", "unknown field `k`, expected one of …", "duplicate field
// `k`", "invalid length …", "invalid type: …"), which the dispatcher wraps as
// "invalid args `request` for command `{command}`: {detail}". Any JSON value is accepted as input: a value
// that is neither an object nor an array gets "invalid type: {found}, expected struct {Record}".

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quor/command_error.hpp"
#include "quor/core/journal.hpp"

namespace quor::harness {

struct CreateRunRequest {
  std::string run_id;
  std::string session_id;
  std::string thread_id;
  std::string turn_id;
  std::optional<core::AccessMode> access_mode;  // absent or null: read_only
  std::uint64_t context_window = 0;
};

struct GetEventsRequest {
  std::string run_id;
  std::uint64_t after_sequence = 0;
};

struct RunRequest {
  std::string run_id;
};

struct ResolveApprovalRequest {
  std::string run_id;
  std::string call_id;
  core::ApprovalDecision decision = core::ApprovalDecision::Denied;
};

std::variant<CreateRunRequest, std::string> decode_create_run_request(
    const Json& request, const std::vector<std::string>& duplicate_names);
std::variant<GetEventsRequest, std::string> decode_get_events_request(
    const Json& request, const std::vector<std::string>& duplicate_names);
std::variant<RunRequest, std::string> decode_run_request(const Json& request,
                                                        const std::vector<std::string>& duplicate_names);
std::variant<ResolveApprovalRequest, std::string> decode_resolve_approval_request(
    const Json& request, const std::vector<std::string>& duplicate_names);

}  // namespace quor::harness
