#pragma once
// The asynchronous runtime: worker threads for short tasks, a separate pool for blocking work, timers.
// Blocking work (files, processes, waiting) never runs on the workers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shell {

class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);
  // Stops taking jobs, runs what is queued, joins the threads.
  void stop();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

class Runtime {
 public:
  Runtime(std::size_t workers = 4, std::size_t blocking = 16);
  ~Runtime();

  // A short task on a worker thread.
  void spawn(std::function<void()> task);
  // File, process or other blocking work; `done` (optional) then runs on a worker.
  void spawn_blocking(std::function<void()> job, std::function<void()> done = {});
  // `task` on a worker after `delay`.
  void after(std::chrono::milliseconds delay, std::function<void()> task);

  void shutdown();

 private:
  void timer_loop();
  ThreadPool workers_;
  ThreadPool blocking_;
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool timer_stop_ = false;
  std::thread timer_thread_;
};

}  // namespace shell
