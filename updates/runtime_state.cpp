/*
 * Keeps the session's registry of verified packages and decides whether a path handed in later
 * still names one of them. A download records an identity under its canonical path, and
 * resolve_verified_package compares the file on disk with that record before giving the path back.
 * The registry is guarded by verified_mutex, while the progress fields are read without it.
 */
#include "quor/updates/runtime_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_util.hpp"
#include "quor/updates/text_forms.hpp"

namespace quor::updates {

namespace fs = std::filesystem;

const char* phase_name(std::uint8_t phase) {
  switch (phase) {
    case 1: return "downloading";
    case 2: return "installing";
    case 3: return "done";
    case 4: return "failed";
    default: return "idle";
  }
}

// The key must be the canonical path, because resolve_verified_package looks the package up by the
// path that fs::canonical returns.
void record_verified_package(UpdateRuntimeState& state, const fs::path& canonical, PackageIdentity identity) {
  std::lock_guard<std::mutex> lock(state.verified_mutex);
  // A fresh download of the same name replaces the identity it is checked against.
  state.verified_packages[canonical] = std::move(identity);
}

fs::path updates_cache_dir(const UpdateEnv& env) { return env.app_cache_dir / "updates"; }

// The three fields are loaded one after another, so a reply taken during a download may mix values
// from slightly different moments.
Json appimage_update_progress(const UpdateRuntimeState& state) {
  Json reply = Json::object();
  reply["phase"] = phase_name(state.phase.load());
  reply["downloaded"] = state.downloaded.load();
  reply["total"] = state.total.load();
  return reply;
}

namespace {

ResolvedPackage refuse(std::string code, std::string detail) {
  ResolvedPackage r;
  r.code = std::move(code);
  r.detail = std::move(detail);
  return r;
}

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

}  // namespace

ResolvedPackage resolve_verified_package(UpdateRuntimeState* state, const UpdateEnv& env, std::string_view p) {
  if (!env.app_cache_dir_error.empty() || env.app_cache_dir.empty()) {
    std::string why = env.app_cache_dir_error.empty() ? "no cache folder is known" : env.app_cache_dir_error;
    return refuse("untrusted-path", "the app cache directory is unavailable: " + why);
  }
  const fs::path cache = updates_cache_dir(env);
  if (state == nullptr) return refuse("unverified-package", "the update runtime state was not registered");

  // Working on a copy keeps the mutex free during the file system calls and the hashing below. A
  // package recorded after this point is not seen by this call.
  std::map<fs::path, PackageIdentity> verified;
  {
    std::lock_guard<std::mutex> lock(state->verified_mutex);
    verified = state->verified_packages;
  }

  const std::string path_text(p);
  if (p.empty() || p[0] != '/') return refuse("file-missing", quoted_form(p) + " is not an absolute path to an existing file");
  struct stat st {};
  // lstat does not follow a link in the last component, so a symlink shows up as a link and fails
  // the regular-file test.
  if (::lstat(path_text.c_str(), &st) != 0) return refuse("file-missing", quoted_form(p) + " is not an existing file");
  if (!S_ISREG(st.st_mode)) {
    return refuse("untrusted-path", quoted_form(p) + " must be a regular file, not a symlink or directory");
  }
  std::error_code ec;
  fs::path canonical_cache = fs::canonical(cache, ec);
  if (ec) return refuse("untrusted-path", "the verified updates cache " + shown(cache) + " is unavailable (" + ec.message() + ")");
  fs::path r = fs::canonical(fs::path(path_text), ec);
  if (ec) return refuse("file-missing", quoted_form(p) + " could not be canonicalized (" + ec.message() + ")");
  // Both sides are canonical, so links and ".." in the folders are already resolved. Only direct
  // children match: updates/sub/a.deb has the parent updates/sub and is refused.
  if (!r.has_parent_path() || r.parent_path() != canonical_cache) {
    return refuse("untrusted-path", quoted_form(p) + " (resolved to " + shown(r) + ") is outside the verified updates cache " +
                                        shown(canonical_cache));
  }
  auto it = verified.find(r);
  if (it == verified.end()) {
    return refuse("unverified-package", shown(r) + " was not downloaded and SHA-256 verified in the current session");
  }

  // The registry vouches for one file, not for whatever is at the path now: the package goes to a
  // root process, so the same inode with the same content must still be there.
  const std::string changed = shown(r) + " changed after it was downloaded and SHA-256 verified; download it again";
  // One descriptor serves both fstat and the hash, so both look at the same file even if the name
  // is replaced meanwhile. O_NOFOLLOW makes the open fail if a link has taken the name since the
  // checks above.
  int fd = ::open(r.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return refuse("unverified-package", changed);
  struct stat now {};
  std::string digest, error;
  const PackageIdentity& known = it->second;
  auto same_time = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  bool same = ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == known.device &&
              now.st_ino == known.inode && static_cast<std::uint64_t>(now.st_size) == known.size;
  // Hashing a large package is slow, so an earlier hash is reused while both times match. Writing
  // to a file or changing its mode moves its ctime, which forces a new hash.
  const bool unchanged_since_hash = same && known.hashed && same_time(now.st_ctim, known.ctime) &&
                                    same_time(now.st_mtim, known.mtime);
  if (same && !unchanged_since_hash) {
    same = fileutil::sha256_fd(fd, digest, error) && digest == known.sha256;
    if (same) {
      std::lock_guard<std::mutex> lock(state->verified_mutex);
      // The entry is looked up again because another thread may have recorded a new download
      // during the hash. The times stored come from the fstat made before hashing, so a write
      // during the hash leaves a different ctime and the next call hashes again.
      auto entry = state->verified_packages.find(r);
      if (entry != state->verified_packages.end() && entry->second.inode == known.inode &&
          entry->second.sha256 == known.sha256) {
        entry->second.hashed = true;
        entry->second.ctime = now.st_ctim;
        entry->second.mtime = now.st_mtim;
      }
    }
  }
  ::close(fd);
  if (!same) return refuse("unverified-package", changed);

  ResolvedPackage ok;
  ok.ok = true;
  ok.path = r;
  return ok;
}

}  // namespace quor::updates
