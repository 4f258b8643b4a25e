/*
 * Turns packages on disk into callable capabilities: a scan of the apps folder reads each
 * package's manifest, checks it and publishes the resulting definitions to the registry under one
 * source per package. Each definition's handler owns a binding with its URL, header and body
 * templates and the pack's configuration; a call fills these, sends one request and picks a part
 * of the JSON answer. A poll thread compares a signature of the folder with that of the last scan
 * and scans again when they differ. scanMutex_ keeps scans, polls and unloads apart, while mutex_
 * covers just the list of loaded packs; where both are needed, scanMutex_ is taken first.
 */
#include "extensions/capability_pack.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "apps/app_folders.h"
#include "apps/app_installer.h"
#include "foundation/json_parse.h"
#include "foundation/log.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/paths.h"

namespace qm {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Handed to each splitHttpUrl call here, so the template's origin and the filled URL are parsed
// under the same bound.
constexpr std::size_t kMaxUrlPath = 8192;

// The shape in which invoke reports its failures: they come back as a value with an error and a
// code, not as an exception.
json errorResult(const std::string& message, const char* code) { return json{{"error", message}, {"code", code}}; }

// The name must be 3 to 64 characters of lower-case letters, digits and underscores and begin with
// a letter. The prefixes are matched with their underscore: "web_rates" is refused, "webrates"
// passes.
bool validCapabilityName(const std::string& name) {
  if (name.size() < 3 || name.size() > 64) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  for (const char* prefix : {"fs_", "web_", "game_", "terminal_"})
    if (name.rfind(prefix, 0) == 0) return false;
  return true;
}

// Strings come out bare, without JSON quotes. Fractions, null, arrays and objects take the last
// line and become compact JSON, so a null turns into the four letters "null". The replace handler
// swaps invalid UTF-8 for a substitute character, where the default handler would throw.
std::string scalarToString(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The scheme and authority of an https URL template ("https://host:port"), which placeholders
// may not touch; empty when the template does not have a plain one.
std::string fixedOrigin(const std::string& url) {
  constexpr std::size_t start = 8;  // after "https://"
  std::size_t end = url.find_first_of("/?#", start);
  // With no path, query or fragment, the authority runs to the end of the text.
  if (end == std::string::npos) end = url.size();
  const std::string origin = url.substr(0, end);
  // A size of 8 means nothing follows the scheme. A brace would let an argument choose the host,
  // and an "@" would turn the text before it into user information, so that the real host is what
  // comes after.
  if (origin.size() == start || origin.find_first_of("{}@") != std::string::npos) return {};
  detail::UrlParts parts;
  if (!detail::splitHttpUrl(origin + "/", kMaxUrlPath, &parts) || parts.host.empty()) return {};
  return origin;
}

// Compares the parsed parts, not the text, so a placeholder in the path or query may change these
// freely while the host, the port and https must match the template. A URL that cannot be split
// counts as a different origin.
bool sameOrigin(const std::string& rendered, const std::string& templateUrl) {
  detail::UrlParts a, b;
  if (!detail::splitHttpUrl(rendered, kMaxUrlPath, &a) || !detail::splitHttpUrl(fixedOrigin(templateUrl) + "/", kMaxUrlPath, &b))
    return false;
  return a.secure && b.secure && a.host == b.host && a.port == b.port;
}

// A body template: string values are templates. A string that is one placeholder and nothing
// else takes the value itself, so numbers and objects keep their JSON type; every other string
// stays a string, escaped by the serialiser like any other.
bool renderBody(const json& tmpl, const json& arguments, const json& configuration, json* out, std::string* error) {
  // Works down the template recursively. Results are built in locals and moved to *out on success,
  // so a failure at any depth leaves the caller's *out as it was.
  if (tmpl.is_string()) {
    const std::string& text = tmpl.get_ref<const std::string&>();
    // True when the first closing brace is the last character. With count = 5, "{count}" gives the
    // number 5, while "n={count}" gives the string "n=5". "{a}{b}" begins and ends with braces
    // too, but its first "}" is at index 2, not 5, so it is filled as text.
    if (text.size() >= 2 && text.front() == '{' && text.find('}') == text.size() - 1) {
      const std::string key = text.substr(1, text.size() - 2);
      if (key.rfind("config:", 0) == 0) {
        const std::string configKey = key.substr(7);
        if (!configuration.is_object() || !configuration.contains(configKey)) {
          *error = "Capability pack configuration is missing " + configKey;
          return false;
        }
        *out = configuration[configKey];
        return true;
      }
      // The test is for presence, not for a value: an argument passed as null is accepted and goes
      // into the body as null.
      if (!arguments.is_object() || !arguments.contains(key)) {
        *error = "Missing required argument " + key;
        return false;
      }
      *out = arguments[key];
      return true;
    }
    std::string filled;
    if (!renderCapabilityTemplate(text, arguments, configuration, false, &filled, error)) return false;
    *out = std::move(filled);
    return true;
  }
  // Member names are copied as written, so braces in a key stay literal; just the values are
  // templates.
  if (tmpl.is_object()) {
    json obj = json::object();
    for (const auto& [key, value] : tmpl.items()) {
      json filled;
      if (!renderBody(value, arguments, configuration, &filled, error)) return false;
      obj[key] = std::move(filled);
    }
    *out = std::move(obj);
    return true;
  }
  if (tmpl.is_array()) {
    json arr = json::array();
    for (const auto& value : tmpl) {
      json filled;
      if (!renderBody(value, arguments, configuration, &filled, error)) return false;
      arr.push_back(std::move(filled));
    }
    *out = std::move(arr);
    return true;
  }
  *out = tmpl;
  return true;
}

HttpResponse defaultRequest(const std::string& method, const std::string& url, const std::string& body,
                            const std::map<std::string, std::string>& headers, int timeoutMs, std::stop_token cancel) {
  HttpClient client(timeoutMs, std::move(cancel));
  // The pack's time-out is the whole call's, not a gap between bytes a server can keep short.
  client.setTotalTimeout(std::chrono::milliseconds(timeoutMs));
  // A redirect would carry the pack's headers, secrets included, off the declared host.
  client.setFollowRedirects(false);
  client.limitBody(static_cast<std::int64_t>(kMaxPackResponseBytes));
  // The comparison is exact. A method outside these four is sent as a GET with no body.
  const bool withBody = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  if (!withBody) return client.request("GET", url, nullptr, headers);
  return client.request(method, url, body.empty() ? nullptr : &body, headers);
}

// Reads the members of a manifest object with their types checked; the first member of a wrong
// type is remembered and fails the load.
struct Reader {
  // Holds the first problem met; later ones do not replace it. Callers test it before they act on
  // what they read, because a member of the wrong type also returns the fallback.
  std::string error;

  // A missing member is fine and gives the fallback. One that is present but null is not missing:
  // it is not a string, so it sets the error.
  std::string text(const json& obj, const char* key, const std::string& fallback, const std::string& where) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_string()) {
      if (error.empty()) error = where + "\"" + key + "\" must be a string";
      return fallback;
    }
    return it->get<std::string>();
  }
};

}  // namespace

