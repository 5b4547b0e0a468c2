#pragma once
// Writes, edits and commands held until the page decides. Each held operation carries everything it will
// do, so an approval applies exactly what was shown; an id is decided once and then forgotten. A full store
// refuses new operations rather than forget an older one.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "workspace.hpp"

namespace quord {

struct HeldWrite {
  std::string tool;  // "write_file" or "edit_file"
  std::vector<std::string> comps;
  std::string path;  // as the caller wrote it, for the answers
  bool existed = false;
  std::string before;
  std::string after;
};

struct HeldCommand {
  std::vector<std::string> cwd;  // below the workspace
  std::string command;
  int timeout_ms = 0;
  std::optional<double> clamped_from;  // the larger time limit that was asked for
  bool background = false;
  bool persistent = false;  // in the session's long-lived shell
  bool restart = false;     // a fresh one first
};

struct Held {
  std::string workspace;
  // The folder as it was open at the proposal: the approved operation acts below it even when the path has
  // come to name another folder (a link put in its place) meanwhile.
  std::shared_ptr<const Workspace> root;
  std::string session_id;
  std::string command;  // what the approval card shows
  long long created_ms = 0;
  std::variant<HeldWrite, HeldCommand> op;
};

class ApprovalStore {
 public:
  static constexpr std::size_t MAX_HELD = 256;

  // Keeps the operation and answers its new id; nullopt when MAX_HELD operations already wait.
  std::optional<std::string> hold(Held held);
  // Removes and answers the operation with this id, when it is there and `mine` accepts it; one that `mine`
  // refuses stays held.
  std::optional<Held> take(const std::string& id, const std::function<bool(const Held&)>& mine);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Held>> held_;  // oldest first
};

}  // namespace quord
