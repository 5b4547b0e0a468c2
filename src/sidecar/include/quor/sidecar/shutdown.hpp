#pragma once
// Stop-all: the daemon child and the supervisor thread are gone when it returns.

#include "quor/sidecar/state.hpp"

namespace quor::sidecar {

// Sets the shutdown flag, stops the child, wakes every waiter and joins the supervisor (detaches it when
// called on the supervisor thread), then publishes Failed "the bundled quor daemon was stopped" so no one is
// handed a dead address. Blocking, never fails, idempotent: a later call finds nothing and returns at once.
void shutdown_sidecar(SidecarState& state);

inline constexpr const char* SIDECAR_STOPPED_MESSAGE = "the bundled quor daemon was stopped";

}  // namespace quor::sidecar
