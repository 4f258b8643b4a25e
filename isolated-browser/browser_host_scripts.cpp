// Reading and working the page: our scripts in a world of their own, and screenshots.
#include "isolated-browser/browser_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/credential.h"
#include "foundation/ids.h"
#include "foundation/json_parse.h"
#include "isolated-browser/browser_host_parts.h"
#include "isolated-browser/page_scripts.h"

namespace qm::browserhost {

using nlohmann::json;
using namespace host;

namespace {

constexpr std::size_t kMaxScreenshotBytes = 12582912;
// Our scripts keep their results far below this; anything larger is not theirs to send on.
constexpr std::size_t kMaxScriptResult = std::size_t{3} << 20;

// Only a world that was gone before the script started is certain not to have run it.
bool contextWasMissing(const json& reply) {
  const json error = reply.value("error", json::object());
  return error.is_object() && stringAt(error, "message").find("Cannot find context") != std::string::npos;
}

}  // namespace

void BrowserHost::evaluate(const std::string& id, const std::string& script, Script kind, bool retried) {
  auto run = [this, id, script, kind, retried](int context) {
    json params{{"expression", script}, {"contextId", context}, {"returnByValue", true}, {"awaitPromise", false},
                {"userGesture", kind == Script::Click}};
    command("Runtime.evaluate", params, [this, id, script, kind, retried](const json& m) {
      if (m.contains("tooLarge")) return replyError(id, "SCRIPT_RESULT_INVALID", "网页返回了无法解析的结果");
      if (m.contains("error")) {
        worldContext_ = 0;
        // A world gone with its document is worth one fresh try. A click or a typing cut off
        // while it ran may have done its work (a pop-up the click opened took the view), so it
        // is never run again, least of all on whatever document came next.
        const bool neverRan = contextWasMissing(m);
        if (!retried && (neverRan || kind == Script::Snapshot)) return evaluate(id, script, kind, true);
        if (neverRan) return replyError(id, "SCRIPT_FAILED", "无法读取或操作当前网页");
        return replyError(id, "SCRIPT_FAILED", "网页操作失败");
      }
      onScriptResult(id, kind, m);
    });
  };
  if (worldContext_ != 0) return run(worldContext_);
  command("Page.createIsolatedWorld", {{"frameId", mainFrameId_}, {"worldName", "vodevuva"}},
          [this, id, run, script, kind, session = sessionId_](const json& m) {
            // A pop-up took the view meanwhile: the script is for the view's page.
            if (session != sessionId_) return evaluate(id, script, kind, true);
            const json& result = m.contains("result") ? m["result"] : json::object();
            auto context = result.find("executionContextId");
            if (m.contains("error") || context == result.end() || !context->is_number_integer()) {
              return replyError(id, "SCRIPT_FAILED", "无法读取或操作当前网页");
            }
            worldContext_ = context->get<int>();
            run(worldContext_);
          });
}

void BrowserHost::onScriptResult(const std::string& id, Script kind, const json& message) {
  const json& result = message["result"];
  const json remote = result.value("result", json::object());
  if (result.contains("exceptionDetails") || !remote.is_object() || !remote.contains("value")) {
    return replyError(id, "SCRIPT_FAILED", "网页操作失败");
  }
  json value = remote["value"];
  if (value.is_string()) {
    json inner;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > kMaxScriptResult || !parseJson(text, inner)) {
      return replyError(id, "SCRIPT_RESULT_INVALID", "网页返回了无法解析的结果");
    }
    value = std::move(inner);
  }
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end() && error->is_string()) {
      return replyError(id, error->get<std::string>(), "网页元素不存在或不支持该操作");
    }
  }
  auto interaction =
      std::find_if(interactions_.begin(), interactions_.end(), [&](const Interaction& i) { return i.id == id; });
  if (kind == Script::Snapshot || interaction == interactions_.end()) return write(successFrame(id, std::move(value)));
  // Done now, answered a little later (a click) or once its pop-ups have an outcome: its
  // deadline no longer takes the page back.
  open_.erase(id);
  interaction->result = std::move(value);
  interaction->answerAt = Clock::now();
  if (kind == Script::Click) interaction->answerAt += options_.clickReplyDelay;
}

void BrowserHost::screenshot(const std::string& id) {
  command("Page.captureScreenshot", {{"format", "png"}}, [this, id](const json& m) {
    if (m.contains("tooLarge")) return replyError(id, "SCREENSHOT_FAILED", "截图为空或超过 12 MiB 限制");
    const std::string data = m.contains("result") ? stringAt(m["result"], "data") : std::string();
    if (m.contains("error") || data.empty()) return replyError(id, "SCREENSHOT_FAILED", "Chromium 截图失败");
    if (data.size() / 4 * 3 > kMaxScreenshotBytes + 3) {
      return replyError(id, "SCREENSHOT_FAILED", "截图为空或超过 12 MiB 限制");
    }
    const auto bytes = base64DecodeLenient(data);
    if (!bytes) return replyError(id, "SCREENSHOT_FAILED", "截图流读取不完整");
    if (bytes->empty() || bytes->size() > kMaxScreenshotBytes) {
      return replyError(id, "SCREENSHOT_FAILED", "截图为空或超过 12 MiB 限制");
    }
    const std::filesystem::path file = options_.artifactsDir / ("screenshot-" + uuid4() + ".png");
    // A fresh name each time; O_EXCL keeps an existing file (or a planted link) untouched.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    const char* p = reinterpret_cast<const char*>(bytes->data());
    std::size_t left = bytes->size();
    while (ok && left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else {
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
      if (fd >= 0) ::unlink(file.c_str());
      return replyError(id, "SCREENSHOT_WRITE_FAILED", "无法保存截图");
    }
    write(successFrame(id, {{"path", file.string()},
                            {"mimeType", "image/png"},
                            {"sizeBytes", bytes->size()},
                            {"width", kViewportWidth},
                            {"height", kViewportHeight}}));
  });
}

}  // namespace qm::browserhost
