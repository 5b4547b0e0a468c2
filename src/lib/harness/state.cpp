#include "quor/harness/state.hpp"

#include <exception>
#include <utility>

namespace quor::harness {

HarnessLock::HarnessLock(HarnessState& state, std::unique_lock<std::mutex> lock)
    : state_(&state), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

HarnessLock::HarnessLock(HarnessLock&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      lock_(std::move(other.lock_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

HarnessLock::~HarnessLock() {
  // More exceptions in flight than when the lock was taken: the holder is unwinding with the table half changed.
  if (state_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
    state_->poisoned_ = true;
  }
}

core::RunRegistry& HarnessLock::registry() { return state_->registry_; }

Outcome<HarnessLock> lock_harness_state(HarnessState& state) {
  std::unique_lock<std::mutex> lock(state.mutex_);
  if (state.poisoned_) {
    lock.unlock();
    return command_error("state_unavailable", "Harness state lock is poisoned");
  }
  return HarnessLock(state, std::move(lock));
}

}  // namespace quor::harness
