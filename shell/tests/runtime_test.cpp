/*
 * Checks which threads run blocking work and its continuation, and that timers fire by due time
 * even with a throwing task queued. The callbacks write to locals of the test, which waits on a
 * condition variable for at most five seconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "shell/runtime.hpp"

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndContinuesOnOne) {
  shell::Runtime rt(2, 2);
  std::mutex mu;
  std::condition_variable cv;
  std::string blocking_name, done_name;
  bool done = false;
  rt.spawn_blocking(
      [&] {
        // Linux limits thread names to 16 bytes including the terminator.
        char n[16] = {};
        pthread_getname_np(pthread_self(), n, sizeof n);
        blocking_name = n;
      },
      [&] {
        char n[16] = {};
        pthread_getname_np(pthread_self(), n, sizeof n);
        std::lock_guard<std::mutex> lock(mu);
        done_name = n;
        done = true;
        cv.notify_all();
      });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
  EXPECT_EQ(blocking_name.rfind("shell-blocking", 0), 0u);
  EXPECT_EQ(done_name.rfind("shell-worker", 0), 0u);
}

TEST(Runtime, TimersFireInOrderAndATaskThatThrowsDoesNotStopThePool) {
  shell::Runtime rt(1, 1);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  rt.spawn([] { throw std::runtime_error("boom"); });
  // The later timer is registered first, so the expected {1, 2} must come from the delays, 10 ms
  // before 60 ms, and not from the order of registration.
  rt.after(std::chrono::milliseconds(60), [&] {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(2);
    cv.notify_all();
  });
  rt.after(std::chrono::milliseconds(10), [&] {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(1);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}
