#include "desktop-shell/shell_app.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop-shell/ipcclient.h"
#include "desktop-shell/relay.h"
#include "desktop-shell/shell_files.h"
#include "desktop-shell/ui_page.h"
#include "desktop-shell/webview_host.h"
#include "platform/paths.h"
#include "protocol/envelope.h"

namespace qm::ui {

namespace {
constexpr const char* kTitle = "Quenmark Vodevuva";
constexpr const char* kQuitLine = R"({"id":"quit","method":"shutdown","v":1})";
// The quit item waits for the core to answer its shutdown (or to go) before the shell ends: a
// connection closed too early could take the request with it. A core that never answers does not
// keep the shell.
constexpr guint kQuitWaitMs = 5000;
constexpr int kMinWidth = 760;
constexpr int kMinHeight = 520;
// One window per session bus: a second start finds the first under this name and brings its
// window forward instead of opening another on the same core.
constexpr const char* kApplicationId = "com.quenmark.VodevuvaUi";
}  // namespace

struct ShellApp::Impl {
  explicit Impl(ShellOptions o) : options(std::move(o)) {}

  ShellOptions options;
  ShellApp* app = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* menu = nullptr;
  AppIndicator* indicator = nullptr;
  GApplication* unique = nullptr;  // this session's one instance; null when no session bus is there
  bool trayHost = false;
  WebViewHost webview;
  std::unique_ptr<IpcClient> ipc;
  std::thread connector;
  bool connecting = false;      // the first connection attempt is under way
  bool everConnected = false;
  bool pageLoaded = false;
  bool quitting = false;
  bool awaitingShutdown = false;  // the quit item sent its request; its answer or the core's end quits
  std::string coreFailure;        // the page's "core" event of the last failed start, until one succeeds
  guint reconnectTimer = 0;
  StartupQueue queue;

  void tell(const std::string& what) {
    traceUi("main: " + what);
    if (options.observe) options.observe(*app, what);
  }

  // --- lines from the core (reader thread) -----------------------------------------------
  // Handed over through our own locked queue; the main loop's idle source only wakes the UI
  // thread, so every hand-over is ordered by a lock we (and the sanitizers) can see.
  std::mutex inboxMutex;
  std::deque<std::string> inbox;
  guint wakeSource = 0;  // the posted wake-up, 0 when none is pending
  std::optional<std::pair<bool, std::string>> connectOutcome;

  void post(std::function<void(Impl&)> fill) {
    std::lock_guard<std::mutex> lock(inboxMutex);
    fill(*this);
    if (wakeSource == 0) wakeSource = g_idle_add(wake, this);
  }
  static gboolean wake(gpointer data) {
    static_cast<Impl*>(data)->drainInbox();
    return G_SOURCE_REMOVE;
  }
  void drainInbox() {
    for (;;) {
      std::string line;
      std::optional<std::pair<bool, std::string>> outcome;
      {
        std::lock_guard<std::mutex> lock(inboxMutex);
        if (connectOutcome) {
          outcome = std::move(connectOutcome);
          connectOutcome.reset();
        } else if (!inbox.empty()) {
          line = std::move(inbox.front());
          inbox.pop_front();
        } else {
          wakeSource = 0;
          return;
        }
      }
      if (outcome) connectFinished(outcome->first, outcome->second);
      else onCoreLine(line);
    }
  }
  void onCoreLine(const std::string& line) {
    if (quitting) return;
    if (awaitingShutdown && (line == kDisconnectedLine || answersShutdown(line))) {
      quit();
      return;
    }
    if (announcesRestart(line)) {
      // The core is replacing itself: get out of the way of the update.
      tell("core-restarting");
      quit();
      return;
    }
    if (line == kDisconnectedLine) {
      tell("core-disconnected");
      armReconnect();
    }
    if (pageLoaded) webview.postJson(line);
    // The page says how to start it again.
    if (line == kDisconnectedLine && pageLoaded) webview.postJson(coreStateEvent("gone", "", corePath()));
  }

