#include "quor/lib/guards.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "quor/text.hpp"

namespace quor::lib {

constexpr const char* kRenderNode = "/dev/dri/renderD128";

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

void apply_renderer_guards() {
  GuardDecision d = decide_renderer_guards(read_guard_input());
  if (d.disable_dmabuf) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  if (d.disable_compositing) ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
}

}  // namespace quor::lib
