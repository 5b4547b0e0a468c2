#pragma once
// The supervisor's managed state: the shared record (child slot, published status, shutdown flag), the
// supervisor-handle slot and the stop-all lock. At most one of the named locks is held at a time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "quor/sidecar/child.hpp"
#include "quor/sidecar/lock.hpp"

namespace quor::sidecar {

struct Starting {
  bool operator==(const Starting&) const = default;
};
struct Restarting {
  std::string message;
  bool operator==(const Restarting&) const = default;
};
struct Ready {
  std::string url;  // "http://127.0.0.1:{port}"
  std::string token;
  bool operator==(const Ready&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
using SidecarStatus = std::variant<Starting, Restarting, Ready, Failed>;

struct SidecarShared {
  NamedMutex child_mutex{"sidecar child mutex"};
  std::unique_ptr<SidecarChild> child;

  NamedMutex status_mutex{"sidecar status mutex"};
  std::condition_variable status_changed;
  SidecarStatus status = Starting{};
  std::uint64_t status_changes = 0;

  std::atomic<bool> shutdown{false};  // set by stop-all; cleared only by resume_sidecar
};

struct SupervisorSlot {
  NamedMutex mutex{"sidecar supervisor mutex"};
  std::optional<std::thread> thread;
  ~SupervisorSlot();
};

struct SidecarState {
  std::shared_ptr<SidecarShared> shared;
  std::shared_ptr<SupervisorSlot> supervisor;
  std::shared_ptr<NamedMutex> shutdown_lock;  // "sidecar shutdown mutex": guards no data, serialises stop-all
};

SidecarState new_sidecar_state();

// Replaces the status, advances the change count and wakes every waiter.
void publish_sidecar_status(SidecarShared& shared, SidecarStatus status);
SidecarStatus current_sidecar_status(SidecarShared& shared);

// Child slot operations; each holds the child lock only for the swap, so a child is always stopped
// (dropped) outside it.
std::unique_ptr<SidecarChild> take_sidecar_child(SidecarShared& shared);
void store_sidecar_child(SidecarShared& shared, std::unique_ptr<SidecarChild> child);

struct ChildState {
  bool exited = false;
  std::optional<ChildExit> status;
};
// Marks the child in the slot as one that proved itself on its port.
void mark_sidecar_child_verified(SidecarShared& shared);

// An empty slot, or a failed query, reads as "not exited".
ChildState poll_sidecar_child(SidecarShared& shared);

// Waits until `duration` has passed or the shutdown flag is set; status publications only re-check.
void wait_or_shutdown(SidecarShared& shared, std::chrono::milliseconds duration);

}  // namespace quor::sidecar
