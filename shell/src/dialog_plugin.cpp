// "plugin:dialog|open" and "plugin:dialog|save": the toolkit's file chooser on the GUI thread, modal to the
// window that asked. The answer is the chosen path (a list of paths when `multiple`), or null when the user
// cancels or the window goes away first.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/atomic_file.hpp"
#include "shell/dialog_options.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

// Decodes a page's request for a file chooser, shows the dialog and turns the user's choice into
// the reply. DialogPlugin::handle validates the arguments first and then posts the dialog work to
// the GUI thread, where run_chooser builds the chooser and returns without waiting. A
// heap-allocated Waiting carries the reply to on_response, or to the signal's cleanup if no
// response ever comes. All dialogs of one plugin share the last chosen folder through a shared
// pointer.
constexpr std::size_t kMaxFilters = 64;
constexpr std::size_t kMaxExtensionsPerFilter = 64;

// Absent, null and "" all give an empty string, so callers cannot tell them apart. NUL is refused
// because these texts reach the toolkit as C strings and would be cut short there.
Result<std::string> text_member(const Json& args, const char* cmd, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error{std::string("plugin:dialog|") + cmd + ": `" + key + "` must be text"};
  std::string s = it->get<std::string>();
  if (s.find('\0') != std::string::npos) return Error{std::string("plugin:dialog|") + cmd + ": `" + key + "` holds a NUL character"};
  return s;
}

// Absent or null means false; numbers and texts such as 1 or "true" are errors, not conversions.
Result<bool> flag_member(const Json& args, const char* cmd, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Error{std::string("plugin:dialog|") + cmd + ": `" + key + "` must be true or false"};
  return it->get<bool>();
}

// No `filters` gives an empty list, but a filter that is present must list at least one extension.
// One bad entry rejects the whole list.
Result<std::vector<FileFilter>> filters_member(const Json& args, const char* cmd) {
  const std::string where = std::string("plugin:dialog|") + cmd + ": ";
  std::vector<FileFilter> out;
  auto it = args.find("filters");
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_array()) return Error{where + "`filters` must be a list of {name, extensions}"};
  if (it->size() > kMaxFilters) return Error{where + "more than " + std::to_string(kMaxFilters) + " filters"};
  for (const auto& f : *it) {
    if (!f.is_object()) return Error{where + "`filters` must be a list of {name, extensions}"};
    FileFilter filter;
    auto name = text_member(f, cmd, "name");
    if (!name) return Error{name.error()};
    filter.name = name.value();
    auto ext = f.find("extensions");
    if (ext == f.end() || !ext->is_array() || ext->empty()) return Error{where + "each filter needs a list of `extensions`"};
    if (ext->size() > kMaxExtensionsPerFilter) {
      return Error{where + "a filter with more than " + std::to_string(kMaxExtensionsPerFilter) + " extensions"};
    }
    for (const auto& e : *ext) {
      if (!e.is_string()) return Error{where + "an extension must be text"};
      std::string x = e.get<std::string>();
      // One leading dot is dropped, so ".png" and "png" are the same, while "tar.gz" keeps its
      // inner dot.
      if (!x.empty() && x.front() == '.') x.erase(0, 1);
      // The explicit length 7 keeps the trailing NUL in the set; without it the string would end
      // before that character. The others are separators and glob characters, which would change
      // the meaning of the pattern built by extension_glob.
      bool plain = !x.empty() && x.find_first_of(std::string("/\\*?[]\0", 7)) == std::string::npos;
      // A lone "*" fails the plain test but is let through as the "any file" choice.
      if (!plain && x != "*") return Error{where + "`" + e.get<std::string>() + "` is not a file extension"};
      filter.extensions.push_back(std::move(x));
    }
    out.push_back(std::move(filter));
  }
  return out;
}

}  // namespace

