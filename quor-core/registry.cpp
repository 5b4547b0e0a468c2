/*
 * Keeps runs by id up to MAX_RUNS; when the table is full, insert drops the oldest finished run to
 * make room, and refuses if none is finished.
 */
#include "quor/core/registry.hpp"

#include <algorithm>
#include <utility>

namespace quor::core {

Run* RunRegistry::find(const std::string& run_id) {
  auto it = runs_.find(run_id);
  return it == runs_.end() ? nullptr : &it->second;
}

const Run* RunRegistry::find(const std::string& run_id) const {
  auto it = runs_.find(run_id);
  return it == runs_.end() ? nullptr : &it->second;
}

// The pointer refers to an entry of creation_order_, so it must not be used once that entry is
// erased.
const std::string* RunRegistry::oldest_finished() const {
  for (const auto& id : creation_order_) {
    if (is_terminal(runs_.at(id).state)) return &id;
  }
  return nullptr;
}

bool RunRegistry::can_admit() const { return runs_.size() < MAX_RUNS || oldest_finished() != nullptr; }

bool RunRegistry::insert(std::string run_id, Run run) {
  if (runs_.count(run_id) != 0) return false;
  if (runs_.size() >= MAX_RUNS) {
    const std::string* victim = oldest_finished();
    if (victim == nullptr) return false;
    const std::string id = *victim;
    runs_.erase(id);
    creation_order_.erase(std::find(creation_order_.begin(), creation_order_.end(), id));
  }
  // Copied before run_id is moved into the map. Both containers must hold the same ids, since
  // oldest_finished looks them up with at.
  creation_order_.push_back(run_id);
  runs_.emplace(std::move(run_id), std::move(run));
  return true;
}

}  // namespace quor::core
