#pragma once
// Long-lived shells, one per workspace and session, so `cd`, exported variables and functions carry over
// from one command to the next. Each command is handed over inside a quoted here-document and followed by
// a marker line that carries its exit status and the shell's working folder.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "process.hpp"

namespace quord {

class PersistentShells {
 public:
  // Runs `command` in the shell of `key` (a fresh one with `restart`, or when none is alive), started in
  // `start_dir_fd`; `cd_to` (when not empty) is entered first. A time-out, too much output or a caller that
  // went away ends that shell with its whole group. `cwd` is the shell's folder afterwards.
  RunResult run(const std::string& key, int start_dir_fd, const std::string& cd_to, const std::string& command,
                bool restart, const RunLimits& limits, std::string& cwd);

 private:
  struct Shell;
  std::shared_ptr<Shell> shell_for(const std::string& key, int start_dir_fd, bool restart, std::string& error);
  void drop(const std::string& key, const std::shared_ptr<Shell>& shell);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Shell>> shells_;
};

}  // namespace quord
