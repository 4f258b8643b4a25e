#include "desktop-shell/webview_host.h"

#include <webkit2/webkit2.h>

#include "desktop-shell/shell_files.h"
#include "platform/process.h"

namespace qm::ui {

namespace {
// The page is loaded again after its web process ends, but not more often than this within
// the window below: a page that kills its process at once would otherwise loop for ever.
constexpr std::size_t kMaxReloads = 3;
constexpr std::int64_t kReloadWindowUs = std::int64_t{60} * 1000 * 1000;
// What the stand-in page's link posts.
constexpr const char* kReloadMessage = "reload-page";

const char* endingName(int reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    default: return "was ended";
  }
}
}  // namespace

std::string withoutFragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }

bool mayOpenExternally(const std::string& uri) {
  if (uri.size() <= 8 || g_ascii_strncasecmp(uri.c_str(), "https://", 8) != 0) return false;
  // Control characters and blanks have no place in an address handed to another program.
  for (unsigned char c : uri) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool openExternally(const std::string& uri) {
  if (!mayOpenExternally(uri)) return false;
  return pf::spawnDetached({"xdg-open", uri}) == 0;
}

// The view belongs to its parent window; a reload still pending points at us.
WebViewHost::~WebViewHost() {
  if (reloadIdle_ != 0) g_source_remove(reloadIdle_);
}

bool WebViewHost::create(GtkWidget* parent, const std::filesystem::path& dataDir, std::string* error) {
  const std::string data = (dataDir / "data").string();
  const std::string cache = (dataDir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
  g_object_unref(context);
  if (!widget) {
    g_object_unref(content);
    if (error) *error = "网页视图创建失败";
    return false;
  }
  view_ = WEBKIT_WEB_VIEW(widget);
  g_signal_connect(content, "script-message-received::qm", G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "qm");
  g_object_unref(content);  // the view keeps it

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A page this plain paints cheaply in software; composited, each small change (the thinking
  // line's pulse) would have the whole window drawn again, costly where GL is software too.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA ink{5 / 255.0, 7 / 255.0, 6 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &ink);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onProcessTerminated), this);
  gtk_container_add(GTK_CONTAINER(parent), widget);
  gtk_widget_show(widget);
  traceUi("webview: created");
  return true;
}

void WebViewHost::navigateToFile(const std::filesystem::path& file) {
  if (!view_) return;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (!uri) return;
  pageUri_ = uri;
  g_free(uri);
  webkit_web_view_load_uri(view_, pageUri_.c_str());
  traceUi("webview: navigate-file " + pageUri_);
}

bool WebViewHost::showsOurPage() const {
  if (!view_ || pageUri_.empty() || down_) return false;
  const gchar* current = webkit_web_view_get_uri(view_);
  return current && withoutFragment(current) == pageUri_;
}

void WebViewHost::postJson(const std::string& json) {
  if (!showsOurPage()) return;
  // Handed over as the value of an argument, never as script, whatever the core wrote: the page
  // gets the text as it came, without a script of its size to escape, parse and compile. An
  // argument must be UTF-8 without NULs; what is not is mended, and the page's JSON.parse then
  // refuses it as before.
  const bool valid = g_utf8_validate_len(json.data(), json.size(), nullptr);
  GVariant* text = nullptr;
  if (valid) {
    text = g_variant_new_string(json.c_str());
  } else {
    gchar* mended = g_utf8_make_valid(json.data(), static_cast<gssize>(json.size()));
    text = g_variant_new_take_string(mended);
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "text", text);
  static constexpr char kBody[] = "if (window.qmShell) window.qmShell.receive(text);";
  webkit_web_view_call_async_javascript_function(view_, kBody, static_cast<gssize>(sizeof kBody - 1),
                                                 g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

int WebViewHost::onDecidePolicy(WebKitWebView*, void* decisionPtr, int type, void* selfPtr) {
  auto* self = static_cast<WebViewHost*>(selfPtr);
  auto* decision = static_cast<WebKitPolicyDecision*>(decisionPtr);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !self->pageUri_.empty() &&
      withoutFragment(uri) == self->pageUri_) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Only a link the user followed leaves for the browser; a script cannot send the user away.
  if (webkit_navigation_action_is_user_gesture(action) && mayOpenExternally(uri)) openExternally(uri);
  traceUi("webview: navigation kept out " + uri.substr(0, 200));
  return TRUE;
}

bool WebViewHost::reloadIfDown() {
  if (!view_ || !down_ || pageUri_.empty()) return false;
  down_ = false;
  endings_.clear();
  webkit_web_view_load_uri(view_, pageUri_.c_str());
  traceUi("webview: loading the page again on request");
  return true;
}

void WebViewHost::onScriptMessage(void*, void* valuePtr, void* selfPtr) {
  auto* self = static_cast<WebViewHost*>(selfPtr);
  if (!self->down_ && (!self->showsOurPage() || !self->onMessage_)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(valuePtr));
  if (!value || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  if (!text) return;
  const std::string message = text;
  g_free(text);
  if (!self->down_) {
    self->onMessage_(message);
    return;
  }
  // The stand-in page can only ask for ours back; nothing of it reaches the core.
  if (message != kReloadMessage || self->reloadIdle_ != 0) return;
  traceUi("webview: reload asked from the stand-in page");
  self->reloadIdle_ = g_idle_add([](gpointer data) -> gboolean {
    auto* host = static_cast<WebViewHost*>(data);
    host->reloadIdle_ = 0;
    host->reloadIfDown();
    return G_SOURCE_REMOVE;
  }, self);
}

void WebViewHost::onLoadChanged(WebKitWebView* view, int event, void*) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  const gchar* title = webkit_web_view_get_title(view);
  traceUi(std::string("webview: load-finished source=") + (uri ? uri : "<null>") + " title=" + (title ? title : "<null>"));
}

void WebViewHost::onProcessTerminated(WebKitWebView*, int reason, void* selfPtr) {
  auto* self = static_cast<WebViewHost*>(selfPtr);
  const std::int64_t now = g_get_monotonic_time();
  while (!self->endings_.empty() && now - self->endings_.front() > kReloadWindowUs) self->endings_.pop_front();
  self->endings_.push_back(now);
  const bool reload = self->endings_.size() <= kMaxReloads && !self->pageUri_.empty();
  const std::string line = std::string("webview: web process ") + endingName(reason) +
                           (reload ? ", loading the page again" : ", too often: the page stays down");
  g_printerr("qm-executor-ui: %s\n", line.c_str());
  traceUi(line);
  if (reload) {
    webkit_web_view_load_uri(self->view_, self->pageUri_.c_str());
  } else if (!self->pageUri_.empty()) {
    // Said in the window itself. The stand-in document is not a file and may not open one, so
    // its link asks the shell, which loads the page again.
    const std::string html =
        "<!doctype html><meta charset=\"utf-8\"><body style=\"background:#050706;color:#e6e6e6;font:14px sans-serif;"
        "padding:48px\"><h2>页面多次意外退出</h2><p>界面进程反复结束，已停止自动重新加载。</p>"
        "<p><a style=\"color:#7fd1a8\" href=\"#\" onclick=\"window.webkit.messageHandlers.qm.postMessage('" +
        std::string(kReloadMessage) + "');return false\">重新加载界面</a></p></body>";
    self->endings_.clear();
    self->down_ = true;
    webkit_web_view_load_alternate_html(self->view_, html.c_str(), (self->pageUri_ + "#unavailable").c_str(), nullptr);
  }
  if (self->onProcessEnded_) self->onProcessEnded_(reload);
}

}  // namespace qm::ui
