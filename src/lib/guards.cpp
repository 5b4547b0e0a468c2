#include "quor/lib/guards.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "quor/text.hpp"

namespace quor::lib {

constexpr const char* kRenderNode = "/dev/dri/renderD128";
// A fixed threshold also stops glibc's moving one, which rises to the largest buffer freed so far and then
// keeps buffers up to that size in the heap. A whole-window layer (5 MiB at 1440x900) stays above it.
constexpr const char* kMmapThreshold = "glibc.malloc.mmap_threshold=4194304";
constexpr const char* kJitWarmupVar = "JSC_thresholdForJITAfterWarmUp";
// Ten times the engine's own 500: enough for the start-up's code to finish in the interpreter.
constexpr const char* kJitWarmup = "5000";

bool allow_dmabuf_truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string t = text::trim(*value);
  return t == "1" || t == "yes" || t == "YES" || t == "true" || t == "TRUE";
}

GuardDecision decide_renderer_guards(const GuardInput& in) {
  GuardDecision d;
  d.disable_dmabuf = !in.dmabuf_renderer_set && !allow_dmabuf_truthy(in.allow_dmabuf) && !in.render_node_available;
  // Compared untrimmed: " 1" does not keep compositing on.
  d.disable_compositing = !in.compositing_mode_set && !(in.compositing && *in.compositing == "1");
  return d;
}

GuardInput read_guard_input() {
  GuardInput in;
  in.dmabuf_renderer_set = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr;
  in.allow_dmabuf = text::env_text("QUOR_ALLOW_DMABUF");
  in.compositing_mode_set = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr;
  in.compositing = text::env_text("QUOR_WEBKIT_COMPOSITING");
  struct stat st {};
  in.render_node_available = ::stat(kRenderNode, &st) == 0;
  return in;
}

std::optional<std::string> decide_malloc_tunables(const std::optional<std::string>& current) {
  if (!current || current->empty()) return std::string(kMmapThreshold);
  if (current->find("glibc.malloc.mmap_threshold=") != std::string::npos) return std::nullopt;
  return *current + ":" + kMmapThreshold;
}

std::optional<std::string> decide_jit_warmup(const std::optional<std::string>& current) {
  if (current && !text::trim(*current).empty()) return std::nullopt;
  return std::string(kJitWarmup);
}

void apply_web_process_settings() {
  GuardDecision d = decide_renderer_guards(read_guard_input());
  if (d.disable_dmabuf) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  if (d.disable_compositing) ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (auto next = decide_malloc_tunables(tunables ? std::optional<std::string>(tunables) : std::nullopt))
    ::setenv("GLIBC_TUNABLES", next->c_str(), 1);
  if (auto next = decide_jit_warmup(text::env_text(kJitWarmupVar))) ::setenv(kJitWarmupVar, next->c_str(), 1);
}

}  // namespace quor::lib
