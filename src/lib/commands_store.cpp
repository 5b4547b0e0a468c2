// The seven session commands and the three companion store commands: arguments decoded in the task, the
// file work on the blocking pool.

#include "commands.hpp"
#include "quor/companion_store/companion_store.hpp"
#include "quor/json_parse.hpp"
#include "quor/session_store/commands.hpp"

namespace quor::lib {
namespace {

namespace ss = quor::session_store;
namespace cs = quor::companion_store;

// Gives the session commands their own error for an exception that escapes the job; errors
// returned by `body` pass through unchanged.
void session(shell::Invocation inv, std::function<Outcome<Json>()> body) {
  reply_blocking(std::move(inv), std::move(body), [](const std::string& e) { return ss::session_task_failed(e); });
}

// The same wrapper for the companion store, with that store's error for an escaped exception.
void companion(shell::Invocation inv, std::function<Outcome<Json>()> body) {
  reply_blocking(std::move(inv), std::move(body), [](const std::string& e) { return cs::companion_task_failed(e); });
}

}  // namespace

// Each case decodes its arguments first, because the take_ helpers reject through `inv`, and only
// then moves `inv` into the job. After that move `inv` must not be read. The job captures its own
// strings, since the locals here are gone by the time it runs.
void run_store_command(Command c, shell::Invocation inv) {
  const char* name = command_info(c).name;
  std::string workspace, id, transcript, query, json;
  switch (c) {
    case Command::session_store_info:
      // The store roots are worked out inside the job, so they are read from the environment again
      // for each call and an exception there becomes a session error.
      session(std::move(inv), [] { return ss::session_store_info(ss::store_roots_from_environment()); });
      return;
    case Command::session_store_list:
      if (!take_text(inv, name, "workspace", workspace)) return;
      session(std::move(inv), [workspace] { return ss::session_store_list(workspace); });
      return;
    case Command::session_store_read:
      // The || stops at the first bad argument, so the call is rejected once even if both are
      // wrong.
      if (!take_text(inv, name, "workspace", workspace) || !take_text(inv, name, "id", id)) return;
      session(std::move(inv), [workspace, id] { return ss::session_store_read(workspace, id); });
      return;
    case Command::session_store_index:
      session(std::move(inv), [] { return ss::session_store_index(ss::store_roots_from_environment()); });
      return;
    case Command::session_store_write: {
      Json meta;
      if (!take_text(inv, name, "workspace", workspace) || !take_text(inv, name, "id", id) ||
          !take_text(inv, name, "transcript", transcript) || !take_value(inv, name, "meta", meta)) {
        return;
      }
      // Must be read before `inv` is moved in the next statement. The list travels with the
      // metadata so that the writer can see which of its keys were repeated.
      std::vector<std::string> dups = duplicates_at(inv.duplicates, "/meta");
      // The transcript and metadata can be large and are moved into the job. The job is stored in
      // a std::function, so its captures have to stay copyable.
      session(std::move(inv), [workspace, id, transcript = std::move(transcript), meta = std::move(meta),
                               dups = std::move(dups)] {
        return ss::session_store_write(ss::store_roots_from_environment(), workspace, id, transcript, meta, dups);
      });
      return;
    }
    case Command::session_store_delete:
      if (!take_text(inv, name, "workspace", workspace) || !take_text(inv, name, "id", id)) return;
      session(std::move(inv), [workspace, id] {
        // Both values are captured as sent; checking them is left to the store function, whose
        // error comes back as a rejection.
        return ss::session_store_delete(ss::store_roots_from_environment(), workspace, id);
      });
      return;
    case Command::session_store_search:
      if (!take_text(inv, name, "query", query)) return;
      session(std::move(inv),
              [query] { return ss::session_store_search(ss::store_roots_from_environment(), query); });
      return;
    case Command::companion_store_read:
      companion(std::move(inv), [] { return cs::companion_store_read(ss::store_roots_from_environment()); });
      return;
    case Command::companion_store_write:
      // The document is taken as text, not as a JSON value, and handed to the store unparsed.
      if (!take_text(inv, name, "json", json)) return;
      companion(std::move(inv),
                [json] { return cs::companion_store_write(ss::store_roots_from_environment(), json); });
      return;
    case Command::companion_store_clear:
      companion(std::move(inv), [] { return cs::companion_store_clear(ss::store_roots_from_environment()); });
      return;
    // Refuses a command that the outer routing sent here by mistake, so the page still gets a
    // reply.
    default:
      reject_unrouted(inv);
      return;
  }
}

}  // namespace quor::lib
