// WebKitGTK works out the tooltip of the element under the pointer only when the pointer moves, and answers
// the toolkit's tooltip queries with that text until it moves again. A click or a key press that replaces the
// page under a still pointer therefore leaves the old element's tooltip behind, and the toolkit shows it over
// the new page (its text can even arrive just after the press). After such a gesture the web view is asked to
// hit-test again at the pointer a few times, for as long as the page may still be changing.
// This can go once WebKit refreshes the hover target and its tooltip after layout by itself.
#include <array>

#include "app_impl.hpp"

namespace shell {
namespace {

// Milliseconds after the gesture: a plain re-render lands within a frame or two; a lazily loaded screen or an
// overlay's exit animation (about 300 ms) replaces the page later.
constexpr std::array<guint, 5> kRecheckAfterMs{40, 120, 300, 700, 1500};

struct TooltipRefresh {
  WebKitWebView* view = nullptr;
  gint gesture_x = 0;  // the pointer on the screen at the gesture
  gint gesture_y = 0;
  std::size_t next = 0;  // the next entry of kRecheckAfterMs
  guint timer = 0;
};

GdkDevice* pointer_of(GtkWidget* widget) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

void stop(TooltipRefresh* r) {
  if (r->timer != 0) g_source_remove(r->timer);
  r->timer = 0;
}

void schedule(TooltipRefresh* r);

// One motion event at the pointer's own place: WebKit hit-tests the page as it is now and replaces or drops
// its tooltip; the toolkit's tooltip machinery never sees the event.
void hit_test_again(TooltipRefresh* r, GdkWindow* window, GdkDevice* pointer, gdouble x, gdouble y,
                    GdkModifierType mask) {
  GdkEvent* ev = gdk_event_new(GDK_MOTION_NOTIFY);
  ev->motion.window = GDK_WINDOW(g_object_ref(window));
  ev->motion.send_event = TRUE;
  ev->motion.time = GDK_CURRENT_TIME;
  ev->motion.x = x;
  ev->motion.y = y;
  ev->motion.x_root = r->gesture_x;
  ev->motion.y_root = r->gesture_y;
  ev->motion.state = mask;
  gdk_event_set_device(ev, pointer);
  gtk_widget_event(GTK_WIDGET(r->view), ev);
  gdk_event_free(ev);
}

gboolean on_tick(gpointer data) {
  auto* r = static_cast<TooltipRefresh*>(data);
  r->timer = 0;
  GtkWidget* widget = GTK_WIDGET(r->view);
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDevice* pointer = pointer_of(widget);
  if (window == nullptr || pointer == nullptr || !gtk_widget_get_mapped(widget)) return G_SOURCE_REMOVE;
  gint sx = 0, sy = 0;
  gdk_device_get_position(pointer, nullptr, &sx, &sy);
  // A pointer that moved has had its own hit test.
  if (sx != r->gesture_x || sy != r->gesture_y) return G_SOURCE_REMOVE;
  gdouble x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(window, pointer, &x, &y, &mask);
  if (x < 0 || y < 0 || x >= gdk_window_get_width(window) || y >= gdk_window_get_height(window)) {
    return G_SOURCE_REMOVE;
  }
  constexpr int kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;
  // Without a tooltip text there is nothing stale to show; with a button held a motion would be a drag.
  if (gtk_widget_get_has_tooltip(widget) && (mask & kButtons) == 0) hit_test_again(r, window, pointer, x, y, mask);
  schedule(r);
  return G_SOURCE_REMOVE;
}

void schedule(TooltipRefresh* r) {
  if (r->next >= kRecheckAfterMs.size()) return;
  guint previous = r->next == 0 ? 0 : kRecheckAfterMs[r->next - 1];
  r->timer = g_timeout_add(kRecheckAfterMs[r->next] - previous, on_tick, r);
  r->next++;
}

gboolean on_event(GtkWidget* widget, GdkEvent* event, gpointer data) {
  auto* r = static_cast<TooltipRefresh*>(data);
  // A press starts a click or a drag: no motion of ours in between; its release starts the re-checks again.
  if (event->type == GDK_BUTTON_PRESS) stop(r);
  if (event->type != GDK_BUTTON_RELEASE && event->type != GDK_KEY_PRESS) return FALSE;
  GdkDevice* pointer = pointer_of(widget);
  if (pointer == nullptr) return FALSE;
  gint sx = 0, sy = 0;
  gdk_device_get_position(pointer, nullptr, &sx, &sy);
  stop(r);
  r->gesture_x = sx;
  r->gesture_y = sy;
  r->next = 0;
  schedule(r);
  return FALSE;  // the view handles the event as usual
}

void release(gpointer data) {
  auto* r = static_cast<TooltipRefresh*>(data);
  stop(r);
  delete r;
}

}  // namespace

void install_tooltip_refresh(WebKitWebView* view) {
  auto* r = new TooltipRefresh{};
  r->view = view;
  g_signal_connect(view, "event", G_CALLBACK(on_event), r);
  // Freed with the view, which also ends a pending re-check.
  g_object_set_data_full(G_OBJECT(view), "shell-tooltip-refresh", r, release);
}

}  // namespace shell
