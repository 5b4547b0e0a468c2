/*
 * Keeps operations in a mutex-guarded list between hold and take, dropping those older than an
 * hour.
 */
#include "approvals.hpp"

#include "service.hpp"

namespace quord {
namespace {

// An undecided operation expires after an hour.
constexpr long long HOLD_MS = 60LL * 60 * 1000;

}  // namespace

std::optional<std::string> ApprovalStore::hold(Held held) {
  std::string id = "approval-" + random_id();
  held.created_ms = now_ms();
  std::lock_guard lock(mu_);
  // Expired entries go first, so they don't count against MAX_HELD.
  std::erase_if(held_, [&](const auto& e) { return held.created_ms - e.second.created_ms > HOLD_MS; });
  if (held_.size() >= MAX_HELD) return std::nullopt;
  held_.emplace_back(id, std::move(held));
  return id;
}

std::optional<Held> ApprovalStore::take(const std::string& id, const std::function<bool(const Held&)>& mine) {
  std::lock_guard lock(mu_);
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->first == id) {
      // Runs with mu_ locked, so `mine` must not call back into this store.
      if (!mine(it->second)) return std::nullopt;
      Held h = std::move(it->second);
      held_.erase(it);
      // Checked after the erase: an expired operation is removed yet not answered.
      if (now_ms() - h.created_ms > HOLD_MS) return std::nullopt;
      return h;
    }
  }
  return std::nullopt;
}

}  // namespace quord
