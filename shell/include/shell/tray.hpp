#pragma once
// A status-notifier tray icon with a plain menu. The indicator library is loaded when the tray is
// built, so a desktop without it still runs the application (without a tray).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/result.hpp"

namespace shell {

// 8-bit RGBA pixels, rows packed without padding.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayMenuItem {
  std::string id;
  std::string label;  // shown as is: no mnemonics
  bool enabled = true;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::optional<TrayImage> image;  // none: the desktop's generic application icon
  // Called on the GUI thread with the id of the chosen item.
  std::function<void(const std::string& item_id)> on_menu_event;
};

class Tray {
 public:
  // GUI thread, GTK initialised. Fails when the indicator library cannot be loaded or the icon
  // cannot be built; the error text says why.
  static Result<std::unique_ptr<Tray>> create(TrayOptions options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Whether a status-notifier host is there to show the icon right now. Without one the icon is
  // invisible and nothing on screen leads back to a hidden window.
  bool has_host() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
