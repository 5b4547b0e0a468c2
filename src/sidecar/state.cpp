/*
 * Holds what the supervisor thread and its callers share: the status, the child slot and the
 * shutdown flag. Status and child have separate locks, so stopping a child never holds up a status
 * reader. Publishing wakes everyone waiting on the condition variable, including a supervisor in
 * its pause.
 */
#include "quor/sidecar/state.hpp"

namespace quor::sidecar {

// Destroying a std::thread that is still joinable would call std::terminate.
SupervisorSlot::~SupervisorSlot() {
  // A thread still registered at process end is not waited for here; stop-all joins it.
  if (thread && thread->joinable()) thread->detach();
}

SidecarState new_sidecar_state() {
  return SidecarState{std::make_shared<SidecarShared>(), std::make_shared<SupervisorSlot>(),
                      std::make_shared<NamedMutex>("sidecar shutdown mutex")};
}

void publish_sidecar_status(SidecarShared& shared, SidecarStatus status) {
  with_lock(shared.status_mutex, [&] {
    shared.status = std::move(status);
    // Counts each publication, even when the new status equals the old one.
    ++shared.status_changes;
  });
  shared.status_changed.notify_all();
}

SidecarStatus current_sidecar_status(SidecarShared& shared) {
  return with_lock(shared.status_mutex, [&] { return shared.status; });
}

std::unique_ptr<SidecarChild> take_sidecar_child(SidecarShared& shared) {
  return with_lock(shared.child_mutex, [&] { return std::move(shared.child); });
}

void store_sidecar_child(SidecarShared& shared, std::unique_ptr<SidecarChild> child) {
  // Swapped under the lock but destroyed after it, because stopping a child can take time and
  // would block polling.
  std::unique_ptr<SidecarChild> previous =
      with_lock(shared.child_mutex, [&] { return std::exchange(shared.child, std::move(child)); });
  previous.reset();  // stops it, outside the lock
}

void mark_sidecar_child_verified(SidecarShared& shared) {
  with_lock(shared.child_mutex, [&] {
    if (shared.child) shared.child->mark_verified();
  });
}

ChildState poll_sidecar_child(SidecarShared& shared) {
  return with_lock(shared.child_mutex, [&] {
    // An empty slot gives the same answer as a running child.
    ChildState s;
    if (shared.child && shared.child->poll() == ChildPoll::Exited) {
      s.exited = true;
      s.status = shared.child->exit_status();
    }
    return s;
  });
}

void wait_or_shutdown(SidecarShared& shared, std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  with_lock(shared.status_mutex, [&](std::unique_lock<std::mutex>& lock) {
    // Ordinary status changes wake this too, so both conditions are checked again; the fixed
    // deadline keeps the total wait unchanged.
    while (!shared.shutdown.load() && std::chrono::steady_clock::now() < deadline) {
      shared.status_changed.wait_until(lock, deadline);
    }
  });
}

}  // namespace quor::sidecar
