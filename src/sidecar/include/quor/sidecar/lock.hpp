#pragma once
// Named locks. A section that throws while holding one leaves its data half-changed; like a poisoned
// lock elsewhere, that ends the program with the lock's name rather than letting others read the wreck.

#include <mutex>
#include <type_traits>
#include <utility>

namespace quor::sidecar {

class NamedMutex {
 public:
  explicit NamedMutex(const char* name) : name_(name) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  std::mutex& raw() { return mu_; }
  const char* name() const { return name_; }

 private:
  std::mutex mu_;
  const char* name_;
};

[[noreturn]] void lock_poisoned(const char* name, const char* what);

// Runs `f` under the lock; `f` may take the unique_lock (to wait on a condition variable).
template <class F>
decltype(auto) with_lock(NamedMutex& m, F&& f) {
  std::unique_lock<std::mutex> lock(m.raw());
  try {
    if constexpr (std::is_invocable_v<F, std::unique_lock<std::mutex>&>) {
      return std::forward<F>(f)(lock);
    } else {
      return std::forward<F>(f)();
    }
  } catch (const std::exception& e) {
    lock_poisoned(m.name(), e.what());
  } catch (...) {
    lock_poisoned(m.name(), "unknown exception");
  }
}

}  // namespace quor::sidecar
