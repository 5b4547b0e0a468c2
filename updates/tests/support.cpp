#include "support.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quor::updates::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quor-updates-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, const std::string& content, fs::perms mode) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  fs::permissions(p, mode);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_script(const fs::path& p, const std::string& body) { write_file(p, "#!/bin/sh\n" + body + "\n", fs::perms(0755)); }

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* v = std::getenv(name)) old_ = v;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

std::string read_line(FILE* f) {
  std::string line;
  for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  return line;
}

}  // namespace

UpdateServer::UpdateServer() {
  // Tests talk only to this server, whatever proxy the machine may name.
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  const fs::path d = dir_.path();
  // A CA and a server certificate for the test hosts, made fresh for every run.
  write_file(d / "ext.cnf",
             std::string("subjectAltName=DNS:") + kUpdateHost + ",DNS:" + kApiHost + ",DNS:" + kOtherHost +
                 "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const std::string q = " 2>/dev/null";
  sh("cd " + d.string() +
     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
     " -days 2 -subj '/CN=Quor Test CA' -addext basicConstraints=critical,CA:TRUE"
     " -addext keyUsage=critical,keyCertSign,cRLSign" + q +
     " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr"
     " -subj '/CN=" + kUpdateHost + "'" + q +
     " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
     " -extfile ext.cnf" + q);

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::string script = std::string(QUOR_UPDATES_TEST_DIR) + "/update_server.cjs";
  std::string cert = (d / "server.pem").string(), key = (d / "server.key").string();
  std::string node = "node";
  char* argv[] = {node.data(), script.data(), cert.data(), key.data(), nullptr};
  // The server must be found even when a test narrows PATH later.
  if (::posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("node did not start");
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_ = ::fdopen(in_pipe[1], "w");
  from_ = ::fdopen(out_pipe[0], "r");
  Json hello = Json::parse(read_line(from_));
  port_ = hello.at("port").get<int>();
}

UpdateServer::~UpdateServer() {
  if (to_ != nullptr) std::fclose(to_);
  if (from_ != nullptr) std::fclose(from_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string UpdateServer::url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

UpdateEnv UpdateServer::env(const fs::path& cache) const {
  UpdateEnv env;
  env.allowed_hosts = {kUpdateHost, kApiHost};
  env.app_cache_dir = cache;
  env.ca_file = dir_.path() / "ca.pem";
  for (const char* h : {kUpdateHost, kApiHost, kOtherHost}) env.resolve.push_back(std::string(h) + ":" + std::to_string(port_) + ":127.0.0.1");
  return env;
}

Json UpdateServer::command(const Json& cmd) {
  std::string line = cmd.dump() + "\n";
  std::fputs(line.c_str(), to_);
  std::fflush(to_);
  return Json::parse(read_line(from_));
}

void UpdateServer::route(const std::string& path, const std::string& body, Json steps, std::optional<std::string> etag,
                         std::optional<std::string> content_type) {
  Json cmd = {{"op", "route"}, {"path", path}, {"steps", std::move(steps)}};
  if (body.size() > 65536) {
    fs::path f = dir_.path() / ("body-" + std::to_string(std::hash<std::string>{}(path)));
    write_file(f, body);
    cmd["bodyFile"] = f.string();
  } else {
    cmd["body"] = base64(body);
  }
  if (etag) cmd["etag"] = *etag;
  if (content_type) cmd["contentType"] = *content_type;
  ASSERT_EQ(command(cmd), Json({{"ok", true}}));
}

Json UpdateServer::log() { return command({{"op", "log"}}).at("log"); }

void UpdateServer::clear() { command({{"op", "clear"}}); }

MinisignKey::MinisignKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
  key_id_.resize(8);
  RAND_bytes(reinterpret_cast<unsigned char*>(key_id_.data()), 8);
}

MinisignKey::~MinisignKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string MinisignKey::public_key() const {
  unsigned char pk[32];
  size_t len = sizeof pk;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), pk, &len);
  std::string raw = "Ed" + key_id_ + std::string(reinterpret_cast<char*>(pk), len);
  return base64("untrusted comment: minisign public key 0123456789ABCDEF\n" + base64(raw) + "\n");
}

std::string MinisignKey::sign_raw(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string MinisignKey::sign(const std::string& data, bool prehashed, const std::string& trusted,
                              std::optional<std::string> written_trusted) const {
  std::string message = data;
  if (prehashed) {
    unsigned char md[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_blake2b512(), nullptr);
    message.assign(reinterpret_cast<char*>(md), n);
  }
  std::string sig = sign_raw(message);
  std::string global = sign_raw(sig + trusted);
  std::string file = "untrusted comment: signature from minisign secret key\n" + base64((prehashed ? "ED" : "Ed") + key_id_ + sig) +
                     "\ntrusted comment: " + written_trusted.value_or(trusted) + "\n" + base64(global) + "\n";
  return base64(file);
}

void expect_no_url(const Json& reply) {
  std::string text = reply.dump();
  EXPECT_EQ(text.find("https://"), std::string::npos) << text;
  EXPECT_EQ(text.find("http://"), std::string::npos) << text;
}

}  // namespace quor::updates::test