// loadPack, scanLocked and unload must agree on this text: replacing the source of that name with
// an empty list is how a pack's capabilities are withdrawn.
std::string capabilityPackSource(const std::string& packageId) { return "capability-pack:" + packageId; }

// One pass from left to right, and inserted values are not scanned again. An argument whose value
// is "{config:token}" therefore stays that literal text and cannot draw out the configuration. On
// failure *out is left untouched.
bool renderCapabilityTemplate(const std::string& text, const json& arguments, const json& configuration,
                              bool urlEncodeValues, std::string* out, std::string* error) {
  std::string result;
  std::size_t i = 0;
  while (i < text.size()) {
    // A closing brace outside a placeholder is plain text. An opening brace has no escape: it
    // starts a placeholder wherever it stands.
    if (text[i] != '{') {
      result += text[i++];
      continue;
    }
    const std::size_t close = text.find('}', i);
    if (close == std::string::npos) {
      *error = "Capability template has an unterminated placeholder";
      return false;
    }
    // For "a{b}c" the brace is at 1 and close is 3, so the key is the one character at 2, "b", and
    // the walk goes on at 4.
    const std::string key = text.substr(i + 1, close - i - 1);
    i = close + 1;
    // Stays null until the key is found, which keeps a missing key apart from one that is present
    // with a JSON null; the latter is rendered as "null".
    const json* value = nullptr;
    // This prefix is tested first, so an argument whose own name begins with "config:" cannot
    // stand in for a configuration value.
    if (key.rfind("config:", 0) == 0) {
      const std::string configKey = key.substr(7);
      if (configuration.is_object()) {
        const auto it = configuration.find(configKey);
        if (it != configuration.end()) value = &*it;
      }
      if (!value) {
        *error = "Capability pack configuration is missing " + configKey;
        return false;
      }
    } else {
      if (arguments.is_object()) {
        const auto it = arguments.find(key);
        if (it != arguments.end()) value = &*it;
      }
      if (!value) {
        *error = "Missing required argument " + key;
        return false;
      }
    }
    // Encoding is applied to the inserted value alone, not to the template's own text. invoke asks
    // for it for the URL; headers and body strings take the value unencoded.
    const std::string valueText = scalarToString(*value);
    result += urlEncodeValues ? urlEncode(valueText) : valueText;
  }
  *out = std::move(result);
  return true;
}

