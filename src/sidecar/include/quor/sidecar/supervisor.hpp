#pragma once
// The loop on the `quor-sidecar` thread: launch, wait for a compatible health answer, publish Ready,
// probe while serving, and after any failure stop the child, back off and launch again.

#include <cstdint>
#include <memory>
#include <string>

#include "quor/sidecar/child.hpp"
#include "quor/sidecar/policy.hpp"
#include "quor/sidecar/state.hpp"

namespace quor::sidecar {

// Returns only once the shutdown flag is seen; the child still in the slot is stopped on the way out.
void supervise_sidecar(SidecarLaunch launch, std::shared_ptr<SidecarShared> shared, SidecarPolicy policy = {});

// Restarting "{message}; restarting (attempt {attempt} of {attempts})" below the attempt limit, otherwise
// Failed "{message} (gave up after {attempt} attempts; retrying in {pause} s)". Returns the published text.
std::string publish_sidecar_failure(SidecarShared& shared, const std::string& message, std::uint32_t attempt,
                                    const SidecarPolicy& policy);

// Starts the supervisor thread (named `quor-sidecar`) and stores its handle, replacing (and no longer
// waiting for) any earlier one. When no thread can be started, publishes Failed.
void start_supervisor_thread(SidecarState& state, SidecarLaunch launch, SidecarPolicy policy = {});

}  // namespace quor::sidecar