  // --- requests from the page (UI thread) ------------------------------------------------
  void forwardToCore(const std::string& text) {
    if (quitting || !ipc) return;
    // A page that starts after the core failed learns of it with its first request.
    if (!pageLoaded && !coreFailure.empty()) webview.postJson(coreFailure);
    pageLoaded = true;
    PageRequest request = readPageRequest(text);
    std::string line;
    switch (request.kind) {
      case PageRequest::Kind::Drop:
        return;
      case PageRequest::Kind::SelectOffline: {
        const std::string path = pickPackage();
        if (path.empty()) {
          webview.postJson(canceledReply(request.id));
          return;
        }
        line = offlineInstallLine(std::move(request.message), path);
        break;
      }
      case PageRequest::Kind::StartCore:
        startCoreAgain();
        webview.postJson(okReply(request.id));
        return;
      case PageRequest::Kind::Clipboard:
        readClipboard(request.id);
        return;
      case PageRequest::Kind::Forward:
        line = coreLine(std::move(request.message));
        break;
    }
    if (connecting) {
      if (queue.push({request.id, std::move(line)})) return;
      webview.postJson(failureReply(request.id));
      return;
    }
    if (!ipc->send(line)) webview.postJson(failureReply(request.id));
  }

  // The web view hands the page's paste over empty when the clipboard offers no type it knows
  // (an image, or text only as UTF8_STRING/STRING as X programs offer it): what is there is read
  // here, an image as PNG only when one is offered, else text. The answer comes from the main
  // loop, so the window stays responsive meanwhile.
  struct ClipboardAsk {
    Impl* self;
    std::string id;
  };
  void readClipboard(const std::string& id) {
    gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), onClipboardTargets,
                                  new ClipboardAsk{this, id});
  }
  static void onClipboardTargets(GtkClipboard* clipboard, GdkAtom* targets, gint count, gpointer data) {
    std::unique_ptr<ClipboardAsk> ask(static_cast<ClipboardAsk*>(data));
    if (ask->self->quitting) return;
    if (targets && gtk_targets_include_image(targets, count, FALSE)) {
      gtk_clipboard_request_image(clipboard, onClipboardImage, ask.release());
    } else if (targets && gtk_targets_include_text(targets, count)) {
      gtk_clipboard_request_text(clipboard, onClipboardText, ask.release());
    } else {
      ask->self->webview.postJson(clipboardImageReply(ask->id, ""));
    }
  }
  static void onClipboardText(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<ClipboardAsk> ask(static_cast<ClipboardAsk*>(data));
    if (ask->self->quitting) return;
    ask->self->webview.postJson(clipboardTextReply(ask->id, text ? std::string_view(text) : std::string_view()));
  }
  static void onClipboardImage(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
    std::unique_ptr<ClipboardAsk> ask(static_cast<ClipboardAsk*>(data));
    Impl& self = *ask->self;
    if (self.quitting) return;
    std::string png;
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (pixbuf && gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
      png.assign(buffer, size);
    } else if (error) {
      traceUi(std::string("main: clipboard image not encoded: ") + error->message);
      g_error_free(error);
    }
    g_free(buffer);
    self.webview.postJson(clipboardImageReply(ask->id, png));
  }

  std::string pickPackage() {
    GtkWidget* dialog = gtk_file_chooser_dialog_new("从本地安装应用包", GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                    "取消", GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileFilter* zip = gtk_file_filter_new();
    gtk_file_filter_set_name(zip, "Quenmark 应用包 (*.zip)");
    gtk_file_filter_add_pattern(zip, "*.zip");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), zip);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "所有文件 (*.*)");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), all);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    std::string path;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (chosen) path = chosen;
      g_free(chosen);
    }
    gtk_widget_destroy(dialog);
    return path;
  }

  // --- the connection --------------------------------------------------------------------
  std::string corePath() const {
    return options.corePath.empty() ? (executableDirectory() / "qm-vodevuva").string() : options.corePath;
  }

  void startConnecting() {
    connecting = true;
    const std::string path = corePath();
    connector = std::thread([this, path] {
      std::string error;
      const bool ok = ipc->connectOrLaunchCore(path, &error);
      post([ok, &error](Impl& self) { self.connectOutcome.emplace(ok, std::move(error)); });
    });
  }
  // The page's button after the core failed to start or went away: the same start as at
  // start-up. The reconnect timer stands down meanwhile; a failure arms it again.
  void startCoreAgain() {
    if (connecting || quitting) return;
    if (ipc->connected()) return;
    if (reconnectTimer != 0) g_source_remove(reconnectTimer);
    reconnectTimer = 0;
    if (connector.joinable()) connector.join();
    tell("core-starting");
    webview.postJson(coreStateEvent("starting", "", corePath()));
    startConnecting();
  }
  void connectFinished(bool ok, const std::string& error) {
    if (connector.joinable()) connector.join();
    connecting = false;
    if (quitting) return;
    onConnected(ok, error);
  }
  void onConnected(bool ok, const std::string& error) {
    auto queued = queue.take();
    if (ok) {
      coreFailure.clear();
      everConnected = true;
      pageLoaded = true;
      tell("core-connected");
      for (auto& entry : queued) {
        if (!ipc->send(entry.line)) webview.postJson(failureReply(entry.id));
      }
      return;
    }
    tell("core-connect-failed: " + error);
    for (auto& entry : queued) webview.postJson(failureReply(entry.id));
    // The page says why, with the path and a way to try again; a dialog only when no page is
    // there to say it.
    coreFailure = coreStateEvent("failed", error, corePath());
    webview.postJson(coreFailure);
    armReconnect();
    if (pageLoaded) return;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_CLOSE, "%s", error.c_str());
    gtk_window_set_title(GTK_WINDOW(box), kTitle);
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
  }

  // After the core went away, look for it again (a restarted core comes back on the same
  // socket); the shell does not start it again itself.
  void armReconnect() {
    if (reconnectTimer != 0 || !everConnected) return;
    reconnectTimer = g_timeout_add(static_cast<guint>(options.reconnectIntervalMs), reconnectTick, this);
  }
  static gboolean reconnectTick(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->quitting) {
      self->reconnectTimer = 0;
      return G_SOURCE_REMOVE;
    }
    if (!self->ipc->tryConnect()) return G_SOURCE_CONTINUE;
    self->reconnectTimer = 0;
    self->coreFailure.clear();
    self->tell("core-connected");
    return G_SOURCE_REMOVE;
  }

  // --- window and tray -------------------------------------------------------------------
  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->trayHost) {
      gtk_widget_hide(widget);
      self->tell("window-hidden");
      return TRUE;
    }
    // With nowhere to bring the window back from, closing it ends the shell (the core runs on).
    self->quit();
    return TRUE;
  }
  static void onConnectionChanged(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->trayHost = connected;
    self->tell(connected ? "tray-host" : "tray-host-gone");
    // A window hidden to a tray that is gone could never be brought back: it shows again.
    if (!connected && self->window && !self->quitting && !self->awaitingShutdown && !gtk_widget_get_visible(self->window))
      self->present("window-shown-again");
  }
  void present(const char* why) {
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
    webview.reloadIfDown();
    tell(why);
  }
  // A second start of the program, told through the session bus.
  static void onActivate(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->quitting || self->awaitingShutdown || !self->window) return;
    self->present("window-presented");
  }
  // True when another instance runs in this session: it was asked to show its window.
  bool anotherInstanceShown() {
    unique = g_application_new(kApplicationId, static_cast<GApplicationFlags>(0));
    GError* error = nullptr;
    if (!g_application_register(unique, nullptr, &error)) {
      // Without a session bus each start stands alone, as before.
      traceUi(std::string("main: no single-instance check: ") + (error ? error->message : "?"));
      if (error) g_error_free(error);
      g_object_unref(unique);
      unique = nullptr;
      return false;
    }
    if (!g_application_get_is_remote(unique)) {
      g_signal_connect(unique, "activate", G_CALLBACK(onActivate), this);
      return false;
    }
    g_application_activate(unique);
    if (GDBusConnection* bus = g_application_get_dbus_connection(unique)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(unique);
    unique = nullptr;
    tell("already-running");
    return true;
  }
  static void onMenuItem(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->command(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "qm-command")));
  }
  void command(int id) {
    switch (id) {
      case kCommandShow:
        present("window-shown");
        break;
      case kCommandCloseUi:
        quit();
        break;
      case kCommandQuit:
        if (awaitingShutdown) break;
        if (ipc && ipc->send(kQuitLine)) {
          awaitingShutdown = true;
          if (window) gtk_widget_hide(window);
        }
        g_timeout_add(awaitingShutdown ? kQuitWaitMs : 0, [](gpointer data) -> gboolean {
          static_cast<Impl*>(data)->quit();
          return G_SOURCE_REMOVE;
        }, this);
        break;
      default:
        break;
    }
  }
  void addItem(const char* label, int id) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_object_set_data(G_OBJECT(item), "qm-command", GINT_TO_POINTER(id));
    g_signal_connect(item, "activate", G_CALLBACK(onMenuItem), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  void buildTray() {
    menu = gtk_menu_new();
    g_object_ref_sink(menu);
    addItem("显示窗口", kCommandShow);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    addItem("关闭界面（Vodevuva 继续运行）", kCommandCloseUi);
    addItem("停止 Vodevuva 并退出", kCommandQuit);
    gtk_widget_show_all(menu);
    indicator = app_indicator_new("qm-executor-ui", "network-server", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(onConnectionChanged), this);
    app_indicator_set_title(indicator, kTitle);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  static bool answersShutdown(const std::string& line) {
    if (line.find("\"quit\"") == std::string::npos) return false;
    try {
      const nlohmann::json reply = ipc::parseLine(line);
      return reply.is_object() && reply.value("id", nlohmann::json()) == "quit";
    } catch (const std::exception&) {
      return false;
    }
  }
  void quit() {
    if (quitting) return;
    quitting = true;
    tell("quitting");
    gtk_main_quit();
  }

  int run() {
    if (anotherInstanceShown()) return 0;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 1060, 720);
    // The smallest window in which the navigation, the composer and its buttons all fit.
    gtk_widget_set_size_request(window, kMinWidth, kMinHeight);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #050706; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);

    ipc = std::make_unique<IpcClient>([this](const std::string& line) {
      post([&line](Impl& self) { self.inbox.push_back(line); });
    });
    webview.setMessageCallback([this](const std::string& text) { forwardToCore(text); });
    // A page loaded again starts afresh; until it says so, nothing is handed to it.
    webview.setProcessEndedCallback([this](bool reloading) {
      pageLoaded = false;
      tell(reloading ? "page-reloading" : "page-unavailable");
    });
    const auto home = vodevuvaHome();
    std::string error;
    // WebKit would make the folder readable by others; it is made private first.
    pf::makePrivateDirectories(webViewDataDir(home));
    if (!webview.create(window, webViewDataDir(home), &error)) {
      GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                              error.c_str());
      gtk_window_set_title(GTK_WINDOW(box), kTitle);
      gtk_dialog_run(GTK_DIALOG(box));
      gtk_widget_destroy(box);
      gtk_widget_destroy(window);
      if (unique) g_object_unref(unique);
      unique = nullptr;
      return 1;
    }
    buildTray();
    gtk_widget_show_all(window);

    const auto page = pageFile(home);
    if (!writePage(page, embeddedPage(), &error)) traceUi("main: page-write-failed " + error);
    webview.navigateToFile(page);
    tell("page-shown");
    startConnecting();

    gtk_main();

    // Out of the loop: nothing new starts; threads end before what they use goes away.
    quitting = true;
    ipc->cancelConnect();
    if (connector.joinable()) connector.join();
    ipc->close();
    if (reconnectTimer != 0) g_source_remove(reconnectTimer);
    reconnectTimer = 0;
    // A wake-up still pending points at us; what it would have delivered goes with us.
    {
      std::lock_guard<std::mutex> lock(inboxMutex);
      if (wakeSource != 0) g_source_remove(wakeSource);
      wakeSource = 0;
    }
    gtk_widget_destroy(window);
    window = nullptr;
    if (indicator) g_object_unref(indicator);
    indicator = nullptr;
    if (menu) g_object_unref(menu);
    menu = nullptr;
    if (unique) g_object_unref(unique);
    unique = nullptr;
    return 0;
  }
};

ShellApp::ShellApp(ShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) { impl_->app = this; }
ShellApp::~ShellApp() = default;
int ShellApp::run() { return impl_->run(); }
GtkWidget* ShellApp::window() const { return impl_->window; }
GtkWidget* ShellApp::trayMenu() const { return impl_->menu; }
WebKitWebView* ShellApp::view() const { return impl_->webview.view(); }
bool ShellApp::trayHostPresent() const { return impl_->trayHost; }

}  // namespace qm::ui