// Walks by pointer and copies just the part selected. Arrays cannot be indexed, and a member name
// with a dot in it cannot be reached.
json selectResultPath(const json& document, const std::string& path) {
  if (path.empty() || path == "$") return document;
  if (path.rfind("$.", 0) != 0) return nullptr;
  const json* current = &document;
  std::size_t start = 2;
  while (true) {
    // For "$.data.items" the first round starts at 2, finds the dot at 6 and takes "data"; the
    // second starts at 7, finds no dot, takes "items" and ends the walk.
    const std::size_t dot = path.find('.', start);
    const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty key comes from a doubled or trailing dot, as in "$.a.", and selects nothing.
    if (key.empty() || !current->is_object()) return nullptr;
    const auto it = current->find(key);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return *current;
}

// Goes through time left, URL, headers, body, request, status, size, JSON and result path in that
// order, and returns at the first step that fails. Everything up to the request happens before
// anything is sent, so bad arguments cause no traffic.
json CapabilityPackHost::HttpBinding::invoke(const json& arguments,
                                             std::optional<std::chrono::steady_clock::time_point> askedAt) const {
  std::string refusal;
  // The request gets what is left, not the full time-out: with 30000 ms allowed and 10000 ms spent
  // waiting for a thread, about 20000 ms remain for it.
  const std::optional<int> left = timeLeftOfCall(timeoutMs, askedAt, &refusal);
  if (!left) return errorResult(refusal, "CAPABILITY_REQUEST_FAILED");
  const int leftMs = *left;
  std::string error;
  std::string filledUrl;
  if (!renderCapabilityTemplate(url, arguments, configuration, true, &filledUrl, &error))
    return errorResult(error, "CAPABILITY_ARGUMENTS_INVALID");
  // loadPack has checked the template, but this is the check on the URL with its values filled in.
  // HttpBinding can also be built without loadPack, and then this is the one origin check it gets.
  if (!sameOrigin(filledUrl, url))
    return errorResult("Capability URL must stay on its declared https host", "CAPABILITY_ARGUMENTS_INVALID");

  std::map<std::string, std::string> filledHeaders;
  // Headers that are not an object are ignored as a whole, and a value that is not a string is
  // passed over; neither fails the call.
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      if (!value.is_string()) continue;
      std::string filled;
      if (!renderCapabilityTemplate(value.get<std::string>(), arguments, configuration, false, &filled, &error))
        return errorResult(error, "CAPABILITY_ARGUMENTS_INVALID");
      // Checked after filling, since a line break can arrive through an argument or the
      // configuration and would end the header and begin another. Names hold no placeholders and
      // are checked once, in loadPack.
      if (!detail::validHeaderValue(filled))
        return errorResult("Header " + name + " must not contain CR, LF or NUL", "CAPABILITY_ARGUMENTS_INVALID");
      filledHeaders[name] = std::move(filled);
    }
  }

  std::string bodyText;
  // For a GET the body template is not rendered, so a placeholder missing there does not fail the
  // call.
  if (method != "GET") {
    json filledBody;
    // Just an object counts as a template. If the pack declares no body, or one that is an array
    // or a string, the call's arguments become the body.
    if (body.is_object()) {
      if (!renderBody(body, arguments, configuration, &filledBody, &error))
        return errorResult(error, "CAPABILITY_ARGUMENTS_INVALID");
    } else {
      // The caller's arguments go out as they are: placeholders inside them are the caller's
      // text, not the pack's, and must not pull in the pack's configuration.
      filledBody = arguments;
    }
    bodyText = filledBody.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!filledHeaders.count("Content-Type")) filledHeaders["Content-Type"] = "application/json";
  }

  const HttpResponse response = requestFunction(method, filledUrl, bodyText, filledHeaders, leftMs);
  // The default request function stops reading at the limit; a body cut there is too large.
  const bool tooLarge = response.error == kHttpResponseTooLarge || response.body.size() > kMaxPackResponseBytes;
  // An oversized answer is let through here, so that the status is judged first: a huge page with
  // status 500 is reported as "HTTP 500", not as too large.
  if (!response.error.empty() && !tooLarge) return errorResult(response.error, "CAPABILITY_REQUEST_FAILED");
  // The default request follows no redirects, so a 302 ends here as "HTTP 302".
  if (response.status < 200 || response.status > 299)
    return errorResult("HTTP " + std::to_string(response.status), "CAPABILITY_REQUEST_FAILED");
  if (tooLarge) return errorResult("Response exceeds the capability size limit", "CAPABILITY_RESPONSE_TOO_LARGE");
  json document;
  if (!parseJson(response.body, document)) return errorResult("Response is not valid JSON", "CAPABILITY_RESPONSE_INVALID");
  json selected = selectResultPath(document, resultPath);
  // Null counts as missing once a path is set, even if the member exists and holds null. With no
  // path, a document that is itself null is returned as the result.
  if (selected.is_null() && !resultPath.empty())
    return errorResult("Response does not contain " + resultPath, "CAPABILITY_RESPONSE_INVALID");
  return selected;
}

