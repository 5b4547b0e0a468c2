#pragma once
// Renderer guards: environment for the webview toolkit, decided before anything else runs.

#include <optional>
#include <string>

namespace quor::lib {

struct GuardInput {
  bool dmabuf_renderer_set = false;         // WEBKIT_DISABLE_DMABUF_RENDERER present (any value)
  std::optional<std::string> allow_dmabuf;  // QUOR_ALLOW_DMABUF as UTF-8 text
  bool compositing_mode_set = false;        // WEBKIT_DISABLE_COMPOSITING_MODE present
  std::optional<std::string> compositing;   // QUOR_WEBKIT_COMPOSITING as UTF-8 text
  bool render_node_available = false;       // /dev/dri/renderD128 metadata readable
};

struct GuardDecision {
  bool disable_dmabuf = false;       // set WEBKIT_DISABLE_DMABUF_RENDERER=1
  bool disable_compositing = false;  // set WEBKIT_DISABLE_COMPOSITING_MODE=1
};

// QUOR_ALLOW_DMABUF's own rule: Unicode-trimmed and exactly one of 1, yes, YES, true, TRUE.
bool allow_dmabuf_truthy(const std::optional<std::string>& value);

GuardDecision decide_renderer_guards(const GuardInput& in);

// Reads the process environment and the render node.
GuardInput read_guard_input();

// The allocator setting that the webview's processes inherit through GLIBC_TUNABLES: large buffers (a
// whole-window layer while the splash fades) are mapped on their own and handed back when freed, instead
// of staying in the web process's heap for the rest of its life. The user's own value
// for the same tunable is kept; their other tunables are kept before ours. No value: leave it unchanged.
std::optional<std::string> decide_malloc_tunables(const std::optional<std::string>& current);

// The script engine's warm-up before its first JIT tier (JSC_thresholdForJITAfterWarmUp, inherited by the
// web process): code that runs only while the page starts (the framework's first render, the hub's start-up)
// stays interpreted instead of leaving its compiled code and the compiler's pages in the idle web process;
// code that keeps running still reaches the JIT. The user's own non-blank value is kept (no value returned).
std::optional<std::string> decide_jit_warmup(const std::optional<std::string>& current);

// Applies the three decisions above to the process environment, which the webview's processes inherit: the
// renderer guards, the allocator setting and the script engine's warm-up, in that order; only while no other
// thread exists. The host and the memory benchmark's bare window both start their webview under exactly these.
void apply_web_process_settings();

}  // namespace quor::lib
