// The four harness commands: the `request` record through its strict decoder, then the run table.

#include <exception>

#include "commands.hpp"
#include "quor/harness/commands.hpp"
#include "quor/harness/requests.hpp"
#include "quor/harness/state.hpp"
#include "quor/json_parse.hpp"

namespace quor::lib {
namespace {

// Shared path of the four commands: take the "request" argument, decode it strictly, then run
// `body` on the harness state. It all happens on the calling thread, and each early return follows
// a rejection already sent.
template <class Request, class Decode, class Body>
void harness_command(shell::Invocation& inv, const char* name, Decode decode, Body body) {
  Json request;
  if (!take_value(inv, name, "request", request)) return;
  // The decoder gets the duplicate keys recorded under /request separately from the value, so it
  // can judge them too.
  auto decoded = decode(request, duplicates_at(inv.duplicates, "/request"));
  // Index 1 is the decoder's refusal; it is wrapped with the argument and command names, and the
  // run table is not touched.
  if (decoded.index() == 1) {
    inv.reply.reject(Json(invalid_args("request", name, std::get<1>(decoded))));
    return;
  }
  // The lookup stands outside the try block, so an exception from it is not reported as a poisoned
  // lock.
  auto& state = inv.app->state<harness::HarnessState>();
  try {
    reply_outcome(inv, body(state, std::get<0>(decoded)));
  } catch (const std::exception&) {
    // The lock guard has marked the table poisoned; every later call says so too.
    reply_outcome(inv, CommandError{"state_unavailable", "Harness state lock is poisoned"});
  }
}

}  // namespace

// The name comes from the command table and serves only the argument error texts; the switch pairs
// each command with its decoder and body.
void run_harness_command(Command c, shell::Invocation& inv) {
  const char* name = command_info(c).name;
  switch (c) {
    case Command::harness_create_run:
      harness_command<harness::CreateRunRequest>(inv, name, harness::decode_create_run_request,
                                                 harness::harness_create_run);
      return;
    case Command::harness_get_events:
      harness_command<harness::GetEventsRequest>(inv, name, harness::decode_get_events_request,
                                                 harness::harness_get_events);
      return;
    case Command::harness_cancel_run:
      harness_command<harness::RunRequest>(inv, name, harness::decode_run_request, harness::harness_cancel_run);
      return;
    case Command::harness_resolve_approval:
      harness_command<harness::ResolveApprovalRequest>(inv, name, harness::decode_resolve_approval_request,
                                                       harness::harness_resolve_approval);
      return;
    // Reached only if the outer routing sends a command that is not one of the four.
    default:
      reject_unrouted(inv);
      return;
  }
}

}  // namespace quor::lib
