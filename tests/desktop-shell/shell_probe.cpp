// Drives the real shell for the tests: runs it with the core program given on the command line,
// reads commands on stdin and reports the shell's milestones and answers on stdout, one line
// each. With --tray-host it is instead a stand-in notification area: the status-notifier
// watcher a desktop's panel offers on the session bus.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "desktop-shell/shell_app.h"

namespace {

// Flushed at once: stdout to a pipe is block-buffered, and a test waiting for this line would
// otherwise not see it.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// ---- the stand-in tray host ------------------------------------------------------------------
const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Both methods get the same empty reply, which fits because neither declares an out argument. The
// argument itself is not looked at; only the method name is reported.
void watcherCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
  say(std::string("tray-host ") + method);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The last return serves RegisteredStatusNotifierItems, the one property in the XML not named
// above it: the list stays empty even after an item registers.
GVariant* watcherProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

int runTrayHost() {
  // Static, so that the captureless callbacks below can reach both and so that they outlive the
  // object registration, which keeps using the vtable.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {watcherCall, watcherProperty, nullptr, {}};
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The first callback runs once the bus is connected, before the name is asked for. The object is
  // therefore already in place when the second one says "tray-host ready".
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* connection, const gchar*, gpointer) {
        g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) { say("tray-host ready"); }, nullptr, nullptr, nullptr);
  g_main_loop_run(loop);
  return 0;
}

// ---- the shell and its commands ----------------------------------------------------------
qm::ui::ShellApp* g_app = nullptr;
// Source id of the stdin watch, or 0 once onInput() has ended it, so that main() does not remove
// it a second time.
guint g_inputWatch = 0;
std::string g_self;  // this program and its core, for a second start
std::string g_core;

// The program started once more in the same session, as a user would start it again; its own
// output goes nowhere, its exit code is said.
void startAgain() {
  // GLib wants a writable, null-terminated array. If no core was given, g_core is empty and the
  // second start gets an empty argument.
  gchar* argv[] = {g_self.data(), g_core.data(), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // DO_NOT_REAP_CHILD leaves the exit status for the child watch below; without it GLib would reap
  // the child itself and the status would be lost.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &error)) {
    say(std::string("second-exit failed ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
    return;
  }
  g_child_watch_add(pid, [](GPid child, gint status, gpointer) {
    g_spawn_close_pid(child);
    // A death by signal is said the way a shell does it: signal 9 gives 137, while a plain exit
    // with 3 gives 3.
    say("second-exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  }, nullptr);
}

// Looks for an exact label match and returns a pointer the menu still owns, or null. The loop does
// not stop at a match, so of two items with one label the later wins.
GtkWidget* menuItem(const std::string& label) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(g_app->trayMenu()));
  GtkWidget* found = nullptr;
  for (GList* c = children; c; c = c->next) {
    // A separator is a menu item too, so it has to be excluded by its own type.
    if (GTK_IS_MENU_ITEM(c->data) && !GTK_IS_SEPARATOR_MENU_ITEM(c->data)) {
      const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
      if (text && label == text) found = GTK_WIDGET(c->data);
    }
  }
  // Frees the list cells only; the widgets stay with the menu.
  g_list_free(children);
  return found;
}

// Puts the whole menu on one line in menu order, for example "labels |Open |--- |Quit".
void menuLabels() {
  GList* children = gtk_container_get_children(GTK_CONTAINER(g_app->trayMenu()));
  std::string all = "labels";
  for (GList* c = children; c; c = c->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(c->data)) all += " |---";
    else all += std::string(" |") + gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
  }
  g_list_free(children);
  say(all);
}

// An evaluation may carry a tag ("#7 "), said again before its answer, so the test can tell
// which of several evaluations an answer belongs to.
void evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  // Takes back the string command() allocated, so it is freed on each way out of this callback.
  std::unique_ptr<std::string> tag(static_cast<std::string*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A script that throws ends here as well. Untagged, the answer starts with "eval-error"; tagged
  // with "#7 " it reads "eval #7 error: ...".
  if (!value) {
    say(tag->empty() ? std::string("eval-error ") + (error ? error->message : "?")
                     : "eval " + *tag + "error: " + (error ? error->message : "?"));
    if (error) g_error_free(error);
    return;
  }
  gchar* text = jsc_value_to_string(value);
  std::string line = text ? text : "";
  g_free(text);
  g_object_unref(value);
  // The reader takes one line as one answer, so line breaks in the result become spaces.
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  say("eval " + *tag + line);
}

void snapshotTaken(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> path(static_cast<std::string*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!surface) {
    say(std::string("snapshot-error ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
    return;
  }
  // The size is reported whether or not the file could be written; the last word tells which.
  const auto status = cairo_surface_write_to_png(surface, path->c_str());
  say("snapshot " + std::to_string(cairo_image_surface_get_width(surface)) + "x" +
      std::to_string(cairo_image_surface_get_height(surface)) + (status == CAIRO_STATUS_SUCCESS ? " ok" : " failed"));
  cairo_surface_destroy(surface);
}

// Splits at the first space only, so the argument keeps its own spaces; without a space the whole
// line is the verb. "eval" and "snapshot" answer later, from their callbacks, so other lines can
// come in between.
void command(const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "eval") {
    // For "#7 1+1" the space is at 2, the tag becomes "#7 " and the script "1+1". A leading # with
    // no space after it counts as script.
    const auto tagEnd = arg.rfind('#', 0) == 0 ? arg.find(' ') : std::string::npos;
    auto* tag = new std::string(tagEnd == std::string::npos ? "" : arg.substr(0, tagEnd + 1));
    const std::string script = arg.substr(tag->size());
    webkit_web_view_evaluate_javascript(g_app->view(), script.c_str(), -1, nullptr, nullptr, nullptr, evaluated, tag);
  } else if (verb == "snapshot") {
    webkit_web_view_get_snapshot(g_app->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 snapshotTaken, new std::string(arg));
  } else if (verb == "clipboard-image") {
    // A plain image of the given size, as a screenshot tool leaves it on the clipboard.
    int width = 0, height = 0;
    if (std::sscanf(arg.c_str(), "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
      say("clipboard-image bad-size");
      return;
    }
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    // The colour is given as RGBA; the image has no alpha channel.
    gdk_pixbuf_fill(image, 0x3366ffff);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), image);
    g_object_unref(image);
    say("clipboard-image ok");
  } else if (verb == "clipboard-x-text") {
    // Text offered only as UTF8_STRING and STRING, as xterm and many X programs offer it.
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                             {const_cast<gchar*>("STRING"), 0, 0}};
    // On the heap because the text is asked for when something pastes, long after this call has
    // returned. The second callback deletes it when the clipboard content is replaced or cleared.
    auto* text = new std::string(arg);
    const gboolean owned = gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, G_N_ELEMENTS(targets),
        [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
          const auto* held = static_cast<std::string*>(data);
          // Answers under whichever of the two targets was asked for, with the same bytes for
          // both.
          gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                                 reinterpret_cast<const guchar*>(held->data()), static_cast<gint>(held->size()));
        },
        [](GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }, text);
    // When the clipboard could not be taken, GTK calls neither callback, so the text has to be
    // freed here.
    if (!owned) delete text;
    say(owned ? "clipboard-x-text ok" : "clipboard-x-text failed");
  } else if (verb == "clipboard-empty") {
    // An owner that offers nothing to paste.
    gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), nullptr, 0, nullptr, nullptr, nullptr);
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    say("clipboard-empty ok");
  } else if (verb == "paste") {
    webkit_web_view_execute_editing_command(g_app->view(), WEBKIT_EDITING_COMMAND_PASTE);
    // Says that the command was handed to the view, not that the page has already taken the paste.
    say("pasted");
  } else if (verb == "resize") {
    int width = 0, height = 0;
    if (std::sscanf(arg.c_str(), "%dx%d", &width, &height) == 2 && width > 0 && height > 0)
      gtk_window_resize(GTK_WINDOW(g_app->window()), width, height);
    say("resizing");
  } else if (verb == "close") {
    // Asks the window to close as its close button would, so the shell can still decide what
    // happens. No answer is printed from here.
    gtk_window_close(GTK_WINDOW(g_app->window()));
  } else if (verb == "visible") {
    say(std::string("visible ") + (gtk_widget_get_visible(g_app->window()) ? "1" : "0"));
  } else if (verb == "start-again") {
    startAgain();
  } else if (verb == "labels") {
    menuLabels();
  } else if (verb == "menu") {
    GtkWidget* item = menuItem(arg);
    // Only a missing item is answered here; what an activated item does has to be seen through
    // other lines.
    if (item) gtk_menu_item_activate(GTK_MENU_ITEM(item));
    else say("no-such-item");
  } else {
    say("unknown-command");
  }
}

