/*
 * Takes a shell command in two steps: a proposal is checked and parked in the ApprovalStore, and a
 * later decision takes it out and either drops it or carries it out. What a run needs, including
 * the resolved directory, the clamped timeout and an open workspace, travels inside the held
 * operation, so the deciding request brings only its verdict and the details matched against the
 * hold. Approved commands go to the job table, a persistent shell or a one-off run; held file
 * writes leave through the same decision.
 */
#include "shell.hpp"

#include <cmath>
#include <cstdlib>

#include "command_rule.hpp"
#include "process.hpp"
#include "quor/text.hpp"
#include "tools.hpp"

namespace quord {
namespace {

// Only a JSON true counts: a missing member, the text "true" or the number 1 all read as false.
bool flag(const Json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

std::string joined_output(const RunResult& r) {
  std::string out = r.out;
  if (!r.out.empty() && !r.err.empty()) out += "\n";
  return out + r.err;
}

Response run_held(const Held& held, const HeldCommand& c, int peer_fd, JobTable& jobs, PersistentShells& shells) {
  PathFailure f;
  if (!held.root || !*held.root) return path_refusal("shell", held.workspace, PathFailure{PathError::Io, EBADF});
  const Workspace& ws = *held.root;
  // The directory was checked at proposal time but may have gone or changed while the approval was
  // pending, so it is opened again here.
  Fd dir = ws.open_dir(c.cwd, false, f);
  if (!dir) return path_refusal("shell", c.cwd.empty() ? "." : join_components(c.cwd), f);
  // Background jobs leave before the limits are built, so the command's timeout and
  // MAX_SHELL_OUTPUT are not passed to them.
  if (c.background) return jobs.start(held.session_id, held.workspace, c.command, dir.get());

  const RunLimits limits{c.timeout_ms, MAX_SHELL_OUTPUT, peer_fd};
  RunResult r;
  std::string cwd;
  if (c.persistent) {
    // A persistent shell gets the workspace root plus a path to change to; the directory opened
    // above then serves only as a check that it can still be used.
    Fd root = ws.open_dir({}, false, f);
    if (!root) return path_refusal("shell", ".", f);
    // An empty cd_to means no directory was asked for. The "/" test avoids a doubled slash: folder
    // "/" with "src" gives "/src", folder "/w" gives "/w/src".
    std::string cd_to = c.cwd.empty() ? "" : ws.folder() + (ws.folder() == "/" ? "" : "/") + join_components(c.cwd);
    // Workspace and session together form the key, so two sessions in one workspace do not share a
    // key.
    r = shells.run(held.workspace + '\n' + held.session_id, root.get(), cd_to, c.command, c.restart, limits, cwd);
  } else {
    r = run_command(c.command, dir.get(), limits);
  }
  // Only a failure to start is a 500; a command that ran and failed is still a 200, with isError
  // set below.
  if (!r.error.empty()) return tool_error(500, "SPAWN_FAILED", "shell: команда не запущена: " + r.error);
  Json j{{"command", c.command}, {"stdout", r.out}, {"stderr", r.err}};
  if (c.persistent) {
    j["persistent"] = true;
    if (!cwd.empty()) j["cwd"] = cwd;
  }
  if (r.exit_code) j["exitCode"] = *r.exit_code;
  j["timeoutMs"] = c.timeout_ms;
  if (c.clamped_from) j["timeoutClampedFrom"] = *c.clamped_from;
  std::string shown = joined_output(r);
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
  // Timeout is tested before truncation, so a run with both flags reports only timedOut. With no
  // output to show, content is left out.
  if (r.timed_out) {
    j["timedOut"] = true;
    if (!shown.empty()) {
      j["content"] = shown + "\n\nКоманда остановлена по тайм-ауту " + std::to_string(c.timeout_ms) +
                     " мс вместе с дочерними процессами; показан вывод до остановки.";
    }
  } else if (r.truncated) {
    j["truncated"] = true;
    j["code"] = "TRUNCATED";
    j["content"] = shown + "\n\nВывод превысил лимит 256 KiB; процесс остановлен, показано начало вывода.";
  }
  // A missing exit code counts as 0 here, so a run without one is an error only through the three
  // flags. Cancellation shows up nowhere else in the answer.
  j["isError"] = r.timed_out || r.truncated || r.cancelled || r.exit_code.value_or(0) != 0;
  return json_answer(200, j);
}

}  // namespace

Response propose_shell(const Request& req, const std::string& default_workspace, ApprovalStore& approvals) {
  auto body = body_object(req);
  if (!body) return invalid("shell: тело запроса должно быть JSON-объектом.");
  if (auto refused = write_mode_refusal("shell", *body)) return *refused;
  auto cmd = body->find("command");
  // A NUL is refused because any C string made from the command would end there, and the owner
  // could approve more text than would run.
  if (cmd == body->end() || !cmd->is_string() || command_key(cmd->get<std::string>()).empty() ||
      cmd->get_ref<const std::string&>().find('\0') != std::string::npos) {
    return invalid("shell: command должен быть непустой строкой.");
  }
  bool background = flag(*body, "run_in_background");
  bool persistent = flag(*body, "persistent");
  if (background && persistent) return invalid("shell: run_in_background и persistent нельзя совмещать.");
  if (flag(*body, "restart") && !persistent) return invalid("shell: restart допустим только вместе с persistent: true.");
  HeldCommand c;
  c.persistent = persistent;
  c.restart = persistent && flag(*body, "restart");
  c.command = cmd->get<std::string>();
  c.background = background;
  c.timeout_ms = DEFAULT_SHELL_TIMEOUT_MS;
  // An explicit null is treated like an absent value and keeps the 30000 ms default.
  if (auto t = body->find("timeout_ms"); t != body->end() && !t->is_null()) {
    // A model may write the number as text; anything else that is not a positive number is refused.
    std::optional<double> value;
    if (t->is_number()) value = t->get<double>();
    if (t->is_string() && !t->get_ref<const std::string&>().empty()) {
      char* end = nullptr;
      double v = std::strtod(t->get_ref<const std::string&>().c_str(), &end);
      // The whole text must be consumed: "5000" passes, while "5000ms" stops at "m" and leaves
      // value unset. The "inf" and "nan" that strtod accepts fall to the isfinite test below.
      if (*end == '\0') value = v;
    }
    if (!value || !std::isfinite(*value) || *value < 1) return invalid("shell: timeout_ms должен быть числом от 1 до 120000.");
    // Rounding comes before the limit: 120000.4 becomes 120000 and is not reported as clamped,
    // while 200000 runs with 120000 and keeps 200000 in clamped_from. Taking the minimum as a
    // double keeps huge values from overflowing the int cast.
    double asked = std::round(*value);
    if (asked > MAX_SHELL_TIMEOUT_MS) c.clamped_from = asked;
    c.timeout_ms = static_cast<int>(std::min<double>(asked, MAX_SHELL_TIMEOUT_MS));
  }
  OpenedWorkspace opened = request_workspace(req, *body, default_workspace);
  if (opened.refusal) return *opened.refusal;
  auto cwd = text_member(*body, "cwd");
  if (!cwd) return invalid("shell: cwd должен быть строкой.");
  std::string cwd_text = quor::text::trim(*cwd);
  PathFailure f;
  if (!components_below(opened.ws.folder(), cwd_text, c.cwd, f)) return path_refusal("shell", cwd_text, f);
  Workspace::Kind kind = opened.ws.kind_of(c.cwd, f);
  // The failure is checked before the kind, which means nothing when the lookup itself failed.
  if (f) return path_refusal("shell", cwd_text, f);
  if (kind == Workspace::Kind::Missing) {
    return tool_error(404, "FILE_NOT_FOUND", "[shell] " + cwd_text + ": директория не найдена.");
  }
  if (kind != Workspace::Kind::Dir) {
    return path_refusal("shell", cwd_text, PathFailure{kind == Workspace::Kind::Link ? PathError::Link : PathError::NotADirectory, 0});
  }
  // The hold gets its own duplicate of the workspace, because the opened one ends with this
  // request while the approval may come much later.
  Held held{opened.ws.folder(), std::make_shared<const Workspace>(opened.ws.duplicate()),
            text_param(req, *body, "session_id").value_or(""), c.command, 0, c};
  auto id = approvals.hold(held);
  if (!id) return approvals_full();
  return json_answer(200, Json{{"needsApproval", true}, {"approvalId", *id}, {"command", c.command}});
}

Response decide_approval(const Request& req, ApprovalStore& approvals, JobTable& jobs, PersistentShells& shells) {
  auto body = body_object(req);
  if (!body) return invalid("the body must be a JSON object");
  auto decision = body->find("decision");
  if (decision == body->end() || !decision->is_string() ||
      (*decision != "approve" && *decision != "deny")) {
    return invalid("decision должен быть \"approve\" или \"deny\".");
  }
  std::string workspace = text_param(req, *body, "workspace").value_or("");
  std::string session = text_param(req, *body, "session_id").value_or("");
  std::optional<std::string> named = text_param(req, *body, "command");
  const std::string& id = req.params.at(0);
  // Only the workspace (and session) that asked can decide; a stranger's id stays pending. An approval that
  // names a command releases only that exact command; another leaves it pending too.
  bool mismatch = false;
  auto held = approvals.take(id, [&](const Held& h) {
    while (workspace.size() > 1 && workspace.back() == '/') workspace.pop_back();
    // A workspace or session the request leaves empty matches any hold, as does a hold without a
    // session. Trailing slashes are stripped first, so "/srv/a/" matches "/srv/a", while "/"
    // itself stays.
    if (!((workspace.empty() || workspace == h.workspace) && (session.empty() || h.session_id.empty() || session == h.session_id))) {
      return false;
    }
    // Only an approval is compared with the held command; a denial goes through whatever it names.
    // A failed workspace or session match returns earlier with mismatch still false, so it ends as
    // the 404 and not as the 409.
    mismatch = *decision == "approve" && named && !command_covered(*named, h.command);
    return !mismatch;
  });
  if (mismatch) {
    return tool_error(409, "COMMAND_MISMATCH", "the approval names another command than the one held; nothing was run");
  }
  if (!held) {
    return tool_error(404, "APPROVAL_NOT_FOUND", "approval " + id + " is not pending: unknown, already decided or expired");
  }
  if (*decision == "deny") {
    return json_answer(200, Json{{"content", "Операция отклонена владельцем: «" + held->command +
                                                 "» не выполнена, на диске ничего не изменено."},
                                 {"isError", true},
                                 {"code", "APPROVAL_DENIED"},
                                 {"decision", "deny"}});
  }
  if (const auto* w = std::get_if<HeldWrite>(&held->op)) return apply_write(*held, *w);
  // std::get throws if the operation is neither a write nor a command, so a new kind of held
  // operation needs its own branch before this line.
  return run_held(*held, std::get<HeldCommand>(held->op), req.peer_fd, jobs, shells);
}

}  // namespace quord
