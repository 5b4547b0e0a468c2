#pragma once
// The companion tray: its state, icon and menu, the menu handler, and the close-to-tray hook.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quor/command_error.hpp"
#include "quor/tray/notify.hpp"
#include "shell/tray.hpp"

namespace shell {
class Window;
struct WindowEvent;
}  // namespace shell

namespace quor::tray {

inline constexpr const char* TRAY_ID = "quor-companion-tray";
inline constexpr const char* TRAY_TOOLTIP = "QuorBench";
inline constexpr const char* TOGGLE_ITEM_ID = "quor-companion-tray-toggle";
inline constexpr const char* STATUS_ITEM_ID = "quor-companion-tray-status";
inline constexpr const char* QUIT_ITEM_ID = "quor-companion-tray-quit";
inline constexpr const char* TRAY_HINT_EVENT = "quor://companion-tray-hint";
inline constexpr const char* STATUS_REQUESTED_EVENT = "quor://companion-status-requested";
inline constexpr const char* HINT_TITLE = "Quor Bench продолжает работать";
inline constexpr const char* HINT_BODY =
    "Окно скрыто, но приложение и агент работают дальше. Полный выход — «Выход» в меню значка в трее.";

// Whether the close-to-tray hint was shown in this process.
struct TrayState {
  std::atomic<bool> hint_shown{false};
  // True for the one caller that turns the flag on.
  bool claim_hint() { return !hint_shown.exchange(true); }

  // The icon lives as long as the application; the close hook asks whether a tray host shows it.
  void set_icon(std::unique_ptr<shell::Tray> tray) {
    std::lock_guard<std::mutex> lock(icon_mu);
    icon = std::move(tray);
  }
  bool icon_shown() {
    std::lock_guard<std::mutex> lock(icon_mu);
    return icon && icon->has_host();
  }
  void drop_icon() { set_icon(nullptr); }

 private:
  std::mutex icon_mu;
  std::unique_ptr<shell::Tray> icon;
};

// The embedded 64 × 64 icon as RGBA; nothing when it cannot be decoded.
std::optional<shell::TrayImage> companion_tray_icon();
// Any PNG (or other image gdk-pixbuf reads) as packed RGBA; nothing when it cannot be decoded.
std::optional<shell::TrayImage> decode_tray_icon(const std::uint8_t* data, std::size_t size);

// Id, tooltip, the three menu items in order and the icon when it decodes.
shell::TrayOptions companion_tray_options(std::function<void(const std::string& item_id)> on_menu_event);

// What the tray needs of one window.
struct WindowControl {
  std::function<std::optional<bool>()> is_visible;  // nothing: the question failed
  std::function<void()> show;
  std::function<void()> hide;
  std::function<void()> set_focus;
};
WindowControl window_control(shell::Window& window);

using EmitFn = std::function<void(const std::string& event, const Json& payload)>;

struct TrayActions {
  std::function<std::optional<WindowControl>()> main_window;  // the window "main", if there is one
  std::function<void()> show_main_window;                     // restore, show, focus
  EmitFn emit;                                                // failures are the caller's to drop
  std::function<void(int status)> request_exit;
};

// The tray's menu handler: toggle, status, quit; any other id is ignored.
void handle_tray_menu_event(std::string_view item_id, const TrayActions& actions);

// {"delivered","reason"}: reason null when delivered.
Json tray_hint_payload(const NotificationOutcome& outcome);

struct CloseHooks {
  std::function<void()> prevent_close;
  WindowControl window;            // the window asking to close
  std::function<bool()> tray_shown;  // is there a tray icon on screen to come back through?
  std::function<NotificationOutcome(const std::string& title, const std::string& body)> notify;
  EmitFn emit;
  std::function<void(int status)> request_exit;  // the application's exit path (it stops the daemon)
};

// A close request. With a tray on screen the window and its page stay alive, hidden, and the first time
// in the process the hint is shown and emitted. Without one nothing would lead back to a hidden window
// and nothing would be left to quit with, so the close ends the application through its exit path.
void handle_close_request(TrayState& state, const CloseHooks& hooks);

// The window-event hook: acts on close requests only.
struct HintServices {
  std::function<bool()> tray_shown;
  Notifier notifier;
  EmitFn emit;
  std::function<void(int status)> request_exit;
};
void show_tray_hint(TrayState& state, shell::Window& window, shell::WindowEvent& event, const HintServices& services);

}  // namespace quor::tray
