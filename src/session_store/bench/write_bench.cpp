// Writes a 4 MiB transcript through the session store and compares it, in the same run, with a bare
// write+fsync+rename of the same bytes, and with the same durable work done by hand (transcript, meta and
// index each synced and renamed, then both folders synced), which leaves only the store's own overhead.
// Prints both ratios.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quor/session_store/commands.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool bare_write(const std::string& dir, const std::string& bytes, const std::string& name = "transcript.json") {
  std::string temp = dir + "/." + name + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(temp.c_str(), (dir + "/" + name).c_str()) == 0;
}

bool sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The files a store write makes durable, by hand: no checks, no folders made, no index read.
bool durable_write(const std::string& session_dir, const std::string& index_dir, const std::string& transcript,
                   const std::string& meta, const std::string& index) {
  return bare_write(session_dir, meta, "meta.json") && bare_write(session_dir, transcript) &&
         sync_dir(session_dir) && bare_write(index_dir, index, "sessions-index.json") && sync_dir(index_dir);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  char tmpl[] = "/tmp/quor-store-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string base = tmpl;
  const std::string home = base + "/home", workspace = base + "/ws", bare = base + "/bare";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(bare);
  const std::string durable = base + "/durable", durable_index = base + "/durable-index";
  std::filesystem::create_directories(durable);
  std::filesystem::create_directories(durable_index);

  constexpr std::size_t kTranscriptBytes = 4u << 20;
  const std::string head = R"({"messages":[],"pad":")", tail = "\"}";
  std::string filler(kTranscriptBytes - head.size() - tail.size(), 'x');
  for (std::size_t i = 0; i < filler.size(); i += 97) filler[i] = ' ';
  const std::string transcript = head + filler + tail;

  quor::session_store::StoreRoots roots{home, {}};
  std::vector<double> store_ms, bare_ms, durable_ms;
  for (int i = 0; i < rounds; ++i) {
    // A new updatedAt each round, as every real save has, so the index is rewritten too.
    quor::Json meta = {{"id", "s-bench-1"}, {"title", "bench"}, {"updatedAt", 1700000000000 + i}};
    auto start = Clock::now();
    auto r = quor::session_store::session_store_write(roots, workspace, "s-bench-1", transcript, meta);
    store_ms.push_back(ms_since(start));
    if (!r) {
      std::fprintf(stderr, "store write failed: %s\n", r.error().message.c_str());
      std::filesystem::remove_all(base);
      return 1;
    }
    start = Clock::now();
    if (!bare_write(bare, transcript)) {
      std::fprintf(stderr, "bare write failed\n");
      std::filesystem::remove_all(base);
      return 1;
    }
    bare_ms.push_back(ms_since(start));
    // The same sizes as the store writes: its meta text and an index of one entry.
    const std::string meta_text = meta.dump();
    const std::string index_text = R"({"version":1,"sessions":[)" + meta_text + "]}";
    start = Clock::now();
    if (!durable_write(durable, durable_index, transcript, meta_text, index_text)) {
      std::fprintf(stderr, "durable write failed\n");
      std::filesystem::remove_all(base);
      return 1;
    }
    durable_ms.push_back(ms_since(start));
  }
  std::filesystem::remove_all(base);
  double s = median(store_ms), b = median(bare_ms), d = median(durable_ms);
  std::printf(
      "session_store_write 4 MiB transcript, %d rounds (median): store %.2f ms, bare write+fsync+rename %.2f ms, "
      "ratio %.2f; same durable work by hand %.2f ms, ratio %.2f\n",
      rounds, s, b, b > 0 ? s / b : 0.0, d, d > 0 ? s / d : 0.0);
  return 0;
}
