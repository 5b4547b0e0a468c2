#include "quor/sidecar/shutdown.hpp"

#include <system_error>
#include <thread>

namespace quor::sidecar {

void shutdown_sidecar(SidecarState& state) {
  if (!state.shared || !state.supervisor || !state.shutdown_lock) return;
  with_lock(*state.shutdown_lock, [&] {
    SidecarShared& s = *state.shared;
    s.shutdown.store(true);
    std::unique_ptr<SidecarChild> child = take_sidecar_child(s);
    bool stopped_something = child != nullptr;
    child.reset();  // the stop sequence, holding only the stop-all lock
    // Passing through the status lock orders the flag before any waiter's next check.
    with_lock(s.status_mutex, [] {});
    s.status_changed.notify_all();
    std::optional<std::thread> handle =
        with_lock(state.supervisor->mutex, [&] { return std::exchange(state.supervisor->thread, std::nullopt); });
    if (handle) {
      stopped_something = true;
      if (handle->get_id() == std::this_thread::get_id()) {
        handle->detach();
      } else if (handle->joinable()) {
        try {
          handle->join();
        } catch (const std::system_error&) {
          // On the way out of the process; nothing to do but go on.
        }
      }
    }
    if (stopped_something) publish_sidecar_status(s, Failed{SIDECAR_STOPPED_MESSAGE});
  });
}

}  // namespace quor::sidecar
