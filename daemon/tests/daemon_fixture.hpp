#pragma once
// The real `build/quor`, started as the host starts it, and a client for it over loopback.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "quor/sidecar/launch.hpp"
#include "quor/sidecar/loopback.hpp"

namespace quord_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quor::sidecar::Headers;
using quor::sidecar::HttpResponse;
using Json = nlohmann::ordered_json;

inline fs::path build_dir() {
  if (const char* d = std::getenv("QUOR_BUILD_DIR"); d != nullptr && d[0] != '\0') return d;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

inline const std::string TOKEN = "0123456789abcdef0123456789abcdef";

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One entry of a ZIP archive made by a test; a Unix mode (S_IFLNK | 0777 for a link) when not zero.
struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = 0;
};

// A ZIP archive of `entries`, written as given (names are not cleaned, so an archive can misbehave).
inline std::string zip_archive(const std::vector<ZipEntry>& entries) {
  std::string pattern = (fs::temp_directory_path() / "quor-zip-XXXXXX").string();
  ::close(::mkstemp(pattern.data()));
  int err = 0;
  zip_t* za = zip_open(pattern.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const ZipEntry& e : entries) {
    zip_int64_t at = zip_file_add(za, e.name.c_str(), zip_source_buffer(za, e.data.data(), e.data.size(), 0), ZIP_FL_ENC_RAW);
    if (e.mode != 0) zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  zip_close(za);
  std::string bytes = slurp(pattern);
  fs::remove(pattern);
  return bytes;
}

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The process id a test's command wrote to `file`, once it is there.
inline pid_t pid_in(const fs::path& file) {
  for (int i = 0; i < 200 && slurp(file).empty(); ++i) std::this_thread::sleep_for(25ms);
  return static_cast<pid_t>(std::atol(slurp(file).c_str()));
}

// Waits a while for a process that should end; true once there is no such process, or one left for its new
// parent to reap.
inline bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

class Daemon : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quor-daemon-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ws_ = dir_ / "ws";
    fs::create_directories(ws_);
    start();
  }
  // Starts the daemon (again, after `child_.reset()`), with the same home and workspace.
  void start() {
    port_ = quor::sidecar::choose_loopback_port(0).value();
    auto child = quor::sidecar::spawn_sidecar_child(
        quor::sidecar::SidecarLaunch{build_dir() / "quor", dir_ / "home", ws_, dir_ / "logs", TOKEN, "iid", port_},
        quor::sidecar::SidecarPolicy{});
    ASSERT_TRUE(child) << child.error().message;
    child_ = std::move(child.value());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!std::holds_alternative<quor::sidecar::Compatible>(quor::sidecar::probe_health(port_, "iid", 200ms))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon did not come up";
      std::this_thread::sleep_for(20ms);
    }
  }
  void TearDown() override {
    child_.reset();
    fs::remove_all(dir_);
  }
  HttpResponse call(const std::string& method, const std::string& path, const Headers& headers = {},
                    std::optional<std::string> body = std::nullopt, std::chrono::milliseconds timeout = 5s) {
    auto r = quor::sidecar::loopback_http_request(port_, method, path, headers, body, timeout);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r.value() : HttpResponse{};
  }
  static std::optional<std::string> header(const HttpResponse& r, const std::string& name) {
    auto at = r.text.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > r.text.find("\r\n\r\n")) return std::nullopt;
    at += name.size() + 4;
    return r.text.substr(at, r.text.find("\r\n", at) - at);
  }
  static std::string body(const HttpResponse& r) {
    auto at = r.text.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : r.text.substr(at + 4);
  }
  static Json json(const HttpResponse& r) { return Json::parse(body(r), nullptr, false); }

  // A tool request of the page: the token, and the workspace in the query or the body.
  struct Answer {
    int status = 0;
    Json body;
  };
  // A request with the daemon token (unless `token` is false) and the admin key when one is given; `body` goes
  // as it is written, so it may be what is not JSON.
  Answer send_text(const std::string& method, const std::string& path, std::optional<std::string> body,
                   bool token = true, std::optional<std::string> key = std::nullopt,
                   std::chrono::milliseconds timeout = 20s) {
    Headers h;
    if (token) h.emplace_back("x-quor-token", TOKEN);
    if (key) h.emplace_back("x-admin-key", *key);
    HttpResponse r = call(method, path, h, std::move(body), timeout);
    return {r.status, json(r)};
  }
  Answer send(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt,
              bool token = true, std::optional<std::string> key = std::nullopt, std::chrono::milliseconds timeout = 20s) {
    return send_text(method, path, body ? std::optional<std::string>(body->dump()) : std::nullopt, token,
                     std::move(key), timeout);
  }
  Answer get(const std::string& path, const std::string& query = "") {
    std::string sep = query.empty() ? "" : "&";
    HttpResponse r = call("GET", path + "?" + query + sep + "workspace=" + ws_.string(), {{"x-quor-token", TOKEN}});
    return {r.status, json(r)};
  }
  Answer post(const std::string& path, Json body, bool with_token = true) {
    if (!body.contains("workspace")) body["workspace"] = ws_.string();
    Headers h;
    if (with_token) h.emplace_back("x-quor-token", TOKEN);
    HttpResponse r = call("POST", path, h, body.dump());
    return {r.status, json(r)};
  }
  // Proposes a mutation and approves it; the approval answer.
  Answer approved(const std::string& tool, Json args) {
    Answer held = post("/tools/" + tool, std::move(args));
    EXPECT_EQ(held.status, 200) << held.body.dump();
    EXPECT_EQ(held.body.value("needsApproval", false), true) << held.body.dump();
    return post("/tools/approvals/" + held.body.value("approvalId", std::string("none")), Json{{"decision", "approve"}});
  }
  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A socket connected to the daemon, or -1.
  int connected() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The whole request as written, for headers the ordinary client fixes itself.
  std::string raw(const std::string& request) {
    int fd = connected();
    std::string out;
    if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    return out;
  }

  fs::path dir_;
  fs::path ws_;
  std::uint16_t port_ = 0;
  std::unique_ptr<quor::sidecar::SidecarChild> child_;
};

}  // namespace quord_test