// Scans nothing by itself. A request function passed in gets no stop token, so the stop token
// reaches just the calls made through the default one.
CapabilityPackHost::CapabilityPackHost(CapabilityRegistry& registry, fs::path appsDirectory,
                                       RequestFunction requestFunction, CapabilityPackOptions options)
    : registry_(registry),
      appsDirectory_(std::move(appsDirectory)),
      requestFunction_(requestFunction ? std::move(requestFunction)
                                       : RequestFunction([cancel = callStop_.get_token()](
                                                             const std::string& method, const std::string& url,
                                                             const std::string& body,
                                                             const std::map<std::string, std::string>& headers,
                                                             int timeoutMs) {
                                           return defaultRequest(method, url, body, headers, timeoutMs, cancel);
                                         })),
      watcher_("capability-pack-watch", options.pollInterval) {}

// The poll thread's callback uses this object, so it has to end before the members go.
CapabilityPackHost::~CapabilityPackHost() { stop(); }

// Fills its outputs as it reads, so after a false return they may hold part of a pack and must be
// dropped. It does not clear *error either: the caller must pass it in empty to tell an invalid
// pack from a package of another kind.
bool CapabilityPackHost::loadPack(const fs::path& manifestPath, LoadedPack* pack, std::vector<CapabilityDef>* capabilities,
                                  std::string* error) const {
  json doc;
  // Missing, a link, a FIFO or past the size bound reads as no JSON.
  const StateText read = readStateText(manifestPath, kJsonMaxBytes, false, false, false);
  if (read.status != StateFileStatus::Loaded || !parseJson(read.text, doc)) {
    *error = "manifest is not valid JSON";
    return false;
  }
  if (!doc.is_object()) {
    *error = "manifest is not a JSON object";
    return false;
  }
  Reader r;
  const std::string schema = r.text(doc, "schemaVersion", "", "");
  const std::string kind = r.text(doc, "kind", "", "");
  const std::string execution = r.text(doc, "execution", "", "");
  if (!r.error.empty()) {
    *error = "manifest " + r.error;
    return false;
  }
  // Leaves the error empty on purpose of the contract: scanLocked then passes the folder over
  // without a log line.
  if (schema != "quenmark.app/v2" || kind != "CAPABILITY_PACK" || execution != "declarative") return false;

  pack->packageId = r.text(doc, "packageId", "", "");
  pack->displayName = r.text(doc, "displayName", pack->packageId, "");
  pack->version = r.text(doc, "version", "0.0.0", "");
  pack->serial = r.text(doc, "serial", "", "");
  if (!r.error.empty()) {
    *error = "manifest " + r.error;
    return false;
  }
  // Of the serial just the length is checked. It becomes part of each definition's sourceId below.
  if (pack->packageId.empty() || pack->serial.size() != 36) {
    *error = "manifest is missing packageId or serial";
    return false;
  }
  // Read once and copied into each binding of the pack. Loading may write to the package folder,
  // because members still in clear are sealed here.
  const json configuration = loadPackConfiguration(manifestPath.parent_path() / "config.json");

  const auto caps = doc.find("capabilities");
  if (caps == doc.end() || !caps->is_array() || caps->empty()) {
    *error = "manifest declares no capabilities";
    return false;
  }
  // One bad or repeated name fails the whole pack, so a pack is not published in part. Entries
  // that are not objects are skipped instead.
  std::set<std::string> used;
  for (const json& c : *caps) {
    if (!c.is_object()) continue;
    const std::string name = r.text(c, "name", "", "capability ");
    // Each break on a reader error leaves the loop for the check after it, which reports the
    // message and fails the load.
    if (!r.error.empty()) break;
    if (!validCapabilityName(name) || !used.insert(name).second) {
      *error = "capability name is invalid or reserved: " + name;
      return false;
    }
    const std::string where = "capability " + name + " ";
    const std::string effectText = r.text(c, "effect", "", where);
    if (!r.error.empty()) break;
    // An unknown name and the literal UNKNOWN are refused alike, so each capability loaded states
    // its effect.
    const auto effect = enumFromName<CapabilityEffect>(effectText);
    if (!effect || *effect == CapabilityEffect::UNKNOWN) {
      *error = "capability " + name + " must declare a real effect";
      return false;
    }
    json http = json::object();
    if (const auto it = c.find("http"); it != c.end()) {
      if (!it->is_object()) {
        *error = where + "\"http\" must be an object";
        return false;
      }
      http = *it;
    }
    HttpBinding binding;
    binding.requestFunction = requestFunction_;
    binding.url = r.text(http, "url", "", where);
    if (!r.error.empty()) break;
    // Must come before fixedOrigin, which skips the first 8 characters without looking at them.
    if (binding.url.rfind("https://", 0) != 0) {
      *error = "capability " + name + " must bind an https endpoint";
      return false;
    }
    if (fixedOrigin(binding.url).empty()) {
      *error = "capability " + name + " must bind an https endpoint with a fixed host";
      return false;
    }
    binding.method = r.text(http, "method", "GET", where);
    binding.resultPath = r.text(http, "resultPath", "", where);
    if (const auto it = http.find("timeoutMs"); it != http.end()) {
      if (!it->is_number()) {
        *error = where + "\"timeoutMs\" must be a number";
        return false;
      }
      // 0 or less would mean no time-out at all; an absurd value holds a thread for hours.
      const double ms = it->get<double>();
      // The cap is applied while the value is still a double, since converting one too large for
      // an int is undefined. 0.5 gives the default 30000, 1500.7 gives 1500 and 900000 gives
      // 300000.
      binding.timeoutMs = ms < 1 ? kDefaultTimeoutMs : static_cast<int>(std::min<double>(ms, kMaxPackTimeoutMs));
    }
    if (const auto it = http.find("headers"); it != http.end()) {
      binding.headers = *it;
      if (it->is_object())
        for (const auto& [headerName, unused] : it->items())
          if (!detail::validHeaderName(headerName)) {
            *error = where + "declares an invalid header name";
            return false;
          }
    }
    if (const auto it = http.find("body"); it != http.end()) binding.body = *it;
    binding.configuration = configuration;

    CapabilityDef def;
    def.name = name;
    def.displayName = r.text(c, "displayName", name, where);
    def.description = r.text(c, "description", "", where);
    if (const auto it = c.find("descriptions"); it != c.end() && it->is_object())
      for (const auto& [lang, textValue] : it->items())
        if (textValue.is_string()) def.descriptions[lang] = textValue.get<std::string>();
    const auto params = c.find("parameters");
    def.parameters = params != c.end() && params->is_object() ? *params
                                                              : json{{"type", "object"}, {"properties", json::object()}};
    const auto output = c.find("outputSchema");
    def.outputSchema = output != c.end() && output->is_object() ? *output : json::object();
    // Any text other than exactly "SHARED" means DEVICE.
    def.scope = r.text(c, "scope", "DEVICE", where) == "SHARED" ? CapabilityScope::SHARED : CapabilityScope::DEVICE;
    def.effect = *effect;
    def.source = capabilityPackSource(pack->packageId);
    def.sourceType = "CAPABILITY_PACK";
    def.sourceId = "app:" + pack->serial;
    def.sourceName = pack->displayName;
    def.sourceCapabilityName = name;
    // Without a version of its own, a capability follows the pack's: version "1.2.0" and name
    // "get_rate" give "1.2.0-get_rate".
    def.definitionVersion = r.text(c, "definitionVersion", pack->version + "-" + name, where);
    if (!r.error.empty()) break;
    // The binding is moved into the handler, which holds no pointer to the host. callAskedAt is
    // read at each call, not at load.
    def.handler = [b = std::move(binding)](const json& arguments) { return b.invoke(arguments, callAskedAt()); };
    capabilities->push_back(std::move(def));
  }
  if (!r.error.empty()) {
    *error = r.error;
    return false;
  }
  pack->capabilityCount = static_cast<int>(capabilities->size());
  return true;
}