// All members are decoded before any is judged, and the checks then run in a fixed order, so with
// several bad members the error is always the first in that order.
Result<OpenDialogOptions> decode_open_options(const Json& args) {
  if (!args.is_object()) return Error{"plugin:dialog|open needs an arguments object"};
  OpenDialogOptions o;
  auto directory = flag_member(args, "open", "directory");
  auto multiple = flag_member(args, "open", "multiple");
  auto title = text_member(args, "open", "title");
  auto path = text_member(args, "open", "defaultPath");
  auto filters = filters_member(args, "open");
  if (!directory) return Error{directory.error()};
  if (!multiple) return Error{multiple.error()};
  if (!title) return Error{title.error()};
  if (!path) return Error{path.error()};
  if (!filters) return Error{filters.error()};
  o.directory = directory.value();
  o.multiple = multiple.value();
  o.title = title.value();
  o.default_path = path.value();
  o.filters = filters.value();
  if (o.directory && !o.filters.empty()) return Error{"plugin:dialog|open: a folder choice takes no `filters`"};
  return o;
}

Result<SaveDialogOptions> decode_save_options(const Json& args) {
  if (!args.is_object()) return Error{"plugin:dialog|save needs an arguments object"};
  SaveDialogOptions o;
  auto title = text_member(args, "save", "title");
  auto path = text_member(args, "save", "defaultPath");
  auto filters = filters_member(args, "save");
  if (!title) return Error{title.error()};
  if (!path) return Error{path.error()};
  if (!filters) return Error{filters.error()};
  o.title = title.value();
  o.default_path = path.value();
  o.filters = filters.value();
  auto contents = args.find("contents");
  // Absent or null leaves `contents` unset and only a path is answered. An empty text is still
  // set, so it writes an empty file.
  if (contents != args.end() && !contents->is_null()) {
    if (!contents->is_string()) return Error{"plugin:dialog|save: `contents` must be text"};
    auto text = contents->get<std::string>();
    // The size counts bytes, not characters, and a text exactly at the limit is accepted.
    if (text.size() > kMaxSaveContentsBytes) {
      return Error{"plugin:dialog|save: `contents` is " + std::to_string(text.size()) + " bytes; the limit is " +
                   std::to_string(kMaxSaveContentsBytes)};
    }
    o.contents = std::move(text);
  }
  return o;
}

