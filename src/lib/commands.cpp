/*
 * Routes decoded commands to the bodies that carry them out and provides the helpers those bodies
 * use to read arguments and reply. Synchronous routing borrows the invocation, asynchronous
 * routing owns it. Slow work goes through reply_blocking or answer_blocking, which copy the reply
 * channel into a pool job and turn an escaped exception into a reply. The two differ in what a
 * failure looks like to the caller: a rejection or a resolved answer. A take_ helper that returns
 * false has already replied, so its caller must return at once.
 */
#include "commands.hpp"

#include <exception>

#include "quor/sidecar/bootstrap.hpp"
#include "quor/sidecar/state.hpp"
#include "quor/tray/notify.hpp"

namespace quor::lib {

bool take_text(shell::Invocation& inv, std::string_view command, std::string_view key, std::string& out) {
  // The result is a variant: index 0 holds the value, index 1 the text of the refusal. On refusal
  // `out` keeps its old value.
  ArgResult r = arg_text(inv, command, key);
  if (r.index() == 1) {
    inv.reply.reject(Json(std::get<1>(r)));
    return false;
  }
  out = std::get<0>(r).get<std::string>();
  return true;
}

bool take_bool(shell::Invocation& inv, std::string_view command, std::string_view key, bool& out) {
  ArgResult r = arg_bool(inv, command, key);
  if (r.index() == 1) {
    inv.reply.reject(Json(std::get<1>(r)));
    return false;
  }
  out = std::get<0>(r).get<bool>();
  return true;
}

bool take_value(shell::Invocation& inv, std::string_view command, std::string_view key, Json& out) {
  ArgResult r = arg_value(inv, command, key);
  if (r.index() == 1) {
    inv.reply.reject(Json(std::get<1>(r)));
    return false;
  }
  // The JSON value is moved out of the result, which spares a copy of a large argument.
  out = std::move(std::get<0>(r));
  return true;
}

// Takes the outcome by value because its value or error is moved into the reply.
void reply_outcome(const shell::Invocation& inv, Outcome<Json> outcome) {
  if (outcome.ok()) inv.reply.resolve(std::move(outcome.value()));
  else inv.reply.reject(serialize_command_error(std::move(outcome.error())));
}

namespace {

// One blocking job with its reply: whatever escapes `body` is answered through `failed`, so every call
// gets exactly one reply and no exception leaves the pool's job.
void on_blocking_pool(const shell::Invocation& inv, std::function<void(const shell::ReplyChannel&)> body,
                      std::function<void(const shell::ReplyChannel&, const std::string&)> failed) {
  // The job may run after the caller's invocation is gone, so it holds its own copy of the reply
  // channel and nothing else of `inv`.
  shell::ReplyChannel reply = inv.reply;
  inv.app->runtime().spawn_blocking([reply, body = std::move(body), failed = std::move(failed)] {
    try {
      body(reply);
    } catch (const std::exception& e) {
      failed(reply, e.what());
    } catch (...) {
      failed(reply, "unknown error");
    }
  });
}

}  // namespace

// An error returned by `body` and an exception thrown by it both reach the page as a serialized
// command error; `failed` is used only for the exception.
void reply_blocking(shell::Invocation inv, std::function<Outcome<Json>()> body,
                    std::function<CommandError(const std::string&)> failed) {
  on_blocking_pool(
      inv,
      [body = std::move(body)](const shell::ReplyChannel& reply) {
        Outcome<Json> out = body();
        if (out.ok()) reply.resolve(std::move(out.value()));
        else reply.reject(serialize_command_error(std::move(out.error())));
      },
      [failed = std::move(failed)](const shell::ReplyChannel& reply, const std::string& e) {
        reply.reject(serialize_command_error(failed(e)));
      });
}

// Both paths resolve, so the page has to look inside the answer to see a failure.
void answer_blocking(shell::Invocation inv, std::function<Json()> body, std::function<Json(const std::string&)> failed) {
  on_blocking_pool(
      inv, [body = std::move(body)](const shell::ReplyChannel& reply) { reply.resolve(body()); },
      [failed = std::move(failed)](const shell::ReplyChannel& reply, const std::string& e) { reply.resolve(failed(e)); });
}

void reject_unrouted(const shell::Invocation& inv) {
  inv.reply.reject(Json("command " + inv.command + " has no body in this part of the dispatcher"));
}

// Returning from here does not mean the reply was sent: plan_local_package_install and
// launch_downloaded_installer move `inv` into a pool job. Do not use `inv` after this call.
void run_sync_command(Command c, shell::Invocation& inv) {
  switch (c) {
    case Command::harness_create_run:
    case Command::harness_get_events:
    case Command::harness_cancel_run:
    case Command::harness_resolve_approval:
      run_harness_command(c, inv);
      return;
    case Command::relaunch_app:
      relaunch_app(inv);
      return;
    case Command::notify_companion:
      notify_companion(inv);
      return;
    case Command::companion_autostart_state:
    case Command::companion_autostart_set:
      autostart_command(c, inv);
      return;
    case Command::appimage_update_progress:
    case Command::host_package_family:
    case Command::plan_local_package_install:
    case Command::launch_downloaded_installer:
      run_update_command(c, inv);
      return;
    // The two permission commands take no arguments and are answered directly on the calling
    // thread.
    case Command::companion_notification_permission:
      inv.reply.resolve(tray::companion_notification_permission());
      return;
    case Command::companion_notification_request_permission:
      inv.reply.resolve(tray::companion_notification_request_permission());
      return;
    // A new Command value without a case still compiles and ends here as a rejection, so add its
    // case along with the value.
    default:
      reject_unrouted(inv);
      return;
  }
}

void run_async_command(Command c, shell::Invocation inv) {
  switch (c) {
    case Command::session_store_info:
    case Command::session_store_list:
    case Command::session_store_read:
    case Command::session_store_index:
    case Command::session_store_write:
    case Command::session_store_delete:
    case Command::session_store_search:
    case Command::companion_store_read:
    case Command::companion_store_write:
    case Command::companion_store_clear:
      run_store_command(c, std::move(inv));
      return;
    case Command::daemon_bootstrap: {
      // The state is looked up before the job starts and captured as a plain pointer. It must
      // outlive the job, and daemon_bootstrap receives whatever the lookup gave, found or not.
      auto* state = inv.app->try_state<sidecar::SidecarState>();
      answer_blocking(
          std::move(inv), [state] { return sidecar::daemon_bootstrap(state); },
          [](const std::string& e) { return sidecar::daemon_bootstrap_task_failed(e); });
      return;
    }
    case Command::fetch_update_manifest:
    case Command::fetch_update_package:
    case Command::install_local_package:
    case Command::installed_update_state:
    case Command::apply_appimage_update:
      // `inv` is a local here and is passed by reference; the update bodies move it into their job
      // before this function returns.
      run_update_command(c, inv);
      return;
    default:
      reject_unrouted(inv);
      return;
  }
}

}  // namespace quor::lib
