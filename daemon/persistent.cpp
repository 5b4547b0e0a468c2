/*
 * Runs commands in long-lived /bin/sh processes kept in a map by key, so a folder or variable set
 * by one command is there for the next. run() gets a shell from shell_for(), writes it a script
 * that ends by printing a random marker, and polls both output pipes until the marker has come
 * through each. mu_ guards the map, while each shell's own mutex serialises its commands. A
 * command that is cut short costs the shell, which drop() ends.
 */
#include "persistent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "service.hpp"
#include "quor/fd_write.hpp"

namespace quord {

// The map and a running command share ownership, so a shell taken out of the map stays valid until
// that command returns.
struct PersistentShells::Shell {
  pid_t pid = -1;
  Fd in, out, err;
  std::mutex run;  // one command at a time per shell
};

namespace {

using Clock = std::chrono::steady_clock;

// Shells kept at once; the oldest is ended to make room.
constexpr std::size_t MAX_SHELLS = 16;

// Closes the quote, adds an escaped one and reopens it: it's becomes 'it'\''s'.
std::string single_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The text the shell reads for one command. The command stays inside a here-document whose end word is
// random, so no quote or line of it can break out, and it reads /dev/null, not the shell's own input.
std::string script_for(const std::string& marker, const std::string& cd_to, const std::string& command) {
  std::string s = "__quor_cmd=$(cat <<'" + marker + "'\n" + command + "\n" + marker + "\n)\n";
  // eval runs the text in the shell itself, not in a subshell, which is what lets cd and export
  // last.
  std::string run = "eval \"$__quor_cmd\" </dev/null";
  if (!cd_to.empty()) run = "if cd -- " + single_quoted(cd_to) + "; then " + run + "; fi";
  s += run + "\n__quor_rc=$?\n";
  // The leading newline puts the marker at the start of a line even after output that lacks a
  // final newline; run() cuts it off together with the marker.
  s += "printf '\\n%s %s %s\\n' '" + marker + "' \"$__quor_rc\" \"$(pwd)\"\n";
  s += "printf '\\n%s\\n' '" + marker + "' >&2\n";
  return s;
}

// One read per poll round: end of file or a real error clears `open`, while EINTR and EAGAIN leave
// it for the next round.
void read_some(int fd, std::string& to, bool& open) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    open = false;
    return;
  }
  to.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::shared_ptr<PersistentShells::Shell> PersistentShells::shell_for(const std::string& key, int start_dir_fd,
                                                                     bool restart, std::string& error) {
  std::vector<pid_t> ending;  // ended outside the lock; a command running in one of them then sees it close
  std::shared_ptr<Shell> shell;
  {
    std::lock_guard lock(mu_);
    auto it = shells_.find(key);
    if (it != shells_.end()) {
      // has_exited() leaves the status unreaped, so end_group() below can still collect it.
      if (!restart && !has_exited(it->second->pid)) return it->second;
      ending.push_back(it->second->pid);
      shells_.erase(it);
    }
    if (shells_.size() >= MAX_SHELLS) {
      ending.push_back(shells_.begin()->second->pid);
      shells_.erase(shells_.begin());
    }
    // exec keeps the pid, so the group leader is the very shell that reads its commands from
    // stdin.
    Spawned s = spawn_command("exec /bin/sh -s", start_dir_fd, true);
    if (s.pid < 0) {
      error = s.error;
    } else {
      shell = std::make_shared<Shell>();
      shell->pid = s.pid;
      shell->in = std::move(s.in);
      shell->out = std::move(s.out);
      shell->err = std::move(s.err);
      fcntl(shell->out.get(), F_SETFL, O_NONBLOCK);
      fcntl(shell->err.get(), F_SETFL, O_NONBLOCK);
      shells_[key] = shell;
    }
  }
  for (pid_t pid : ending) end_group(pid);
  return shell;
}

void PersistentShells::drop(const std::string& key, const std::shared_ptr<Shell>& shell) {
  end_group(shell->pid);
  std::lock_guard lock(mu_);
  auto it = shells_.find(key);
  // Another call may have put a new shell under this key meanwhile; that one has to stay.
  if (it != shells_.end() && it->second == shell) shells_.erase(it);
}

RunResult PersistentShells::run(const std::string& key, int start_dir_fd, const std::string& cd_to,
                                const std::string& command, bool restart, const RunLimits& limits, std::string& cwd) {
  RunResult r;
  auto shell = shell_for(key, start_dir_fd, restart, r.error);
  if (!shell) return r;
  std::lock_guard busy(shell->run);
  const std::string marker = "__QUOR_END_" + random_id();
  if (!quor::write_all(shell->in.get(), script_for(marker, cd_to, command))) {
    drop(key, shell);
    r.error = "the persistent shell is gone";
    return r;
  }
  const std::string out_mark = "\n" + marker + " ";
  const std::string err_mark = "\n" + marker + "\n";
  // The clock starts after the wait for shell->run and the write, so time queued behind another
  // command does not count.
  auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeout_ms);
  bool out_open = true, err_open = true;
  std::size_t out_at = std::string::npos, err_at = std::string::npos;
  // The marker line on stdout must be whole, as a read can end in the middle of the status or the
  // folder.
  while (out_at == std::string::npos || err_at == std::string::npos || r.out.find('\n', out_at + 1) == std::string::npos) {
    if (!out_open && !err_open) break;  // the command ended the shell (`exit`)
    pollfd p[3] = {{out_open ? shell->out.get() : -1, POLLIN, 0},
                   {err_open ? shell->err.get() : -1, POLLIN, 0},
                   {limits.peer_fd, POLLRDHUP, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    if (poll(p, 3, static_cast<int>(std::min<long long>(left, 200))) < 0 && errno != EINTR) break;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) read_some(shell->out.get(), r.out, out_open);
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) read_some(shell->err.get(), r.err, err_open);
    if (limits.peer_fd >= 0 && (p[2].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      r.cancelled = true;
      break;
    }
    if (r.out.size() + r.err.size() > limits.max_output + 2 * marker.size() + 4096) {
      r.truncated = true;
      break;
    }
    out_at = r.out.find(out_mark);
    err_at = r.err.find(err_mark);
  }
  if (out_at != std::string::npos && err_at != std::string::npos && !r.timed_out && !r.cancelled && !r.truncated) {
    // After the marker a tail of "0 /my work" gives status 0 and folder "/my work"; splitting at
    // the first space keeps later ones in the folder.
    std::size_t line_end = r.out.find('\n', out_at + 1);
    std::string tail = r.out.substr(out_at + out_mark.size(), line_end - out_at - out_mark.size());
    std::size_t space = tail.find(' ');
    r.exit_code = std::atoi(tail.substr(0, space).c_str());
    cwd = space == std::string::npos ? "" : tail.substr(space + 1);
    r.out.resize(out_at);
    r.err.resize(err_at);
    return r;
  }
  if (!r.timed_out && !r.cancelled && !r.truncated) {
    // The shell ended under the command: its status is the command's.
    r.exit_code = exit_code_of(end_group(shell->pid));
    std::lock_guard lock(mu_);
    if (auto it = shells_.find(key); it != shells_.end() && it->second == shell) shells_.erase(it);
    return r;
  }
  // The command may still be running, and its late output would mix with that of the next one.
  drop(key, shell);
  if (r.truncated) {
    // stdout is served first: with a limit of 100, outputs of 80 and 50 bytes become 80 and 20.
    std::size_t keep_out = std::min(r.out.size(), limits.max_output);
    r.out.resize(keep_out);
    r.err.resize(std::min(r.err.size(), limits.max_output - keep_out));
  }
  return r;
}

}  // namespace quord
