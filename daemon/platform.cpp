/*
 * Builds the Markdown block that describes this host to a model and answers a request with it as
 * JSON. platform_facts() wraps platform_block(), which gathers the system name, kernel, folders
 * and installed tools afresh on each call, so a newly installed tool shows up without a restart.
 */
#include "platform.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "quor/text.hpp"
#include "service.hpp"

namespace quord {
namespace {

std::string os_name() {
  std::ifstream f("/etc/os-release");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME="; a quoted value then loses its first and last character.
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    return v;
  }
  return "Linux";
}

// The first executable match wins, as in a shell; empty PATH entries are skipped and no match
// gives an empty string.
std::string on_path(const std::string& tool) {
  std::string path = quor::text::env_text("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + tool;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

}  // namespace

std::string platform_block(const std::string& workspace) {
  // Zeroed, so a failing uname() leaves empty strings rather than garbage.
  utsname u{};
  uname(&u);
  std::string block = std::string(PLATFORM_HEADING) + "\n";
  block += "- ОС: " + os_name() + " (ядро " + u.release + ", " + u.machine + ")\n";
  block += "- Команды shell выполняет POSIX /bin/sh -c в рабочей папке (или в её подпапке из cwd); пути через «/», "
           "переменные $NAME, домашняя папка ~.\n";
  // The 30 and 120 seconds are fixed text, so they have to be changed along with the limits they
  // describe.
  block += "- Каждая команда идёт в своей группе процессов; по тайм-ауту (по умолчанию 30 с, максимум 120 с) группа "
           "останавливается целиком. Долгое — через run_in_background и job_output; persistent: true держит одну "
           "оболочку сессии (cd, export и функции сохраняются).\n";
  if (!workspace.empty()) block += "- Рабочая папка демона: " + workspace + "\n";
  if (auto home = quor::text::env_text("HOME")) block += "- Домашняя папка: " + *home + "\n";
  std::vector<std::string> found;
  for (const char* tool : {"git", "bash", "make", "cmake", "gcc", "g++", "clang", "python3", "node", "npm", "rg",
                           "curl", "jq"}) {
    if (!on_path(tool).empty()) found.emplace_back(tool);
  }
  std::string list;
  for (const auto& t : found) list += (list.empty() ? "" : ", ") + t;
  block += "- Найдены в PATH: " + (list.empty() ? std::string("ничего из обычного набора") : list) + "\n";
  return block;
}

Response platform_facts(const Request&, const std::string& workspace) {
  return json_answer(200, Json{{"block", platform_block(workspace)}});
}

}  // namespace quord
