// WebKitGTK works out the tooltip of the element under the pointer only when the pointer moves, and answers
// the toolkit's tooltip queries with that text until it moves again. A click or a key press that replaces the
// page under a still pointer would therefore show the old element's tooltip over the new page (its text can
// even arrive just after the press, and the toolkit asks for it half a second later). As in a browser, a press
// puts tooltips away until the pointer moves; the first move has WebKit hit-test the page as it is by then.
#include "app_impl.hpp"

namespace shell {
namespace {

struct TooltipHold {
  bool held = false;
  gint press_x = 0;  // the pointer on the screen at the press
  gint press_y = 0;
};

GdkDevice* pointer_of(GtkWidget* widget) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

bool pointer_position(GtkWidget* widget, gint* x, gint* y) {
  GdkDevice* pointer = pointer_of(widget);
  if (pointer == nullptr) return false;
  gdk_device_get_position(pointer, nullptr, x, y);
  return true;
}

gboolean on_event(GtkWidget* widget, GdkEvent* event, gpointer data) {
  auto* hold = static_cast<TooltipHold*>(data);
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_KEY_PRESS) {
    hold->held = pointer_position(widget, &hold->press_x, &hold->press_y);
  }
  return FALSE;  // the view handles the event as usual
}

gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean keyboard_mode, GtkTooltip*, gpointer data) {
  auto* hold = static_cast<TooltipHold*>(data);
  if (!hold->held || keyboard_mode) return FALSE;
  gint x = 0, y = 0;
  if (pointer_position(widget, &x, &y) && (x != hold->press_x || y != hold->press_y)) {
    hold->held = false;  // moved: WebKit has seen the motion and answers for what is under the pointer now
    return FALSE;
  }
  // Still where the press left it: the view's own answer would be the text from before the press.
  g_signal_stop_emission_by_name(widget, "query-tooltip");
  return FALSE;
}

void release(gpointer data) { delete static_cast<TooltipHold*>(data); }

}  // namespace

void install_tooltip_hold(WebKitWebView* view) {
  auto* hold = new TooltipHold{};
  g_signal_connect(view, "event", G_CALLBACK(on_event), hold);
  // Connected handlers of this run-last signal come before the view's own, which answers with WebKit's text.
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), hold);
  g_object_set_data_full(G_OBJECT(view), "shell-tooltip-hold", hold, release);
}

}  // namespace shell
