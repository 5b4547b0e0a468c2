/*
 * Checks a link from a request and hands it to a desktop opener as a detached child process.
 * open_external tries the openers in order until one starts, then polls that child for a short
 * while to learn whether it failed. A child still running after the wait counts as success, and a
 * background thread collects its exit status.
 */
#include "open_external.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fetcher.hpp"
#include "process.hpp"
#include "service.hpp"
#include "quor/exec_args.hpp"
#include "quor/text.hpp"

namespace quord {
namespace {

constexpr std::size_t MAX_LINK_CHARS = 8192;
// An opener that has not failed by then is taken as having handed the link over; it is reaped later.
constexpr auto OPENER_VERDICT = std::chrono::seconds(3);

// Starts `argv` in a session of its own (the browser it may start must outlive the daemon), without the
// daemon's token in its environment. 0 or the errno of posix_spawnp.
int spawn_detached(std::vector<std::string> argv, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  init_child_spawnattr(attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> env = child_environment();
  // These arrays point into the strings of env and argv, so both must stay alive and unchanged
  // until posix_spawnp returns.
  std::vector<char*> envp = quor::exec_pointers(env), args = quor::exec_pointers(argv);
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

Response failed(int status, std::string_view code, const std::string& message) {
  return json_answer(status, Json{{"error", message}, {"code", code}});
}

}  // namespace

std::optional<std::string> openable_link(std::string_view text) {
  if (text.empty() || text.size() > MAX_LINK_CHARS || !quor::text::is_valid_utf8(text)) return std::nullopt;
  for (char c : text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  // "mailto:" is seven characters long. The scheme matches in any case, the link is returned as
  // written, and a bare "mailto:" with nothing after it is refused.
  std::string head = quor::text::ascii_lower(text.substr(0, 7));
  if (head == "mailto:") return text.size() > 7 ? std::optional<std::string>(text) : std::nullopt;
  UrlProblem problem = UrlProblem::None;
  // A link with a user name is still a web link; the browser shows it as it is.
  if (web_url(text, problem) || problem == UrlProblem::UserInfo) return std::string(text);
  return std::nullopt;
}

Response open_external(const Request& req) {
  auto body = body_object(req);
  if (!body) return failed(400, "INVALID_ARGUMENT", "Тело запроса должно быть JSON-объектом с полем url.");
  auto url_it = body->find("url");
  // A missing or non-string url becomes an empty string, which openable_link refuses, so both
  // answer INVALID_URL.
  std::string raw = url_it != body->end() && url_it->is_string() ? url_it->get<std::string>() : "";
  auto link = openable_link(raw);
  if (!link) return failed(400, "INVALID_URL", "Открываются только адреса http, https и mailto");

  std::vector<std::vector<std::string>> openers;
  if (auto test = quor::text::env_text("QUOR_TEST_OPENER"); test && !test->empty()) {
    openers.push_back({*test, *link});
  } else {
    openers.push_back({"xdg-open", *link});
    openers.push_back({"gio", "open", *link});
  }
  pid_t pid = -1;
  std::string used;
  for (auto& argv : openers) {
    used = argv[0];
    int rc = spawn_detached(argv, pid);
    if (rc == 0) break;
    // Back to -1, so that a negative pid after the loop means no opener started. Only ENOENT moves
    // on to the next one; other errors end the request.
    pid = -1;
    if (rc != ENOENT) return failed(500, "OPEN_FAILED", "Не удалось запустить " + used + ": " + std::strerror(rc));
  }
  if (pid < 0) {
    return failed(503, "OPENER_MISSING", "Не найдена программа, открывающая ссылки (xdg-open или gio).");
  }
  auto until = std::chrono::steady_clock::now() + OPENER_VERDICT;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // The opener ended within the wait, so its exit code decides the answer. A non-zero code does
    // not lead to a try with the next opener.
    if (done == pid) {
      int code = exit_code_of(status);
      if (code == 0) return json_answer(200, Json{{"ok", true}});
      return failed(502, "OPEN_FAILED", "Не удалось открыть ссылку: " + used + " завершился с кодом " + std::to_string(code));
    }
    // Zero means the child is still running. An error other than EINTR means its status cannot be
    // had, and the link is taken as opened.
    if (done < 0 && errno != EINTR) return json_answer(200, Json{{"ok", true}});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Someone has to wait for the child, or it would stay a zombie for as long as the daemon runs.
  // The thread holds its own copy of pid because this function returns at once.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return json_answer(200, Json{{"ok", true}});
}

}  // namespace quord
