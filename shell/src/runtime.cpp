/*
 * Runs tasks off the calling thread: one pool for ordinary work, one for jobs that block, and a
 * timer thread that waits for deadlines and posts due tasks to the worker pool. Each pool is a
 * locked queue whose threads sleep on a condition variable. Shutdown has a fixed order, timers,
 * then blocking jobs, then workers, because the first two post to the workers.
 */
#include "shell/runtime.hpp"

#include <cstdio>
#include <exception>

namespace shell {

ThreadPool::ThreadPool(std::string name, std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name, i] {
      // Linux limits thread names to 15 characters plus the terminator and refuses longer ones.
      // shell-worker-0 fits with 14, while shell-blocking-0 has 16 and loses its digit.
      std::string tname = (name + "-" + std::to_string(i)).substr(0, 15);
      pthread_setname_np(pthread_self(), tname.c_str());
      loop();
    });
  }
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ThreadPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    // A job may call stop from a pool thread; a thread cannot join itself, so that one is
    // detached.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
  threads_.clear();
}

void ThreadPool::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // The queue can be empty here only when stopping, so jobs queued before stop still run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A task's exception must not take the pool thread (or the process) down with it.
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[shell] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[shell] task failed\n");
    }
  }
}

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : workers_("shell-worker", workers), blocking_("shell-blocking", blocking) {
  timer_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "shell-timer");
    timer_loop();
  });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { workers_.post(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> job, std::function<void()> done) {
  blocking_.post([this, job = std::move(job), done = std::move(done)]() mutable {
    // If job throws, loop catches the exception and done is never posted.
    job();
    if (done) workers_.post(std::move(done));
  });
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    if (timer_stop_) return;
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  // Wakes the timer thread to look again, since the new deadline may be earlier than the one it
  // sleeps towards.
  timer_cv_.notify_all();
}

void Runtime::timer_loop() {
  std::unique_lock<std::mutex> lock(timer_mu_);
  while (!timer_stop_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto next = timers_.begin()->first;
    if (timer_cv_.wait_until(lock, next) == std::cv_status::timeout || std::chrono::steady_clock::now() >= next) {
      while (!timers_.empty() && timers_.begin()->first <= std::chrono::steady_clock::now()) {
        auto task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        workers_.post(std::move(task));
      }
    }
  }
}

void Runtime::shutdown() {
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    if (timer_stop_) return;
    timer_stop_ = true;
    timers_.clear();
  }
  timer_cv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  // Finished blocking jobs post their done callback to the workers; stopping the workers first
  // would drop those callbacks.
  blocking_.stop();
  workers_.stop();
}

}  // namespace shell