namespace {

// Package folders below the apps folder that hold a regular manifest, sorted by name; nothing
// for a folder that cannot be read (the caller asks `listed` first).
std::vector<fs::path> packageManifests(const AppFolders& listed, bool skipDisabled) {
  // Skips the data folder and folders ending in ".previous", so a package kept under such a name
  // is not loaded beside the current one.
  std::vector<fs::path> out;
  for (const fs::path& folder : listed.folders) {
    const std::string name = folder.filename().string();
    std::error_code typeEc;
    if (name == ".data" || name.ends_with(".previous")) continue;
    if (skipDisabled && AppInstaller::isDisabled(folder)) continue;
    const fs::path manifest = folder / "plugin.manifest.json";
    // The error_code form does not throw, so a manifest that cannot be examined is passed over and
    // the other folders are still listed.
    if (!fs::is_regular_file(manifest, typeEc)) continue;
    out.push_back(manifest);
  }
  return out;
}

}  // namespace

int CapabilityPackHost::scan() {
  std::lock_guard lock(scanMutex_);
  return scanLocked();
}

// The caller must hold scanMutex_. scan and poll both take it and then come here; taking it again
// would deadlock, as std::mutex is not recursive.
int CapabilityPackHost::scanLocked() {
  // Taken before anything is read: a change made while the scan runs shows at the next poll.
  std::string signature = directorySignature();
  pf::makePrivateDirectories(appsDirectory_);
  const AppFolders listed = listAppFolders(appsDirectory_, false);
  if (listed.status == StateFileStatus::Unreadable) {
    // Not "none installed": the packs published stay until it can be read.
    std::string text = appsUnreadableText(appsDirectory_, listed.detail);
    if (text != unreadable_)
      logLine(LogLevel::Error, "[capability-pack] " + text + "; the packs loaded before stay as they are");
    unreadable_ = std::move(text);
    lastSignature_ = std::move(signature);
    return -1;
  }
  // Forgotten once the folder can be read, so the same failure is logged again if it returns.
  unreadable_.clear();
  const std::set<std::string> builtins = reservedCapabilityNames(registry_);
  std::vector<LoadedPack> loaded;
  std::map<std::string, std::string> published;
  for (const fs::path& manifest : packageManifests(listed, true)) {
    LoadedPack pack;
    std::vector<CapabilityDef> capabilities;
    std::string error;
    const std::string folder = logQuote(manifest.parent_path().filename().string());
    if (!loadPack(manifest, &pack, &capabilities, &error)) {
      if (!error.empty()) logLine(LogLevel::Warn, "[capability-pack] skipped " + folder + ": " + logQuote(error, 300));
      continue;
    }
    // Two folders declaring one package id: the first in name order holds it.
    if (published.count(pack.packageId)) {
      logLine(LogLevel::Warn, "[capability-pack] skipped " + folder + ": package id " + logQuote(pack.packageId) +
                                  " is already loaded");
      continue;
    }
    // One clash with a built-in name drops the whole pack, not just the capability concerned.
    const auto clash = std::find_if(capabilities.begin(), capabilities.end(),
                                    [&](const CapabilityDef& d) { return builtins.count(capabilityNameKey(d.name)) > 0; });
    if (clash != capabilities.end()) {
      logLine(LogLevel::Warn, "[capability-pack] skipped " + folder +
                                  ": capability name is reserved by a built-in capability: " + clash->name);
      continue;
    }
    // Every scan publishes every valid pack again, changed or not: each is a new registry version.
    publishUntaken(registry_, capabilityPackSource(pack.packageId), std::move(capabilities), "[capability-pack]");
    published[pack.packageId] = pack.version;
    logLine(LogLevel::Info, "[capability-pack] loaded " + logQuote(pack.packageId) + " " + logQuote(pack.version) + " (" +
                                std::to_string(pack.capabilityCount) + " capabilities)");
    loaded.push_back(std::move(pack));
  }
  std::vector<std::string> gone;
  {
    // Taken for the comparison and the swap alone, so status and installedVersion do not wait for
    // the manifests to be read or for the registry. The old list must be compared before it is
    // replaced.
    std::lock_guard lock(mutex_);
    for (const auto& p : packs_)
      if (!published.count(p.packageId)) gone.push_back(p.packageId);
    packs_ = std::move(loaded);
  }
  // Adds the ids known from the last scan without repeating any, so each vanished source is
  // emptied once. A pack counts as gone when its folder was removed or disabled, and also when its
  // manifest no longer loads.
  for (const auto& [id, unusedVersion] : published_)
    if (!published.count(id) && std::find(gone.begin(), gone.end(), id) == gone.end()) gone.push_back(id);
  for (const auto& id : gone) registry_.replaceSource(capabilityPackSource(id), {});
  published_ = std::move(published);
  // A name a pack that went held is free for whoever was refused it.
  registry_.publishFreed();
  lastSignature_ = std::move(signature);
  std::lock_guard lock(mutex_);
  return static_cast<int>(packs_.size());
}

