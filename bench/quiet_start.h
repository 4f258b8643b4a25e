#pragma once
// Starts a program with its standard streams on /dev/null, in a home and runtime folder of its
// own beneath `base` ("home", "run"), where any HTTP it tries goes to a closed loopback port.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace qm::bench {

// -1 when it could not be started.
inline pid_t startQuietly(std::vector<std::string> args, const std::filesystem::path& base) {
  std::vector<std::string> env = {"HOME=" + (base / "home").string(),
                                  "XDG_CONFIG_HOME=" + (base / "home").string(),
                                  "XDG_RUNTIME_DIR=" + (base / "run").string(),
                                  "PATH=/usr/bin:/bin",
                                  "http_proxy=http://127.0.0.1:9",
                                  "https_proxy=http://127.0.0.1:9",
                                  "no_proxy=127.0.0.1,localhost"};
  return test::spawnWithOutput(std::move(args), std::move(env), "/dev/null");
}

}  // namespace qm::bench
