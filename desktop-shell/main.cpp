// qm-executor-ui: the tray program that shows the UI page and relays it to the core.
#include <gtk/gtk.h>

#include <cstdio>

#include "desktop-shell/shell_app.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("qm-executor-ui: no display available (DISPLAY or WAYLAND_DISPLAY); "
               "run the core alone with: qm-vodevuva --serve\n", stderr);
    return 1;
  }
  qm::ui::ShellApp app;
  return app.run();
}