// Does not scan at once; the work happens in poll on the watcher's side.
void CapabilityPackHost::startWatching() {
  watcher_.start([this] { poll(); });
}

// Leaves the published capabilities in the registry. Their handlers own their bindings and can
// still be called, but a stop request cannot be taken back, so default requests made afterwards
// start with a token already stopped.
void CapabilityPackHost::stop() {
  watcher_.stop();
  callStop_.request_stop();
}

// The lock covers both the comparison and the scan, so no other scan can change lastSignature_
// between them.
void CapabilityPackHost::poll() {
  std::lock_guard lock(scanMutex_);
  if (directorySignature() != lastSignature_) scanLocked();
}

// Touches no files and leaves lastSignature_ alone, so polls do not bring the pack back while the
// listed manifests stay the same; a direct scan does.
void CapabilityPackHost::unload(const std::string& packageId) {
  {
    std::lock_guard scanLock(scanMutex_);
    {
      std::lock_guard lock(mutex_);
      std::erase_if(packs_, [&](const LoadedPack& p) { return p.packageId == packageId; });
    }
    // Forgotten, so the next scan publishes the pack again.
    published_.erase(packageId);
  }
  registry_.replaceSource(capabilityPackSource(packageId), {});
}

// Empty for a package that is not loaded, which includes one that is disabled or was skipped as
// invalid.
std::string CapabilityPackHost::installedVersion(const std::string& packageId) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : packs_)
    if (p.packageId == packageId) return p.version;
  return {};
}

