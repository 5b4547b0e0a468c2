#pragma once
#include <string>
#include <utility>
#include <variant>

namespace shell {

struct Error {
  std::string message;
};

// A value or an error text, for shell operations that can fail.
template <class T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}           // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::move(e)) {}       // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace shell
