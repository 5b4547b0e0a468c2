/*
 * Starts the desktop process, wires its parts together and stops the daemon on exit. run() sets
 * the webview environment, assembles the builder, builds the context on a thread with a large
 * stack, then builds the app from both and enters the event loop. setup_app() creates the windows,
 * the tray icon and the daemon from that context. The hooks share data through the managed states
 * that assemble() registers, so a state must be registered there before a hook asks for it. The
 * environment step has to stay first, while the process has a single thread.
 */
#include "quor/lib/host.hpp"

#include "quor/lib/allowed_origins.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "quor/context/app_context.hpp"
#include "quor/harness/state.hpp"
#include "quor/sidecar/shutdown.hpp"
#include "quor/sidecar/start.hpp"
#include "quor/sidecar/state.hpp"
#include "quor/tray/tray.hpp"
#include "quor/updates/runtime_state.hpp"
#include "shell/tray.hpp"
#include "quor/lib/dispatcher.hpp"
#include "quor/lib/downloads.hpp"
#include "quor/lib/guards.hpp"
#include "quor/text.hpp"
#include "shell/plugins.hpp"

namespace quor::lib {
namespace {

// 8,388,608 bytes. The error text in build_context_on_thread() spells this size out, so change
// both together.
constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

// _Exit skips static destructors, exit handlers and the flushing of stdio, which is why all
// streams are flushed by hand first.
[[noreturn]] void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

// The returned function holds a reference to the app, so it must not outlive it.
tray::EmitFn emitter(shell::App& app) {
  return [&app](const std::string& event, const Json& payload) { app.emit(event, payload); };
}

// The main window is looked up on each call and no pointer is kept, so a window that is gone gives
// an empty result instead of a dangling pointer.
tray::TrayActions tray_actions(shell::App& app) {
  tray::TrayActions a;
  a.main_window = [&app]() -> std::optional<tray::WindowControl> {
    shell::Window* w = app.window("main");
    if (w == nullptr) return std::nullopt;
    return tray::window_control(*w);
  };
  a.show_main_window = [&app] { show_main_window(app); };
  a.emit = emitter(app);
  a.request_exit = [&app](int status) { app.exit(status); };
  return a;
}

// Lives on the stack of build_context_on_thread(). The thread writes it and the creator reads it
// only after the join, so it needs no lock.
struct ContextJob {
  AssetsFn assets = nullptr;
  shell::Context context;
  bool ok = false;
};

// No exception may leave a thread function, as that would terminate the process without these
// messages. A failure leaves `ok` false, and the creator acts on that after the join.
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

// The variable is read on the first call and kept, so later changes to the environment are not
// seen. run() makes that call early. `APPIMAGE=` with no text counts the same as unset.
const std::optional<std::string>& startup_appimage() {
  static const std::optional<std::string> appimage = [] {
    auto v = text::env_text("APPIMAGE");
    if (v && v->empty()) return std::optional<std::string>();
    return v;
  }();
  return appimage;
}

// try_state gives null when the state was not registered, and then there is nothing to stop.
void stop_daemon(shell::App& app) {
  if (auto* state = app.try_state<sidecar::SidecarState>()) sidecar::shutdown_sidecar(*state);
}

// Uses pthreads directly because std::thread cannot set a stack size. The thread works on the
// local `job`, so it must be joined before this function returns.
shell::Context build_context_on_thread(AssetsFn assets) {
  ContextJob job;
  job.assets = assets;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  int rc = pthread_create(&thread, &attr, run_context_thread, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code and does not set errno, so strerror takes `rc`.
  if (rc != 0) fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // Linux allows 15 characters for a thread name, and this one uses all of them; a longer name
  // would be refused.
  pthread_setname_np(thread, "gen-app-context");
  pthread_join(thread, nullptr);
  // The thread has already printed the reason, so this ends with the status of fail_start() but
  // adds no message.
  if (!job.ok) {
    std::fflush(nullptr);
    std::_Exit(101);
  }
  // `job.context` is a member, so without std::move it would be copied.
  return std::move(job.context);
}

// The windowed program and the command-line driver both build from this, so a change here reaches
// both.
shell::Builder assemble() {
  shell::Builder b;
  // Managed states and plug-ins in the order the rest of the program relies on.
  b.manage(std::make_shared<harness::HarnessState>());
  b.manage(std::make_shared<updates::UpdateRuntimeState>());
  b.plugin(shell::plugins::single_instance(
      [](shell::App& app, std::vector<std::string> argv, std::string cwd) { on_second_instance(app, argv, cwd); }));
  b.plugin(shell::plugins::notification());
  // Own model providers outside the vendor's address: the user allows each provider's origin once.
  b.plugin(shell::plugins::http(shell::plugins::dialog_origin_consent({
      "Подключение к провайдеру",
      "Разрешить запросы к провайдеру «{label}»?",
      "Адрес: {origin}\nЗапросы к нему пойдут с ключом этого провайдера. Разрешение сохранится, пока провайдер не удалён.",
      "Разрешить",
      "Отмена",
  }), remembered_provider_origins()));
  b.plugin(shell::plugins::dialog());
  // The page's keyring entries: remembered provider and search keys, the relay key, the account tokens.
  b.plugin(shell::plugins::secret_store({"quor.provider-secrets", "quor.search-secrets", "quor.search-overrides",
                                          "quor.companion-relay-key", "quor.account-tokens"}));
  b.invoke_handler(invoke_handler);
  b.setup(setup_app);
  b.plugin(shell::plugins::named("updater"));
  b.plugin(shell::plugins::process());
  b.plugin(shell::plugins::autostart());
  // setup_app() needs both of these states, and the window hook and run() use TrayState again.
  b.manage(std::make_shared<tray::TrayState>());
  b.manage(std::make_shared<sidecar::SidecarState>(sidecar::new_sidecar_state()));
  // Files the page downloads (a media result's "Скачать") go to the user's download folder.
  b.downloads({downloads_folder, true});
  // A link the desktop could not open (no browser, say): the page tells the user and offers the address.
  b.on_link_open_failed([](shell::App& app, const std::string& uri, const std::string&) {
    app.emit(LINK_NOT_OPENED_EVENT, Json{{"url", uri}});
  });
  b.on_window_event([](shell::App& app, shell::Window& window, shell::WindowEvent& event) {
    if (window.label() != "main") return;
    auto& state = app.state<tray::TrayState>();
    // The icon is queried when the service is called, so the answer reflects the tray at that
    // moment.
    tray::HintServices services{[&state] { return state.icon_shown(); },
                                tray::desktop_notifier(app.context().product_name), emitter(app),
                                [&app](int status) { app.exit(status); }};
    tray::show_tray_hint(state, window, event, services);
  });
  return b;
}

shell::Status setup_app(shell::App& app) {
  // `cfg` is a copy, so switching throttling off leaves the app's context unchanged.
  for (shell::WindowConfig cfg : app.context().windows) {
    cfg.background_throttling = false;
    auto w = app.create_window(cfg);
    // The first window that fails ends the setup with its error, before the tray or the daemon is
    // started.
    if (!w) return shell::Error{w.error()};
  }
  // Without an indicator library or a tray host the application runs on without a tray; closing the
  // window then quits, so nothing is left hidden with no way back.
  auto tray_icon = shell::Tray::create(tray::companion_tray_options(
      [&app](const std::string& id) { tray::handle_tray_menu_event(id, tray_actions(app)); }));
  if (tray_icon) {
    // TrayState owns the icon from here until run() drops it.
    app.state<tray::TrayState>().set_icon(std::move(tray_icon.value()));
  } else {
    std::fprintf(stderr, "[quor] no tray icon: %s; closing the window quits\n", tray_icon.error().c_str());
  }
  sidecar::start_sidecar(app.state<sidecar::SidecarState>(), app.path());
  return shell::ok_status();
}

void show_main_window(shell::App& app) {
  shell::Window* w = app.window("main");
  if (w == nullptr) return;
  auto minimized = w->is_minimized();
  // The first test asks whether the query worked, the second what it answered. If the query fails,
  // the window is still shown and focused.
  if (minimized && minimized.value()) w->unminimize();
  w->show();
  w->set_focus();
}

void on_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

// Both exit events lead here, so stop_daemon() can run twice for one exit and must allow for that.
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
  apply_web_process_settings();
  // The result is ignored; the call fixes the value before the rest of the start-up runs.
  startup_appimage();
  shell::Builder builder = assemble();
  shell::Context context = build_context_on_thread(assets);
  auto app = builder.build(std::move(context));
  // fail_start() does not return, so `app` holds a value from here on.
  if (!app) fail_start("error while building Quor Bench: " + app.error());
  int status = app.value()->run(on_run_event);
  // The loop has ended but the app still exists, and the tray state is reached through it.
  app.value()->state<tray::TrayState>().drop_icon();
  return status;
}

}  // namespace quor::lib
