#pragma once
// What the update commands need from the application: the deployment values, the folders, the
// daemon stop and the exit request. The lead fills it from the application context; tests fill it
// with their own CA, hosts and folders.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quor::updates {

struct UpdateTimeouts {
  std::chrono::milliseconds manifest_connect{15'000};
  std::chrono::milliseconds manifest_total{30'000};
  std::chrono::milliseconds download_connect{20'000};
  std::chrono::milliseconds download_read{60'000};   // longest wait for the response or the next body data
  std::chrono::milliseconds download_deadline{600'000};
  std::chrono::milliseconds backoff_step{1'000};
  std::chrono::milliseconds tcp_keepalive{30'000};
  std::chrono::milliseconds updater_request{600'000};
};

struct UpdateLimits {
  std::uint64_t max_manifest_bytes = 4ull << 20;   // the manifest is a small JSON document
  std::uint64_t max_package_bytes = 512ull << 20;  // packages are held in memory until verified
};

struct UpdateEnv {
  // The vendor's update host and API host: the only hosts the update commands talk to.
  std::vector<std::string> allowed_hosts;

  // The application cache folder (the user's cache folder joined with the identifier), or the
  // resolver's error text when it could not be determined.
  std::filesystem::path app_cache_dir;
  std::string app_cache_dir_error;

  // TLS roots: unset means the system's. Tests point this at a CA made at test time.
  std::optional<std::filesystem::path> ca_file;
  // Fixed name resolutions in libcurl's "host:port:address" form (tests pin the allowed hosts to 127.0.0.1).
  std::vector<std::string> resolve;

  // Folders from which pkexec and the package managers may be taken. Unset: any folder that is owned
  // by root and not writable by group or others (the file itself likewise).
  std::optional<std::vector<std::filesystem::path>> trusted_program_dirs;

  // The AppImage updater: release information URL, the minisign public key (base64 of the key
  // file) and the version this build runs.
  std::string appimage_endpoint;
  std::string update_pubkey;
  std::string current_version = "0.10.2";

  // Stops the local daemon and returns when it has gone; asks the application to exit with a status.
  std::function<void()> stop_daemon;
  std::function<void(int)> request_exit;

  UpdateTimeouts timeouts;
  UpdateLimits limits;
};

}  // namespace quor::updates
