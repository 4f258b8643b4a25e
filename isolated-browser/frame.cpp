/*
 * Turns one line from the core into a checked request, and builds the JSON replies and events that
 * go back. checkRequest parses the line, takes out id, method and params, then reads the
 * parameters that method needs through helpers that throw BadRequest, which it catches itself. A
 * refusal comes back as a finished reply in `error`, so `silent` and `error` have to be looked at
 * before the other fields are used.
 */
#include "isolated-browser/frame.h"

#include <cmath>

#include "foundation/json_parse.h"
#include "foundation/json_text.h"

namespace qm::browserhost {
namespace {

using nlohmann::json;

struct BadRequest {
  bool keepId;
};

// Called by the parameter readers and not up front, so a wrong `params` is refused only for a
// method that reads it: "status" with "params": 5 still passes.
const json& paramsObject(const json& params) {
  if (!params.is_object()) throw BadRequest{true};
  return params;
}

std::string stringParam(const json& params, const char* name) {
  const json& p = paramsObject(params);
  auto it = p.find(name);
  // A missing parameter reads as empty. For url and ref the caller's own check then refuses it;
  // for text it stands as valid empty input.
  if (it == p.end()) return {};
  if (!it->is_string()) throw BadRequest{true};
  return it->get<std::string>();
}

int clampedMaxElements(const json& params) {
  const json& p = paramsObject(params);
  auto it = p.find("maxElements");
  if (it == p.end()) return kDefaultMaxElements;
  if (!it->is_number()) throw BadRequest{true};
  double value = it->get<double>();
  // Clamping happens on the double, before the cast, so 1e300 gives 500 and not an overflowing
  // int; 12.7 gives 12 and 0.9 gives 1.
  if (it->is_number_float()) value = std::trunc(value);
  if (value < 1) return 1;
  if (value > kMaxElements) return kMaxElements;
  return static_cast<int>(value);
}

}  // namespace

bool isElementRef(const std::string& ref) {
  // Digits alone keep quotes out of the attribute selector that the page scripts build from a ref.
  if (ref.size() < 2 || ref[0] != 'e') return false;
  for (std::size_t i = 1; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
  }
  return true;
}

CheckedRequest checkRequest(std::string_view line, bool engineReady) {
  CheckedRequest out;
  auto invalid = [&](const std::string& id) {
    out.id = id;
    out.silent = false;
    out.error = errorFrame(id, "INVALID_REQUEST", kInvalidJson);
    return out;
  };
  if (line.size() > kMaxRequestLine) return invalid("");
  json request;
  if (!parseJson(line, request, JsonLimits{64, kMaxRequestLine, 100000})) return invalid("");
  if (!request.is_object()) return invalid("");
  std::string method;
  json params = json::object();
  {
    auto id = request.find("id");
    if (id != request.end()) {
      if (!id->is_string()) return invalid("");
      out.id = id->get<std::string>();
    }
    auto name = request.find("method");
    if (name != request.end()) {
      if (!name->is_string()) return invalid("");
      method = name->get<std::string>();
    }
    auto p = request.find("params");
    if (p != request.end()) params = *p;
  }
  // No id, or an empty one, leaves nothing to address a reply to.
  if (out.id.empty()) {
    out.silent = true;
    return out;
  }
  // An unknown method also gets this answer until the engine is ready.
  if (!engineReady && method != "close") {
    out.error = errorFrame(out.id, "ENGINE_NOT_READY", "隔离浏览器尚未就绪");
    return out;
  }
  try {
    if (method == "close") {
      out.method = Method::Close;
    } else if (method == "start" || method == "status") {
      out.method = Method::Status;
    } else if (method == "navigate") {
      out.method = Method::Navigate;
      out.url = stringParam(params, "url");
      if (out.url.empty()) out.error = errorFrame(out.id, "INVALID_ARGUMENT", "url 不能为空");
    } else if (method == "snapshot") {
      out.method = Method::Snapshot;
      out.maxElements = clampedMaxElements(params);
    } else if (method == "click") {
      out.method = Method::Click;
      out.ref = stringParam(params, "ref");
      if (!isElementRef(out.ref)) out.error = errorFrame(out.id, "INVALID_ARGUMENT", "ref 必须来自最近一次 browser_snapshot");
    } else if (method == "type") {
      out.method = Method::Type;
      out.ref = stringParam(params, "ref");
      out.text = stringParam(params, "text");
      // The limit counts UTF-8 bytes: 5461 three-byte characters (16383 bytes) pass, 5462 do not.
      if (!isElementRef(out.ref) || out.text.size() > kMaxTypeBytes) {
        out.error = errorFrame(out.id, "INVALID_ARGUMENT", "ref 无效或输入超过 16 KiB");
      }
    } else if (method == "screenshot") {
      out.method = Method::Screenshot;
    } else {
      out.error = errorFrame(out.id, "UNKNOWN_METHOD", "未知 Browser Host 方法：" + method);
    }
  } catch (const BadRequest&) {
    // Answered as a request that cannot be read, whose id is not known.
    return invalid("");
  }
  return out;
}

json successFrame(const std::string& id, json result) {
  return json{{"id", id}, {"ok", true}, {"result", std::move(result)}};
}

json errorFrame(const std::string& id, const std::string& code, const std::string& message) {
  return json{{"code", code}, {"error", message}, {"id", id}, {"ok", false}};
}

json readyEvent() {
  return json{{"event", "ready"},
              {"protocolVersion", 1},
              {"engine", kEngineName},
              {"viewport", {{"width", kViewportWidth}, {"height", kViewportHeight}}},
              {"profileIsolation", "vodevuva-owned-ephemeral"},
              {"downloadsAllowed", false},
              {"privateNetworkAllowed", false}};
}

json errorEvent(const std::string& message) { return json{{"event", "error"}, {"error", message}}; }

// JSON escapes line feeds inside strings, so the one added here is the sole frame end.
std::string frameLine(const json& frame) { return dumpLossy(frame) + "\n"; }

}  // namespace qm::browserhost