// Runs on the main loop, so commands run on the same thread as the GTK calls they make. Each call
// takes one line.
gboolean onInput(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  // End of input stops the commands but not the shell, which runs on until it ends by itself.
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_free(text);
    g_inputWatch = 0;
    return G_SOURCE_REMOVE;
  }
  std::string line = text ? text : "";
  g_free(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty() && g_app) command(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before GTK is started, because the tray host needs a session bus but no display.
  if (argc >= 2 && std::strcmp(argv[1], "--tray-host") == 0) return runTrayHost();
  if (!gtk_init_check(&argc, &argv)) {
    say("no-display");
    return 1;
  }
  qm::ui::ShellOptions options;
  if (argc >= 2) options.corePath = argv[1];
  // startAgain() passes this to a spawn that does not search PATH, so the probe has to be started
  // by a path and not by a bare name.
  g_self = argv[0];
  g_core = argc >= 2 ? argv[1] : "";
  options.reconnectIntervalMs = 200;
  // The "event" prefix keeps the shell's own milestones apart from the answers to commands.
  options.observe = [](qm::ui::ShellApp&, const std::string& what) { say("event " + what); };
  qm::ui::ShellApp app(options);
  g_app = &app;
  GIOChannel* input = g_io_channel_unix_new(0);
  // G_IO_HUP is watched too, so that a closed stdin with nothing left to read still reaches
  // onInput().
  g_inputWatch = g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), onInput, nullptr);
  const int code = app.run();
  // Still set only if stdin outlived the shell; removing a source that is already gone would make
  // GLib complain.
  if (g_inputWatch != 0) g_source_remove(g_inputWatch);
  g_io_channel_unref(input);
  g_app = nullptr;
  say("exit " + std::to_string(code));
  return code;
}
