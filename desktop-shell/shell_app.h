#pragma once
#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace qm::ui {

class ShellApp;

struct ShellOptions {
  std::string corePath;  // empty: qm-vodevuva beside this program
  // Told of the shell's milestones ("page-shown", "core-connected", "core-connect-failed", "core-starting",
  // "core-disconnected", "tray-host", "tray-host-gone", "window-hidden", "window-shown",
  // "window-shown-again" after the tray went, "window-presented" at a second start,
  // "already-running" when this start found another, "quitting", "page-reloading" and
  // "page-unavailable" after the web process ended); for whoever drives the shell from outside.
  std::function<void(ShellApp& app, const std::string& what)> observe;
  int reconnectIntervalMs = 1000;
};

// The tray program: window, tray menu, web view and the relay to the core.
class ShellApp {
 public:
  explicit ShellApp(ShellOptions options = {});
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // Runs until the shell ends; the process exit code. GTK must be initialised.
  int run();

  // For drivers: the window, the tray menu and the view.
  GtkWidget* window() const;
  GtkWidget* trayMenu() const;
  WebKitWebView* view() const;
  bool trayHostPresent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The tray menu's texts and their commands.
inline constexpr int kCommandShow = 40001;
inline constexpr int kCommandCloseUi = 40002;
inline constexpr int kCommandQuit = 40003;

}  // namespace qm::ui