namespace {

bool is_dir(const std::string& p) {
  // Errors such as a missing parent or denied access end up as false instead of an exception.
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

}  // namespace

// The remembered folder is tested again because it may have been deleted since. An empty result
// makes open_in do nothing, which leaves the starting place to the toolkit.
std::string chooser_start_folder(const std::string& last_choice_folder, const std::string& home) {
  if (is_dir(last_choice_folder)) return last_choice_folder;
  return is_dir(home) ? home : std::string();
}

// Makes the match ignore case by giving each letter a bracket pair: "mp3" becomes "*.[mM][pP]3".
std::string extension_glob(std::string_view extension) {
  if (extension == "*") return "*";
  std::string out = "*.";
  for (char c : extension) {
    // isalpha and its relatives are undefined for negative values, which a signed char would give
    // for bytes from 0x80 up.
    auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

namespace plugins {
namespace {

// The toolkit window of the calling page, so the dialog is modal to it.
GtkWindow* parent_for(App& app, const std::string& label) {
  // The label is looked up when the dialog is about to open, because the window may have closed
  // since the request; a null result gives a dialog without a parent.
  Window* w = app.window(label);
  return w == nullptr ? nullptr : static_cast<GtkWindow*>(w->native_window());
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string shown = f.name;
    std::string listed;
    for (const auto& x : f.extensions) {
      gtk_file_filter_add_pattern(filter, extension_glob(x).c_str());
      // Builds the fallback label for a filter without a name: png and jpg show as "*.png, *.jpg",
      // not as the bracketed patterns.
      listed += (listed.empty() ? "" : ", ") + (x == "*" ? std::string("*") : "*." + x);
    }
    gtk_file_filter_set_name(filter, (shown.empty() ? listed : shown).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// The folder the last choice was made in, for the next chooser that names no folder (GUI thread only).
using LastFolder = std::shared_ptr<std::string>;

// Created in run_chooser and owned by the "response" connection, whose cleanup deletes it;
// on_response only borrows it. `contents` is set only for a save that should write text.
struct Waiting {
  ReplyChannel reply;
  bool multiple = false;
  std::optional<std::string> contents;
  LastFolder last_folder;
};

// Uses the first path of a list. A cancelled dialog answers null, which is no string, so the
// earlier folder stays. The parent is stored even for a folder choice: picking /home/u/docs
// remembers /home/u.
void remember_folder_of(const Waiting& w, const Json& answer) {
  const Json* first = answer.is_array() && !answer.empty() ? &answer[0] : &answer;
  if (!first->is_string() || !w.last_folder) return;
  std::filesystem::path chosen(first->get<std::string>());
  *w.last_folder = chosen.parent_path().string();
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  Json answer(nullptr);
  // Cancelling or closing the dialog gives another response code and leaves the answer null.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (w->multiple) {
      answer = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n != nullptr; n = n->next) {
        answer.push_back(std::string(static_cast<char*>(n->data)));
      }
      // Both the list and its strings belong to the caller; the paths were copied into the answer
      // above, so they can be freed here.
      g_slist_free_full(names, g_free);
      // An accepted dialog that yields no path is reported like a cancel, so the page never gets
      // an empty list.
      if (answer.empty()) answer = nullptr;
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      answer = std::string(name);
      g_free(name);
    }
  }
  // The text goes only to the file the user just chose; a failed write is the answer, never a path.
  if (w->contents && answer.is_string()) {
    auto written = write_file_atomically(answer.get<std::string>(), *w->contents);
    if (!written) {
      // The early return skips remember_folder_of, so a folder where the write failed is not
      // offered next time.
      w->reply.reject(Json("plugin:dialog|save: " + written.error()));
      gtk_widget_destroy(GTK_WIDGET(dialog));
      return;
    }
  }
  remember_folder_of(*w, answer);
  // The answer must go out before the dialog is destroyed: destruction drops the signal
  // connection, and its cleanup resolves with null and frees `w`. Nothing may use `w` after that.
  w->reply.resolve(std::move(answer));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Shows the dialog and answers when it closes; a dialog destroyed with its window answers null.
void run_chooser(App& app, const std::string& label, GtkFileChooserAction action, const std::string& title,
                 const char* accept, bool multiple, ReplyChannel reply, LastFolder last_folder,
                 const std::function<void(GtkFileChooser*, const std::string& start)>& configure,
                 std::optional<std::string> contents = std::nullopt) {
  GtkWindow* parent = parent_for(app, label);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Closing the calling window destroys the dialog too, which triggers the cleanup below and so
  // still answers the page.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Answers are file system paths, and a remote location might have none.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  auto home = app.path().home_dir();
  // Has to come before the next statement, which moves `last_folder` away and leaves the pointer
  // null. It also means `configure` is finished when this function returns, so it may refer to the
  // caller's locals.
  configure(chooser, chooser_start_folder(*last_folder, home ? home.value().string() : std::string()));
  auto* waiting = new Waiting{std::move(reply), multiple, std::move(contents), std::move(last_folder)};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), waiting,
                        [](gpointer data, GClosure*) {
                          auto* w = static_cast<Waiting*>(data);
                          w->reply.resolve(Json(nullptr));  // no-op when the response already answered
                          delete w;
                        },
                        G_CONNECT_DEFAULT);
  // Showing the dialog instead of running it in a nested loop lets this return to the main loop at
  // once; the answer follows later through on_response.
  gtk_widget_show(dialog);
}

void open_in(GtkFileChooser* c, const std::string& folder) {
  if (!folder.empty()) gtk_file_chooser_set_current_folder(c, folder.c_str());
}

class DialogPlugin : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  Status initialize(App&) override { return ok_status(); }

  // False is returned only for an unknown command, with the reply untouched. True means the reply
  // was rejected here or has been handed to the GUI thread.
  bool handle(App& app, const std::string& cmd, Invocation& inv, const CommandScope*) override {
    if (cmd != "open" && cmd != "save") return false;
    if (inv.is_bytes()) {
      inv.reply.reject(Json("plugin:dialog|" + cmd + " needs an arguments object"));
      return true;
    }
    // Tested before the arguments are decoded, so without a display even a malformed request gets
    // this message.
    if (app.headless()) {
      inv.reply.reject(Json("plugin:dialog|" + cmd + ": there is no display to show a dialog on"));
      return true;
    }
    if (cmd == "open") {
      auto o = decode_open_options(inv.args());
      if (!o) {
        inv.reply.reject(Json(o.error()));
        return true;
      }
      // Label, reply and options are captured by value because the invocation may be gone when the
      // GUI thread gets here. `app` is held by reference and must outlive the posted work.
      app.run_on_main([&app, label = inv.window_label, reply = inv.reply, opts = o.value(), last = last_folder_] {
        auto action = opts.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string title = !opts.title.empty() ? opts.title : opts.directory ? "Open Folder" : "Open File";
        run_chooser(app, label, action, title, opts.directory ? "_Select" : "_Open", opts.multiple, reply, last,
                    [&opts](GtkFileChooser* c, const std::string& start) {
                      gtk_file_chooser_set_select_multiple(c, opts.multiple);
                      add_filters(c, opts.filters);
                      // An existing folder is opened, any other absolute path is handed over as
                      // the file to preselect, and a relative or empty one falls back to the start
                      // folder.
                      if (is_dir(opts.default_path)) open_in(c, opts.default_path);
                      else if (std::filesystem::path(opts.default_path).is_absolute())
                        gtk_file_chooser_set_filename(c, opts.default_path.c_str());
                      else open_in(c, start);
                    });
      });
      return true;
    }
    auto o = decode_save_options(inv.args());
    if (!o) {
      inv.reply.reject(Json(o.error()));
      return true;
    }
    app.run_on_main([&app, label = inv.window_label, reply = inv.reply, opts = o.value(), last = last_folder_] {
      std::string title = !opts.title.empty() ? opts.title : "Save File";
      // Passing false for `multiple` makes the answer a single string, which on_response requires
      // before it writes `contents`.
      run_chooser(app, label, GTK_FILE_CHOOSER_ACTION_SAVE, title, "_Save", false, reply, last,
                  [&opts](GtkFileChooser* c, const std::string& start) {
        // The toolkit asks before an existing file is chosen; on_response itself writes without a
        // further question.
        gtk_file_chooser_set_do_overwrite_confirmation(c, TRUE);
        gtk_file_chooser_set_create_folders(c, TRUE);
        add_filters(c, opts.filters);
        std::filesystem::path p(opts.default_path);
        if (is_dir(opts.default_path)) {
          open_in(c, opts.default_path);
          // Returning here keeps the folder's own name from being suggested as the file name.
          return;
        }
        // /home/u/new.txt opens /home/u and suggests new.txt. If that parent does not exist, or
        // the path is relative, the start folder is used but the name is still suggested.
        if (p.is_absolute() && is_dir(p.parent_path().string())) open_in(c, p.parent_path().string());
        else open_in(c, start);
        if (p.has_filename()) gtk_file_chooser_set_current_name(c, p.filename().c_str());
      }, opts.contents);
    });
    return true;
  }

 private:
  // Shared with the posted work and each open dialog, so it stays valid even if the plugin goes
  // first. It begins empty, which makes the first chooser fall back to the home folder.
  LastFolder last_folder_ = std::make_shared<std::string>();
};

}  // namespace

std::unique_ptr<Plugin> dialog() { return std::make_unique<DialogPlugin>(); }

}  // namespace plugins
}  // namespace shell
