#pragma once
// The AppImage self-update: release information from the build's endpoint, a newer version,
// download, minisign (Ed25519) verification against the build's key, atomic replacement of $APPIMAGE.

#include <optional>
#include <string>
#include <string_view>

#include "quor/command_error.hpp"
#include "quor/updates/env.hpp"
#include "quor/updates/runtime_state.hpp"

namespace quor::updates {

// {"ok","code","version","detail"}. Blocking: run it on the blocking pool. `state` null: not registered.
Json apply_appimage_update(UpdateRuntimeState* state, const UpdateEnv& env);

// The reply when the blocking task itself failed (`error`: what escaped it, URLs redacted); an update that
// had begun downloading is marked failed so that progress polls do not show it running forever.
Json appimage_task_failed(UpdateRuntimeState* state, std::string_view error);

// Release versions: optional "v", major[.minor[.patch]], optional "-pre.release", optional "+build".
// -1, 0, 1; nothing when either text is not a version.
std::optional<int> compare_release_versions(std::string_view a, std::string_view b);

enum class SignatureFailure { None, NotBase64, Undecodable, Mismatch, BadKey };

struct SignatureCheck {
  SignatureFailure failure = SignatureFailure::None;
  std::string text;
  bool ok() const { return failure == SignatureFailure::None; }
};

// `signature` and `public_key` are base64 of minisign's signature and public-key files. Both the
// plain ("Ed") and the prehashed ("ED", BLAKE2b-512) forms verify, and so must the trusted comment.
SignatureCheck verify_minisign(std::string_view data, std::string_view signature, std::string_view public_key);

}  // namespace quor::updates
