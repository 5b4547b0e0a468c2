#pragma once
// The process-local table of runs, keyed by run id (compared byte for byte), with a fixed capacity.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "quor/core/run.hpp"

namespace quor::core {

class RunRegistry {
 public:
  static constexpr std::size_t MAX_RUNS = 1024;

  Run* find(const std::string& run_id);
  const Run* find(const std::string& run_id) const;
  bool contains(const std::string& run_id) const { return runs_.count(run_id) != 0; }
  std::size_t size() const { return runs_.size(); }

  // Whether a new run fits: there is room, or a finished run can make way for it.
  bool can_admit() const;

  // Inserts a run under a new id. A full table first drops its oldest finished run, so finished runs
  // never lock out new ones; callers check can_admit() and contains() first. False when it did not fit.
  bool insert(std::string run_id, Run run);

 private:
  const std::string* oldest_finished() const;

  std::map<std::string, Run> runs_;
  std::vector<std::string> creation_order_;
};

}  // namespace quor::core
