#pragma once
// A headless application with chosen grants, and page calls made through App::dispatch the way the
// bridge makes them (permission check included).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace harness {

using shell::Json;

struct Reply {
  bool ok = false;
  Json value;
};

// A call whose answer may come later.
class Pending {
 public:
  explicit Pending(std::shared_ptr<std::promise<Reply>> p) : promise_(std::move(p)), future_(promise_->get_future()) {}
  bool ready(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    return future_.wait_for(wait) == std::future_status::ready;
  }
  Reply get(std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    if (!ready(wait)) {
      ADD_FAILURE() << "no answer within " << wait.count() << " ms";
      return {false, Json("no answer")};
    }
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<Reply>> promise_;
  std::future<Reply> future_;
};

inline Pending start(shell::App& app, const std::string& cmd, Json args, const std::string& window = "main") {
  auto p = std::make_shared<std::promise<Reply>>();
  shell::Invocation inv;
  inv.command = cmd;
  inv.payload = std::move(args);
  inv.window_label = window;
  inv.reply = shell::ReplyChannel([p](bool ok, Json v) { p->set_value(Reply{ok, std::move(v)}); });
  Pending pending(p);
  app.dispatch(std::move(inv));
  return pending;
}

inline Reply call(shell::App& app, const std::string& cmd, Json args) { return start(app, cmd, std::move(args)).get(); }

// Grants every key in `keys` to the window "main", each with `scope` when one is given.
inline shell::PermissionTables grants(const std::vector<std::string>& keys,
                                      std::optional<shell::CommandScope> scope = std::nullopt) {
  shell::PermissionTables t;
  int n = 1;
  for (const auto& k : keys) {
    shell::AllowedCommand c;
    c.windows = {"main"};
    c.capability = "default";
    if (scope) {
      c.scope = n;
      t.scopes[n++] = *scope;
    }
    t.allowed[k].push_back(c);
  }
  return t;
}

// Releases the plug-ins before the runtime joins its threads, as the real exit path does.
struct AppDeleter {
  void operator()(shell::App* app) const {
    app->run_cleanup();
    delete app;
  }
};
using AppPtr = std::unique_ptr<shell::App, AppDeleter>;

inline AppPtr headless_app(std::unique_ptr<shell::Plugin> plugin, shell::PermissionTables tables,
                           const std::string& identifier = "dev.example.shelltest") {
  shell::Builder b;
  b.plugin(std::move(plugin));
  shell::Context ctx;
  ctx.product_name = "ShellTest";
  ctx.identifier = identifier;
  ctx.permissions = std::move(tables);
  auto built = b.build_headless(std::move(ctx));
  if (!built) {
    ADD_FAILURE() << built.error();
    return nullptr;
  }
  return AppPtr(built.value().release());
}

}  // namespace harness
