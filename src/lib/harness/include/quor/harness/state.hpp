#pragma once
// HarnessState: the managed run table behind the harness commands, one lock around the registry.
// std::mutex cannot poison, so the lock guard does it: an exception that unwinds through a holder marks the
// table poisoned for the rest of the process, and every later command answers `state_unavailable`.

#include <mutex>

#include "quor/command_error.hpp"
#include "quor/core/registry.hpp"

namespace quor::harness {

class HarnessState;

// Holds the table's lock; the registry is reachable only through it.
class HarnessLock {
 public:
  HarnessLock(HarnessLock&& other) noexcept;
  HarnessLock& operator=(HarnessLock&&) = delete;
  HarnessLock(const HarnessLock&) = delete;
  HarnessLock& operator=(const HarnessLock&) = delete;
  ~HarnessLock();

  core::RunRegistry& registry();

 private:
  friend Outcome<HarnessLock> lock_harness_state(HarnessState& state);
  HarnessLock(HarnessState& state, std::unique_lock<std::mutex> lock);

  HarnessState* state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

class HarnessState {
 public:
  HarnessState() = default;
  HarnessState(const HarnessState&) = delete;
  HarnessState& operator=(const HarnessState&) = delete;

 private:
  friend class HarnessLock;
  friend Outcome<HarnessLock> lock_harness_state(HarnessState& state);

  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_; never cleared
  core::RunRegistry registry_;
};

// The locked table, or `state_unavailable` "Harness state lock is poisoned" (the lock is released again).
Outcome<HarnessLock> lock_harness_state(HarnessState& state);

}  // namespace quor::harness
