#pragma once
// The one error value with which the host's own commands reject a page call.

#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace quor {

// Key order is part of the wire format everywhere, so every JSON value the host writes is ordered.
using Json = nlohmann::ordered_json;

struct CommandError {
  std::string code;     // fixed snake_case word
  std::string message;  // English sentence, no final period
};

// {"code":…,"message":…}: exactly two members, code first.
Json serialize_command_error(CommandError error);

// A command body's result: the value, or the error it rejects with.
template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}                 // NOLINT(google-explicit-constructor)
  Outcome(CommandError error) : v_(std::move(error)) {}      // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  CommandError& error() { return std::get<1>(v_); }
  const CommandError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, CommandError> v_;
};

inline CommandError command_error(std::string code, std::string message) {
  return CommandError{std::move(code), std::move(message)};
}

}  // namespace quor
