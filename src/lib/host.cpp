#include "quor/lib/host.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "quor/context/app_context.hpp"
#include "quor/harness/state.hpp"
#include "quor/lib/dispatcher.hpp"
#include "quor/lib/guards.hpp"
#include "quor/text.hpp"
#include "shell/plugins.hpp"

namespace quor::lib {
namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

[[noreturn]] void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

struct ContextJob {
  AssetsFn assets = nullptr;
  shell::Context context;
  bool ok = false;
};

void* run_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = context::generate_app_context(job->assets());
    job->ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[quor] the generated application context failed during its creation: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[quor] the generated application context failed during its creation\n");
  }
  return nullptr;
}

}  // namespace

const std::optional<std::string>& startup_appimage() {
  static const std::optional<std::string> appimage = [] {
    auto v = text::env_text("APPIMAGE");
    if (v && v->empty()) return std::optional<std::string>();
    return v;
  }();
  return appimage;
}

void stop_daemon(shell::App&) {}

std::optional<std::string> env_var(const char* name) {
  auto v = text::env_text(name);
  if (!v) return std::nullopt;
  std::string t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

shell::Context build_context_on_thread(AssetsFn assets) {
  ContextJob job;
  job.assets = assets;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  int rc = pthread_create(&thread, &attr, run_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "gen-app-context");
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(job.context);
}

shell::Builder assemble() {
  shell::Builder b;
  // Managed states and plug-ins in the order the rest of the program relies on.
  b.manage(std::make_shared<harness::HarnessState>());
  b.plugin(shell::plugins::single_instance(
      [](shell::App& app, std::vector<std::string> argv, std::string cwd) { on_second_instance(app, argv, cwd); }));
  b.plugin(shell::plugins::named("notification"));
  b.plugin(shell::plugins::named("http"));
  b.plugin(shell::plugins::named("dialog"));
  b.invoke_handler(invoke_handler);
  b.setup(setup_app);
  b.plugin(shell::plugins::named("updater"));
  b.plugin(shell::plugins::process());
  b.plugin(shell::plugins::named("autostart"));
  return b;
}

shell::Status setup_app(shell::App& app) {
  for (shell::WindowConfig cfg : app.context().windows) {
    cfg.background_throttling = false;
    auto w = app.create_window(cfg);
    if (!w) return shell::Error{w.error()};
  }
  return shell::ok_status();
}

void show_main_window(shell::App& app) {
  shell::Window* w = app.window("main");
  if (w == nullptr) return;
  auto minimized = w->is_minimized();
  if (minimized && minimized.value()) w->unminimize();
  w->show();
  w->set_focus();
}

void on_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::ExitRequested:
    case shell::RunEventKind::Exit:
      stop_daemon(app);
      break;
    default:
      break;
  }
}

int run(AssetsFn assets) {
  apply_renderer_guards();
  startup_appimage();
  shell::Builder builder = assemble();
  shell::Context context = build_context_on_thread(assets);
  auto app = builder.build(std::move(context));
  if (!app) fail_start("error while building Quor Bench: " + app.error());
  return app.value()->run(on_run_event);
}

}  // namespace quor::lib
