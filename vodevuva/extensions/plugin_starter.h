#pragma once
// What the plug-in host's own files share, never included from outside them.
#include "extensions/plugin_host.h"
#include "foundation/starter_thread.h"

namespace qm {

class ProcessPluginHost::Starter : public StarterThread {
 public:
  Starter() : StarterThread("plugin-starter") {}
};

}  // namespace qm
