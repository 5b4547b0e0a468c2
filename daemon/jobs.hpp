#pragma once
// Background jobs of the shell tool: commands started without waiting, their output kept in a bounded
// buffer that the page reads by byte offset. Jobs belong to the session that started them and live only as
// long as the daemon.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http.hpp"
#include "service.hpp"

namespace quord {

class JobTable {
 public:
  // Starts `command` in the folder `cwd_fd`; the answer is the job's record with `jobId`, or a refusal.
  Response start(const std::string& session_id, const std::string& workspace, const std::string& command, int cwd_fd);

  Response list(const Request& req);
  Response get(const Request& req);     // GET /jobs/{id}[?wait=true&timeout_ms=…]
  Response output(const Request& req);  // GET /jobs/{id}/output?offset=…[&wait=true&timeout_ms=…]
  Response kill(const Request& req);    // POST /jobs/{id}/kill

  struct Job;

 private:
  std::shared_ptr<Job> find(const Request& req, const Json& body);
  void pump(std::shared_ptr<Job> job, Fd out, Fd err);

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Job>> jobs_;
  long counter_ = 0;
};

}  // namespace quord
