#pragma once
// One call from the page: a command name, its arguments, the calling window and a reply channel that is
// used exactly once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::ordered_json;

class App;

// Resolve or reject, once. Replies may be sent from any thread; the transport marshals them.
class ReplyChannel {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  ReplyChannel() = default;
  explicit ReplyChannel(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(Json value) const { send(true, std::move(value)); }
  void reject(Json value) const { send(false, std::move(value)); }
  bool used() const { return !state_ || state_->used.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> used{false};
  };
  void send(bool ok, Json value) const {
    if (!state_ || state_->used.exchange(true)) return;
    state_->sink(ok, std::move(value));
  }
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  // Normally the JSON arguments object; a call may carry raw bytes instead.
  std::variant<Json, std::vector<std::uint8_t>> payload = Json::object();
  // JSON pointers of member names that were repeated in the arguments text (the reader kept the last).
  std::vector<std::string> duplicates;
  // The pointer (relative to the arguments) of a value nested deeper than the reader builds; such a call
  // is refused before anything reads its arguments.
  std::optional<std::string> too_deep;
  std::string window_label;
  App* app = nullptr;
  ReplyChannel reply;

  bool is_bytes() const { return payload.index() == 1; }
  const Json& args() const { return std::get<0>(payload); }
};

// Returns true when the command was taken (answered now or later); false leaves it to the shell.
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace shell
