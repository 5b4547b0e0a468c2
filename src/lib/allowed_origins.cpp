/*
 * Keeps the remembered provider origins as JSON in the application's data folder and supplies the
 * callbacks that load and save them. Loading reads a bounded amount and passes each entry through
 * URL checks, so an edited file can add only origins that meet them. A missing, oversized or
 * malformed file gives an empty list, and a failed write is reported on stderr; neither callback
 * returns an error.
 */
#include "quor/lib/allowed_origins.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "quor/json_parse.hpp"
#include "quor/session_store/store_roots.hpp"
#include "shell/http_scope.hpp"

namespace quor::lib {
namespace {

// One counter for the whole process, created on first use and shared by all saves made here.
std::atomic<std::uint64_t>& temp_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// An empty result means the data folder could not be resolved; both callbacks test for it before
// using the path.
std::string file_of(shell::App& app) {
  auto folder = app.path().app_data_dir();
  return folder ? (folder.value() / ALLOWED_ORIGINS_FILE).string() : std::string();
}

}  // namespace

std::string allowed_origins_text(const std::vector<std::string>& origins) {
  Json out = Json::object();
  out["origins"] = origins;
  return out.dump();
}

// A document of the wrong shape gives an empty list, while a bad entry is skipped and the others
// are kept in order.
std::vector<std::string> read_allowed_origins(const std::string& text) {
  std::vector<std::string> out;
  auto parsed = parse_json(text);
  if (!parsed.ok || !parsed.value.is_object()) return out;
  auto list = parsed.value.find("origins");
  if (list == parsed.value.end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    const std::string origin = item.get<std::string>();
    auto url = shell::parse_http_url(origin);
    // The entry must equal its own origin exactly, so one with a path or a trailing slash is
    // dropped, as is one with a user name or password.
    if (!url || !url->username.empty() || !url->password.empty() || shell::origin_of(*url) != origin) continue;
    // Plain http is accepted for loopback hosts only.
    if (url->protocol == "http" && !shell::loopback_host(url->hostname)) continue;
    out.push_back(origin);
  }
  return out;
}

shell::plugins::RememberedOrigins remembered_provider_origins() {
  shell::plugins::RememberedOrigins r;
  r.load = [](shell::App& app) {
    const std::string path = file_of(app);
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) return std::vector<std::string>();
    std::string text;
    // One byte beyond the limit is requested, so a file of exactly the limit passes and a longer
    // one is noticed without being read whole.
    text.resize(MAX_ALLOWED_ORIGINS_BYTES + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_ALLOWED_ORIGINS_BYTES) {
      std::fprintf(stderr, "[quor] %s is larger than %zu bytes; no provider origin is taken from it\n", path.c_str(),
                   MAX_ALLOWED_ORIGINS_BYTES);
      return std::vector<std::string>();
    }
    return read_allowed_origins(text);
  };
  r.save = [](shell::App& app, const std::vector<std::string>& origins) {
    const std::string path = file_of(app);
    if (path.empty()) return;
    auto written = session_store::atomic_write_file(path, allowed_origins_text(origins), temp_counter());
    if (!written) std::fprintf(stderr, "[quor] allowed provider origins not kept: %s\n", written.error().message.c_str());
  };
  r.forget_event = PROVIDER_REMOVED_EVENT;
  return r;
}

}  // namespace quor::lib
