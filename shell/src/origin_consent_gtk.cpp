// The HTTP plug-in's consent as a message dialog: the user sees the origin (written by the shell, not by the
// page) and allows or refuses it. Closing the dialog or losing the window is a refusal.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

std::string fill(std::string text, const std::string& origin, const std::string& label) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{origin}", origin}, {"{label}", label}}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

struct Asking {
  std::function<void(bool)> decide;
  bool answered = false;
  void answer(bool yes) {
    if (answered) return;
    answered = true;
    decide(yes);
  }
};

}  // namespace

OriginConsent dialog_origin_consent(OriginConsentTexts texts) {
  return [texts = std::move(texts)](App& app, const std::string& window_label, const std::string& origin,
                                    const std::string& label, std::function<void(bool)> decide) {
    if (app.headless()) {
      decide(false);
      return;
    }
    Window* w = app.window(window_label);
    GtkWindow* parent = w == nullptr ? nullptr : static_cast<GtkWindow*>(w->native_window());
    // The page's label is plain text in the dialog: no markup of its own.
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                               fill(texts.message, origin, label).c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", fill(texts.detail, origin, label).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), texts.title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), texts.cancel.c_str(), GTK_RESPONSE_CANCEL, texts.accept.c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    auto* asking = new Asking{std::move(decide)};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          static_cast<Asking*>(data)->answer(response == GTK_RESPONSE_ACCEPT);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        asking,
        [](gpointer data, GClosure*) {
          auto* a = static_cast<Asking*>(data);
          a->answer(false);
          delete a;
        },
        G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
  };
}

}  // namespace shell::plugins
