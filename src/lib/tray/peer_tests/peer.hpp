#pragma once
// A helper process started by a test: its JSON lines on stdout go to a file that the test reads while
// it keeps the GLib main context turning (the tray answers the watcher from that context).

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace peer {

inline std::string temp_dir() {
  char tmpl[] = "/tmp/quor-tray-peer-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d != nullptr ? std::string(d) : std::string();
}

// Runs the default main context until `done` holds or the time is up.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class Process {
 public:
  Process(std::vector<std::string> argv, std::string out_file) : out_(std::move(out_file)) {
    GSubprocessLauncher* l = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_set_stdout_file_path(l, out_.c_str());
    std::vector<const gchar*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* err = nullptr;
    proc_ = g_subprocess_launcher_spawnv(l, args.data(), &err);
    if (proc_ == nullptr) {
      error_ = err->message;
      g_error_free(err);
    }
    g_object_unref(l);
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return proc_ != nullptr; }
  const std::string& error() const { return error_; }

  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }

  // The first line whose "event" is `event`, waiting for it while the main context runs.
  nlohmann::json wait_event(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    nlohmann::json found;
    pump_until(
        [&] {
          for (const auto& j : lines()) {
            if (j.value("event", "") == event) {
              found = j;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  void signal(int sig) {
    if (proc_ != nullptr) g_subprocess_send_signal(proc_, sig);
  }

  // Exit status after it ended by itself (waits while the main context runs); -1 when it did not.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (proc_ == nullptr) return -1;
    struct Wait {
      bool done = false;
      bool abandoned = false;
    };
    auto* w = new Wait;
    g_subprocess_wait_async(
        proc_, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          g_subprocess_wait_finish(G_SUBPROCESS(src), res, nullptr);
          if (w->abandoned) {
            delete w;
          } else {
            w->done = true;
          }
        },
        w);
    if (!pump_until([&] { return w->done; }, limit)) {
      w->abandoned = true;  // the callback frees it when the process ends
      return -1;
    }
    delete w;
    return g_subprocess_get_if_exited(proc_) ? g_subprocess_get_exit_status(proc_) : -1;
  }

  void stop() {
    if (proc_ == nullptr) return;
    g_subprocess_send_signal(proc_, SIGTERM);
    g_subprocess_wait(proc_, nullptr, nullptr);
    g_object_unref(proc_);
    proc_ = nullptr;
  }

 private:
  std::string out_;
  GSubprocess* proc_ = nullptr;
  std::string error_;
};

}  // namespace peer
