#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace qm::ui {

// The web view that shows our page, and the only bridge between the page and the shell. The
// page may talk to the shell only while the view shows our own page file; every other
// navigation stays out of the view, and https addresses open in the user's browser.
class WebViewHost {
 public:
  using MessageCallback = std::function<void(const std::string& text)>;

  WebViewHost() = default;
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Builds the view inside `parent` with its data under `dataDir`. False with a reason.
  bool create(GtkWidget* parent, const std::filesystem::path& dataDir, std::string* error);
  void setMessageCallback(MessageCallback callback) { onMessage_ = std::move(callback); }
  // Told when the web process has ended: true when the page is being loaded again, false when
  // it ended too often and the window says so instead.
  void setProcessEndedCallback(std::function<void(bool reloading)> callback) { onProcessEnded_ = std::move(callback); }
  // Shows the page file; from then on only this file counts as our page.
  void navigateToFile(const std::filesystem::path& file);
  // Hands one JSON text to the page's listener; dropped while the view shows anything else.
  void postJson(const std::string& json);
  // True while the view's document is our page file.
  bool showsOurPage() const;
  // Loads the page again when it stays down after too many endings; false when it is not down.
  bool reloadIfDown();

  WebKitWebView* view() const { return view_; }

 private:
  static int onDecidePolicy(WebKitWebView* view, void* decision, int type, void* self);
  static void onScriptMessage(void* manager, void* value, void* self);
  static void onLoadChanged(WebKitWebView* view, int event, void* self);
  static void onProcessTerminated(WebKitWebView* view, int reason, void* self);

  WebKitWebView* view_ = nullptr;
  std::string pageUri_;
  MessageCallback onMessage_;
  std::function<void(bool reloading)> onProcessEnded_;
  unsigned reloadIdle_ = 0;  // main-loop source of a reload asked from the stand-in page
  bool down_ = false;  // the window shows the stand-in page in place of ours
  std::deque<std::int64_t> endings_;  // monotonic times of recent web process endings, in µs
};

// The part of an address before its fragment.
std::string withoutFragment(const std::string& uri);
// Only https addresses leave the shell, and only to the user's browser.
bool mayOpenExternally(const std::string& uri);
// Starts the desktop's handler for an https address, detached. False when refused or failed.
bool openExternally(const std::string& uri);

}  // namespace qm::ui
