/*
 * Runs shell commands in the background and answers questions about them. start() spawns the
 * command, puts a Job into jobs_ and leaves it to a detached thread in pump(), which gathers the
 * output and is the only place that moves a job out of "running". The handlers look the job up and
 * read it under mu_; those that wait sleep on changed_, which pump() signals after new output and
 * at the end. The threads use the table itself, so it has to outlive them.
 */
#include "jobs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "kept_output.hpp"
#include "process.hpp"
#include "quor/text.hpp"

namespace quord {

// Shared between jobs_, the pump thread and waiting handlers; what changes after start() is
// guarded by mu_. ended_ms stays 0 while the job runs, and exit_code stays empty for a killed one.
struct JobTable::Job {
  std::string id;
  std::string session_id;
  std::string workspace;
  std::string command;
  long long started_ms = 0;
  long long ended_ms = 0;
  std::string status = "running";
  std::optional<int> exit_code;
  std::size_t bytes_out = 0;
  std::size_t bytes_err = 0;
  KeptOutput out;  // stdout and stderr as they came
  pid_t pid = -1;
  bool kill_requested = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// What a job keeps of its output, how much one read hands out, and the tail a job view opens with.
constexpr std::size_t MAX_JOB_OUTPUT = 4 * 1024 * 1024;
constexpr std::size_t MAX_CHUNK = 256 * 1024;
constexpr std::size_t TAIL_BYTES = 8 * 1024;
constexpr std::size_t MAX_RUNNING_JOBS = 32;
constexpr std::size_t MAX_KEPT_JOBS = 200;

// Looks at the last 8 KiB only, so a longer line is shown by its end. "a\nb\n\n" gives "b"; a cut
// inside a multi-byte character is left to lossy_utf8.
std::string last_line_of(std::string_view buf) {
  std::string_view tail = buf.size() > TAIL_BYTES ? buf.substr(buf.size() - TAIL_BYTES) : buf;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.remove_suffix(1);
  std::size_t nl = tail.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? tail : tail.substr(nl + 1);
  return quor::text::lossy_utf8(line);
}

Json record(const JobTable::Job& j) {
  Json r{{"id", j.id}, {"status", j.status}, {"command", j.command}, {"startedAt", iso_time(j.started_ms)},
         {"kind", "shell"}};
  if (j.ended_ms != 0) r["endedAt"] = iso_time(j.ended_ms);
  if (j.exit_code) r["exitCode"] = *j.exit_code;
  r["bytesOut"] = j.bytes_out;
  r["bytesErr"] = j.bytes_err;
  std::string last = last_line_of(j.out.buffer);
  if (!last.empty()) r["lastLine"] = last;
  if (j.out.dropped > 0) r["truncated"] = true;
  return r;
}

Response not_found(const std::string& id) {
  return tool_error(404, "JOB_NOT_FOUND", "job " + id + " is not known to this session");
}

}  // namespace

// Call with mu_ held. A missing session_id becomes "", which matches only jobs started under an
// empty session; the workspace narrows the search only when given.
std::shared_ptr<JobTable::Job> JobTable::find(const Request& req, const Json& body) {
  std::string session = text_param(req, body, "session_id").value_or("");
  std::string workspace = text_param(req, body, "workspace").value_or("");
  const std::string& id = req.params.at(0);
  for (const auto& j : jobs_) {
    if (j->id == id && j->session_id == session && (workspace.empty() || j->workspace == workspace)) return j;
  }
  return nullptr;
}

Response JobTable::start(const std::string& session_id, const std::string& workspace, const std::string& command,
                         int cwd_fd) {
  std::unique_lock lock(mu_);
  // The count covers all sessions. The lock stays held until the job is in jobs_, so two starts at
  // once cannot both take the last free place.
  std::size_t running = 0;
  for (const auto& j : jobs_) running += j->status == "running";
  if (running >= MAX_RUNNING_JOBS) {
    return tool_error(429, "TOO_MANY_JOBS", "shell: уже выполняется " + std::to_string(running) +
                                                " фоновых заданий — дождитесь завершения или остановите одно через job_kill.");
  }
  Spawned s = spawn_command(command, cwd_fd);
  if (s.pid < 0) return tool_error(500, "SPAWN_FAILED", "shell: команда не запущена: " + s.error);
  auto job = std::make_shared<Job>();
  job->id = "job-" + std::to_string(++counter_);
  job->session_id = session_id;
  job->workspace = workspace;
  job->command = command;
  job->started_ms = now_ms();
  job->pid = s.pid;
  while (jobs_.size() >= MAX_KEPT_JOBS) {
    auto old = std::find_if(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->status != "running"; });
    // With fewer than 32 jobs running out of at least 200 there is an ended one to drop, so this
    // matters only if the limits change. jobs_ is in start order, so the oldest ended job goes
    // first.
    if (old == jobs_.end()) break;
    jobs_.erase(old);
  }
  jobs_.push_back(job);
  Json r = record(*job);
  r["jobId"] = job->id;
  lock.unlock();
  std::thread(&JobTable::pump, this, job, std::move(s.out), std::move(s.err)).detach();
  return json_answer(200, r);
}

