// qm-browser-host: the isolated browser. Speaks the browser host protocol on standard input and
// output and drives a headless Chromium that reaches public addresses only.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/name_judgement.h"
#include "isolated-browser/browser_host.h"
#include "isolated-browser/frame.h"
#include "isolated-browser/pinning_proxy.h"
#include "isolated-browser/policy.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

// The value after the first occurrence of `name`; a name in last place has none.
const char* option(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return i + 1 < argc ? argv[i + 1] : nullptr;
  }
  return nullptr;
}

// A whole number of milliseconds from 100 to one hour, or nothing.
std::optional<std::chrono::milliseconds> deadlineOption(const char* text) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 7) return std::nullopt;
  long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + (*c - '0');
  }
  if (value < 100 || value > 3600000) return std::nullopt;
  return std::chrono::milliseconds(value);
}

void writeEvent(const std::string& message) {
  const std::string line = qm::browserhost::frameLine(qm::browserhost::errorEvent(message));
  [[maybe_unused]] auto n = ::write(1, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm::browserhost;
  ::signal(SIGPIPE, SIG_IGN);
  const char* profile = option(argc, argv, "--profile");
  const char* artifacts = option(argc, argv, "--artifacts");
  if (profile == nullptr || artifacts == nullptr) {
    writeEvent("--profile 与 --artifacts 为必填参数");
    return 2;
  }
  const char* navigateDeadline = option(argc, argv, "--navigate-deadline-ms");
  const char* operationDeadline = option(argc, argv, "--operation-deadline-ms");
  if ((navigateDeadline != nullptr && !deadlineOption(navigateDeadline)) ||
      (operationDeadline != nullptr && !deadlineOption(operationDeadline))) {
    writeEvent("--navigate-deadline-ms 与 --operation-deadline-ms 须为 100 至 3600000 的毫秒数");
    return 2;
  }
  // The core makes them first; made here, they are the user's alone too.
  (void)qm::pf::makePrivateDirectories(profile);
  (void)qm::pf::makePrivateDirectories(artifacts);

  // Only the build tests run reads the variables that re-map names: in a shipped host they would
  // let whoever sets our environment re-define which names are public.
  // Shared with the lookups, which a close leaves to end on their own.
  std::shared_ptr<qm::pf::HostResolver> resolver = qm::sharedSystemResolver();
  std::shared_ptr<qm::pf::HostResolver> proxyResolver = resolver;
  bool mapped = false;
#if defined(QM_BROWSER_HOST_TEST_HOOKS)
  if (std::shared_ptr<qm::pf::HostResolver> test = TestHostResolver::fromEnvironment()) {
    resolver = std::move(test);
    proxyResolver = TestHostResolver::fromEnvironment(true);
    mapped = true;
  }
#endif
  PinningProxy proxy(proxyResolver, mapped);
#if defined(QM_BROWSER_HOST_TEST_HOOKS)
  if (const char* log = std::getenv("QM_BROWSER_HOST_TEST_PROXY_LOG"); mapped && log != nullptr && *log != '\0') {
    proxy.logTargetsTo(log);
  }
#endif
  const std::uint16_t port = proxy.start();
  if (port == 0) {
    writeEvent("隔离浏览器网络代理启动失败");
    return 1;
  }
  HostOptions options;
  options.profileDir = profile;
  options.artifactsDir = artifacts;
  options.chromiumPath = findChromium();
  options.proxyPort = port;
  options.proxy = &proxy;
  if (navigateDeadline != nullptr) options.navigateDeadline = *deadlineOption(navigateDeadline);
  if (operationDeadline != nullptr) options.operationDeadline = *deadlineOption(operationDeadline);
#if defined(QM_BROWSER_HOST_TEST_HOOKS)
  // A bound a test's page reaches soon.
  if (const char* mb = std::getenv("QM_BROWSER_HOST_TEST_ENGINE_MEMORY_MB"); mb != nullptr && *mb != '\0') {
    options.engineMemoryBytes = std::strtoull(mb, nullptr, 10) << 20;
  }
  // The host's own watch, as where no control group can be made.
  if (const char* watched = std::getenv("QM_BROWSER_HOST_TEST_NO_MEMORY_GROUP"); watched != nullptr && *watched == '1') {
    options.engineMemoryGroup = false;
  }
#endif
  if (options.chromiumPath.empty()) {
    writeEvent("未安装或无法启动 Chromium");
    return 1;
  }
  // The engine's processes in other groups outlive its main one; they come back to us, and end
  // with the engine, before its folders are removed.
  qm::pf::becomeChildSubreaper();
  // Those that end (the engine's crash handlers) are reaped at once, never kept as zombies.
  qm::pf::OrphanReaper orphans;
  BrowserHost host(options, resolver);
  if (!host.startEngine()) return 1;
  const int code = host.run();
  proxy.stop();
  return code;
}
