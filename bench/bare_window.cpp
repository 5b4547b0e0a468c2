// A bare WebKitGTK window, built only for the memory benchmark (make bench): the same toolkit and web view as
// the host under the host's renderer guards, allocator and script engine settings, 1440x900, showing an empty
// page, and nothing else. Its web process is the baseline the host's web process is set against.
//
//   quor-bare-window

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "quor/lib/guards.hpp"

int main(int argc, char** argv) {
  // The host's own settings for its web processes (renderer, allocator, script engine), so that both windows
  // draw, keep their freed buffers and warm up their scripts alike.
  quor::lib::apply_web_process_settings();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "QuorBench bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