void JobTable::pump(std::shared_ptr<Job> job, Fd out, Fd err) {
  fcntl(out.get(), F_SETFL, O_NONBLOCK);
  fcntl(err.get(), F_SETFL, O_NONBLOCK);
  bool open[2] = {true, true};
  bool exited = false;
  char buf[65536];
  for (;;) {
    // poll skips a negative descriptor, which is how a finished stream drops out. The 100 ms limit
    // lets the loop check for the command's exit even when nothing is written.
    pollfd p[2] = {{open[0] ? out.get() : -1, POLLIN, 0}, {open[1] ? err.get() : -1, POLLIN, 0}};
    int n = poll(p, 2, 100);
    bool got = false;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(i == 0 ? out.get() : err.get(), buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        open[i] = false;
        continue;
      }
      got = true;
      // Locked for one chunk at a time, not across poll or read, so a silent command does not hold
      // up the handlers.
      std::lock_guard lock(mu_);
      (i == 0 ? job->bytes_out : job->bytes_err) += static_cast<std::size_t>(r);
      job->out.append(std::string_view(buf, static_cast<std::size_t>(r)), MAX_JOB_OUTPUT);
    }
    if (got) changed_.notify_all();
    if (!exited) exited = has_exited(job->pid);
    // The job ends with its command; what its children still write afterwards is not waited for.
    if ((!open[0] && !open[1]) || (exited && n == 0)) break;
    if (n < 0 && errno != EINTR) break;
  }
  const int status = end_group(job->pid);
  {
    std::lock_guard lock(mu_);
    job->ended_ms = now_ms();
    // Goes by the request, not by the way the command ended. Time, exit code and status change
    // under one lock, so no reader sees an ended job half filled in.
    if (job->kill_requested) {
      job->status = "killed";
    } else {
      job->exit_code = exit_code_of(status);
      job->status = *job->exit_code == 0 ? "done" : "failed";
    }
  }
  changed_.notify_all();
}

Response JobTable::list(const Request& req) {
  Json none = Json::object();
  std::string session = text_param(req, none, "session_id").value_or("");
  std::string workspace = text_param(req, none, "workspace").value_or("");
  std::lock_guard lock(mu_);
  Json jobs = Json::array();
  for (const auto& j : jobs_) {
    if (j->session_id == session && (workspace.empty() || j->workspace == workspace)) jobs.push_back(record(*j));
  }
  return json_answer(200, Json{{"jobs", jobs}});
}

Response JobTable::get(const Request& req) {
  bool wait = false;
  int timeout_ms = 0;
  if (auto refused = wait_params(req, wait, timeout_ms)) return *refused;
  std::unique_lock lock(mu_);
  auto job = find(req, Json::object());
  if (!job) return not_found(req.params.at(0));
  std::string waited;
  if (wait) {
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (job->status == "running" && Clock::now() < until && !peer_gone(req.peer_fd)) {
      // Nothing signals changed_ when the client leaves, so the wait is cut into 200 ms slices to
      // ask peer_gone again. The lock is free meanwhile and start() may drop the job once it has
      // ended; the shared_ptr keeps it alive.
      changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
    waited = job->status == "running" ? "timeout" : "settled";
  }
  std::string_view buf = job->out.buffer;
  // A buffer of 10000 bytes gives from = 10000 - 8192 = 1808, and truncated is then true even when
  // dropped is 0.
  std::size_t from = buf.size() > TAIL_BYTES ? buf.size() - TAIL_BYTES : 0;
  Json r{{"job", record(*job)}, {"tail", quor::text::lossy_utf8(buf.substr(from))},
         {"truncated", job->out.dropped + from > 0}};
  if (wait) r["waited"] = waited;
  return json_answer(200, r);
}

Response JobTable::output(const Request& req) {
  bool wait = false;
  int timeout_ms = 0;
  if (auto refused = wait_params(req, wait, timeout_ms)) return *refused;
  std::size_t offset = 0;
  if (auto refused = offset_param(req, offset)) return *refused;
  std::unique_lock lock(mu_);
  auto job = find(req, Json::object());
  if (!job) return not_found(req.params.at(0));
  if (wait) {
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Waits while there is nothing beyond offset: a reader at 500 of 500 bytes waits until more
    // arrives or the job ends.
    while (job->status == "running" && job->out.total() <= offset && Clock::now() < until &&
           !peer_gone(req.peer_fd)) {
      changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
  return json_answer(200, job->out.page(offset, MAX_CHUNK, job->status == "running"));
}

Response JobTable::kill(const Request& req) {
  auto body = body_object(req);
  if (!body) return invalid("the body must be a JSON object");
  std::unique_lock lock(mu_);
  auto job = find(req, *body);
  if (!job) return not_found(req.params.at(0));
  if (job->status == "running") {
    // Set before the signal, as pump() may finish the job as soon as the lock is free. A job that
    // has already ended is not signalled and its status is returned unchanged.
    job->kill_requested = true;
    stop_group(job->pid, SIGTERM, lock, changed_, [&] { return job->status != "running"; });
  }
  return json_answer(200, Json{{"id", job->id}, {"status", job->status}});
}

}  // namespace quord
