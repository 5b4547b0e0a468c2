/*
 * Watches one daemon child and stops it in steps that go from polite to forced. poll records how
 * the child ended but leaves it a zombie, which keeps its process id reserved while signals may
 * still be sent. shutdown_sidecar_child relies on that: it asks over HTTP, closes the input,
 * signals the process group and only then reaps. The destructor runs the same sequence, so
 * dropping a child can block.
 */
#include "quor/sidecar/child.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "quor/sidecar/loopback.hpp"

namespace quor::sidecar {

std::string ChildExit::describe() const {
  if (!signaled) return "exit status: " + std::to_string(value);
  std::string out = "signal: " + std::to_string(value);
  // sigabbrev_np returns null for a number it doesn't know; the text then carries the number
  // alone.
  if (const char* abbrev = sigabbrev_np(value)) out += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) out += " (core dumped)";
  return out;
}

SidecarChild::SidecarChild(pid_t pid, int stdin_fd, SidecarLaunch launch, SidecarPolicy policy)
    : pid_(pid), stdin_fd_(stdin_fd), launch_(std::move(launch)), policy_(policy) {}

SidecarChild::~SidecarChild() {
  try {
    shutdown_sidecar_child(*this);
  } catch (...) {
    // The stop path must finish on the way out; what is left is closed below.
  }
  close_stdin();
}

ChildPoll SidecarChild::poll() {
  // Once an end is recorded the system isn't asked again. After a lost child the first call says
  // Failed and later ones Exited, with no exit status stored.
  if (exit_ || gone_) return ChildPoll::Exited;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place: reaping happens only at the end of the stop sequence.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) gone_ = true;
      return ChildPoll::Failed;
    }
    // With WNOHANG, waitid also succeeds when nothing has ended; the zeroed si_pid is what tells
    // the two cases apart.
    if (info.si_pid == 0) return ChildPoll::Running;
    ChildExit e;
    e.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    e.core_dumped = info.si_code == CLD_DUMPED;
    e.value = info.si_status;
    exit_ = e;
    return ChildPoll::Exited;
  }
}

void SidecarChild::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

bool SidecarChild::wait_for_exit(milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ChildPoll p = poll();
    if (p == ChildPoll::Exited) return true;
    if (p == ChildPoll::Failed) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(policy_.exit_poll);
  }
}

void SidecarChild::reap() {
  if (gone_) return;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r < 0 && errno == EINTR) continue;
    // An exit that poll already recorded is kept; the status is decoded here only when none was
    // seen before.
    if (r == pid_ && !exit_) {
      ChildExit e;
      e.signaled = WIFSIGNALED(status);
      e.value = e.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
      e.core_dumped = e.signaled && WCOREDUMP(status);
      exit_ = e;
    }
    break;
  }
  gone_ = true;
}

void shutdown_sidecar_child(SidecarChild& c) {
  if (c.stopped_ || c.pid_ <= 0) {
    c.close_stdin();
    return;
  }
  const pid_t pid = c.pid_;
  bool exited = c.poll() == ChildPoll::Exited;
  if (exited || !c.verified_) {
    c.close_stdin();
  } else {
    const std::string port = std::to_string(c.launch_.port);
    auto answer = loopback_http_request(c.launch_.port, "POST", "/daemon/shutdown",
                                        {{"x-quor-token", c.launch_.token}, {"Origin", "http://127.0.0.1:" + port}},
                                        std::string("{}"), c.policy_.shutdown_request_timeout);
    // Only a 200 earns the wait for a voluntary exit; any other outcome goes on to the signals.
    // With the default policy a verified child that ignores everything costs about 1200 + 1500 +
    // 1500 = 4200 ms.
    if (answer && answer.value().status == 200) exited = c.wait_for_exit(c.policy_.exit_wait);
    c.close_stdin();
  }
  // A child reaped behind our back may have handed its ids to another process: signal nothing then.
  if (!c.gone_) {
    if (!exited) {
      ::kill(-pid, SIGTERM);
      // The result is not needed: SIGKILL follows either way, because other members of the group
      // can outlive the child.
      c.wait_for_exit(c.policy_.exit_wait);
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    } else {
      // Whatever the daemon left in its group goes with it.
      ::kill(-pid, SIGKILL);
    }
  }
  // Must come after the last signal, since reaping frees the process id for reuse.
  c.reap();
  c.stopped_ = true;
}

}  // namespace quor::sidecar
