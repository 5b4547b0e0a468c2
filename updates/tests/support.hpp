#pragma once
// Test peers and fixtures: temporary folders, fake programs, a test CA with the scripted HTTPS
// server, and a minisign signer.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quor/command_error.hpp"
#include "quor/updates/env.hpp"

namespace quor::updates::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0644));
std::string read_file(const fs::path& p);
// An executable /bin/sh script.
void write_script(const fs::path& p, const std::string& body);
std::string base64(const std::string& bytes);

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The allowed hosts of the tests; every one of them (and `kOtherHost`) resolves to the server.
inline constexpr const char* kUpdateHost = "updates.quor.test";
inline constexpr const char* kApiHost = "api.quor.test";
inline constexpr const char* kOtherHost = "other.quor.test";

// A CA made for this test run and the Node HTTPS server with a certificate from it.
class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = kUpdateHost) const;
  // The env every network test starts from: allowed hosts, CA, pinned names, a cache folder.
  UpdateEnv env(const fs::path& cache) const;

  Json command(const Json& cmd);
  void route(const std::string& path, const std::string& body, Json steps = Json::array({Json::object()}),
             std::optional<std::string> etag = std::nullopt, std::optional<std::string> content_type = std::nullopt);
  Json log();
  void clear();

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// A minisign key made at test time.
class MinisignKey {
 public:
  MinisignKey();
  ~MinisignKey();
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;
  // Base64 of the two-line public-key file.
  std::string public_key() const;
  // Base64 of the four-line signature file; `prehashed` picks "ED" (BLAKE2b-512) over "Ed".
  // `written_trusted` puts another trusted comment in the file than the one that was signed.
  std::string sign(const std::string& data, bool prehashed = true, const std::string& trusted = "timestamp:1",
                   std::optional<std::string> written_trusted = std::nullopt) const;

 private:
  std::string sign_raw(const std::string& message) const;
  void* key_ = nullptr;  // EVP_PKEY
  std::string key_id_;
};

// Asserts that a reply names no full URL anywhere.
void expect_no_url(const Json& reply);

}  // namespace quor::updates::test
