/*
 * Turns tray menu clicks and window close requests into window operations, events and exit
 * requests, and builds the tray's options with its embedded icon. The two handlers act only
 * through callbacks, so they need no real window. For a close, show_tray_hint wraps the shell's
 * window, event and services in CloseHooks, and handle_close_request decides between quitting and
 * hiding. TrayState is what carries over between closes: its flag lets the hint appear once.
 */
#include "quor/tray/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <utility>

#include "shell/app.hpp"

#include "companion_tray_png.inc"

namespace quor::tray {
namespace {

// Skips a callback that was not set; invoking an empty std::function would throw
// std::bad_function_call.
void call(const std::function<void()>& fn) {
  if (fn) fn();
}

}  // namespace

// Gives tightly packed RGBA rows, or nothing when the input is empty, cannot be decoded, or is not
// 8-bit RGB.
std::optional<shell::TrayImage> decode_tray_icon(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, data, size, &err) != FALSE;
  // Close even after a failed write, or the loader complains when it is finalised.
  ok = (gdk_pixbuf_loader_close(loader, ok ? &err : nullptr) != FALSE) && ok;
  // At most one of the two calls can set err: after a failed write, close gets a null pointer,
  // because GLib does not allow one error to be stored over another.
  if (err != nullptr) g_error_free(err);
  // The loader owns this pixbuf, so the loader is released only at the end, after the last use of
  // pb.
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<shell::TrayImage> out;
  if (pb != nullptr && gdk_pixbuf_get_colorspace(pb) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(pb) == 8) {
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);  // a copy with alpha, whatever the source had
    if (rgba != nullptr) {
      shell::TrayImage img;
      img.width = gdk_pixbuf_get_width(rgba);
      img.height = gdk_pixbuf_get_height(rgba);
      // Source rows may be padded, so the stride can exceed width * 4. Copying row by row drops
      // the padding: at width 64, row 2 lands at byte 512 of the result whatever the stride is.
      int stride = gdk_pixbuf_get_rowstride(rgba);
      const guint8* px = gdk_pixbuf_read_pixels(rgba);
      std::size_t row = static_cast<std::size_t>(img.width) * 4;
      img.rgba.resize(row * static_cast<std::size_t>(img.height));
      for (int y = 0; y < img.height; ++y) {
        std::memcpy(img.rgba.data() + row * static_cast<std::size_t>(y), px + static_cast<std::ptrdiff_t>(stride) * y,
                    row);
      }
      g_object_unref(rgba);
      out = std::move(img);
    }
  }
  g_object_unref(loader);
  return out;
}

std::optional<shell::TrayImage> companion_tray_icon() {
  return decode_tray_icon(kCompanionTrayPng, static_cast<std::size_t>(kCompanionTrayPngSize));
}

shell::TrayOptions companion_tray_options(std::function<void(const std::string& item_id)> on_menu_event) {
  shell::TrayOptions o;
  o.id = TRAY_ID;
  o.tooltip = TRAY_TOOLTIP;
  o.menu = {
      {TOGGLE_ITEM_ID, "Показать/Скрыть окно", true},
      {STATUS_ITEM_ID, "Статус Companion", true},
      {QUIT_ITEM_ID, "Выход", true},
  };
  // Stays empty if the icon cannot be decoded; the other options are filled in regardless.
  o.image = companion_tray_icon();
  o.on_menu_event = std::move(on_menu_event);
  return o;
}

// The callbacks hold a reference to the window, so it must outlive the returned control. A failed
// visibility query becomes an empty optional, which keeps it distinct from "hidden".
WindowControl window_control(shell::Window& window) {
  WindowControl c;
  c.is_visible = [&window]() -> std::optional<bool> {
    auto v = window.is_visible();
    if (!v) return std::nullopt;
    return v.value();
  };
  c.show = [&window] { window.show(); };
  c.hide = [&window] { window.hide(); };
  c.set_focus = [&window] { window.set_focus(); };
  return c;
}

// An unknown id matches no branch and does nothing, and any callback may be left unset.
void handle_tray_menu_event(std::string_view item_id, const TrayActions& actions) {
  if (item_id == QUIT_ITEM_ID) {
    // No question asked, even with a run in progress: the exit path stops the daemon.
    if (actions.request_exit) actions.request_exit(0);
  } else if (item_id == TOGGLE_ITEM_ID) {
    if (!actions.main_window) return;
    std::optional<WindowControl> w = actions.main_window();
    if (!w) return;
    // A control without is_visible is treated like a failed query, so the window is shown.
    std::optional<bool> visible = w->is_visible ? w->is_visible() : std::nullopt;
    // A minimised window still counts as visible and is hidden; an unanswered question shows it.
    if (visible.value_or(false)) {
      call(w->hide);
    } else {
      call(w->show);
      call(w->set_focus);
    }
  } else if (item_id == STATUS_ITEM_ID) {
    call(actions.show_main_window);
    if (actions.emit) actions.emit(STATUS_REQUESTED_EVENT, Json(nullptr));
  }
}

// The reason is null whenever delivery succeeded, even if the outcome carries one, and also when a
// failure came without a reason.
Json tray_hint_payload(const NotificationOutcome& outcome) {
  Json out = Json::object();
  out["delivered"] = outcome.delivered;
  out["reason"] = outcome.delivered || !outcome.reason ? Json(nullptr) : Json(*outcome.reason);
  return out;
}

// The close is prevented first in both cases; quitting then goes through request_exit and not
// through the window closing by itself. An unset tray_shown counts as no tray.
void handle_close_request(TrayState& state, const CloseHooks& hooks) {
  call(hooks.prevent_close);
  if (!(hooks.tray_shown && hooks.tray_shown())) {
    // Nothing on screen would lead back to a hidden window: the close quits, as it does elsewhere.
    if (hooks.request_exit) hooks.request_exit(0);
    return;
  }
  call(hooks.window.hide);
  // Claimed only after the tray check, so a close that quits leaves the hint for a later one.
  // Hiding comes before this line because it must happen on every close to the tray, not just the
  // first.
  if (!state.claim_hint()) return;
  NotificationOutcome outcome =
      hooks.notify ? hooks.notify(HINT_TITLE, HINT_BODY) : show_companion_notification(Notifier{}, HINT_TITLE, HINT_BODY);
  if (hooks.emit) hooks.emit(TRAY_HINT_EVENT, tray_hint_payload(outcome));
}

// The hooks capture event, window and services by reference. That holds because
// handle_close_request runs them before returning and the hooks end with this call.
void show_tray_hint(TrayState& state, shell::Window& window, shell::WindowEvent& event, const HintServices& services) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  CloseHooks hooks;
  hooks.prevent_close = [&event] { event.prevent_close(); };
  hooks.window = window_control(window);
  hooks.tray_shown = services.tray_shown;
  hooks.notify = [&services](const std::string& title, const std::string& body) {
    return show_companion_notification(services.notifier, title, body);
  };
  hooks.emit = services.emit;
  hooks.request_exit = services.request_exit;
  handle_close_request(state, hooks);
}

}  // namespace quor::tray
