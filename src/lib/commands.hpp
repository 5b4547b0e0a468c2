#pragma once
// Command bodies behind the dispatcher. Sync bodies reply before returning; async ones reply from their task.

#include <functional>
#include <string>
#include <string_view>

#include "quor/command_error.hpp"
#include "quor/lib/dispatcher.hpp"
#include "shell/app.hpp"

namespace quor::lib {

void run_sync_command(Command c, shell::Invocation& inv);
void run_async_command(Command c, shell::Invocation inv);

// Decoding helpers: on failure they reject the call themselves and return false.
bool take_text(shell::Invocation& inv, std::string_view command, std::string_view key, std::string& out);
bool take_bool(shell::Invocation& inv, std::string_view command, std::string_view key, bool& out);
bool take_value(shell::Invocation& inv, std::string_view command, std::string_view key, Json& out);

void reply_outcome(const shell::Invocation& inv, Outcome<Json> outcome);

// Runs `body` on the runtime's blocking pool and replies with its outcome; an exception becomes the
// command error that `failed` makes of its text.
void reply_blocking(shell::Invocation inv, std::function<Outcome<Json>()> body,
                    std::function<CommandError(const std::string&)> failed);

// The same for commands that always resolve (their failures are answers): an exception resolves with
// the answer `failed` makes of its text.
void answer_blocking(shell::Invocation inv, std::function<Json()> body, std::function<Json(const std::string&)> failed);

// Bodies by area.
void run_harness_command(Command c, shell::Invocation& inv);
void relaunch_app(shell::Invocation& inv);
void notify_companion(shell::Invocation& inv);
void run_update_command(Command c, shell::Invocation& inv);
void autostart_command(Command c, shell::Invocation& inv);
void run_store_command(Command c, shell::Invocation inv);

// Every call gets one answer: a command that reaches a body not meant for it is refused with this text
// (the dispatcher's table and the bodies disagree; a programming error, never the page's).
void reject_unrouted(const shell::Invocation& inv);

}  // namespace quor::lib