// Disabled and invalid packages do not enter packs_, so an entry's presence is what makes
// "running" true.
json CapabilityPackHost::status() const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& p : packs_)
    out.push_back(json{{"packageId", p.packageId},
                       {"displayName", p.displayName},
                       {"version", p.version},
                       {"serial", p.serial},
                       {"execution", "declarative"},
                       {"capabilities", p.capabilityCount},
                       {"running", true}});
  return out;
}

// Joins folder name, manifest size and file time, as in "notes:812:<ticks>|". Disabled packages
// are included, unlike in a scan. config.json is not part of it, so the rewrite done while loading
// sets off no further scan.
std::string CapabilityPackHost::directorySignature() const {
  const AppFolders listed = listAppFolders(appsDirectory_, false);
  // Unreadable differs from every listing, so a scan says it, and the one after it is read again.
  if (listed.status == StateFileStatus::Unreadable) return "unreadable: " + listed.detail;
  std::vector<std::string> entries;
  for (const fs::path& manifest : packageManifests(listed, false)) {
    std::error_code fileEc;
    const auto size = fs::file_size(manifest, fileEc);
    // A manifest that vanishes between the listing and this call is left out, which changes the
    // signature just as a removal does.
    if (fileEc) continue;
    const std::string ticks = fileTimeTicks(manifest, fileEc);
    if (fileEc) continue;
    entries.push_back(manifest.parent_path().filename().string() + ":" + std::to_string(size) + ":" + ticks);
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += e + "|";
  return out;
}

}  // namespace qm
