#include "model/model.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/credential.h"
#include "foundation/ids.h"
#include "foundation/json_parse.h"
#include "foundation/json_text.h"
#include "foundation/log.h"
#include "foundation/properties.h"
#include "foundation/state_file.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "model/model_input.h"
#include "platform/secret.h"

namespace qm {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kConfigFileName = "model-config.properties";
constexpr const char* kConfigComment = "pushed by gateway, keep private";
constexpr std::size_t kAbbreviateBytes = 500;

// Invalid UTF-8 replaced by U+FFFD, as the direct request's serialisation does, so that the
// relay's own (strict) serialisation cannot refuse a request the direct road would send.
json mendUtf8(const json& value) {
  JsonLimits ownText;
  ownText.maxBytes = std::string::npos;  // our own serialisation, of a value already in memory
  return parseJsonOrThrow(dumpLossy(value), ownText);
}

// At most 500 bytes of a peer's text, kept valid UTF-8 so that it can travel in JSON replies.
std::string abbreviate(const std::string& text) {
  if (text.size() <= kAbbreviateBytes) return pf::toUtf8Lossy(text);
  return pf::toUtf8Lossy(text.substr(0, kAbbreviateBytes)) + "...";
}

// What an endpoint said about a refused request: the "error" member of an OpenAI-style body
// ("message" inside an object, or the text itself), else the body, abbreviated.
std::string endpointSays(const std::string& body) {
  const json parsed = parseJsonOrDiscarded(body);
  if (parsed.is_object()) {
    auto it = parsed.find("error");
    if (it != parsed.end()) {
      if (it->is_string()) return abbreviate(it->get<std::string>());
      if (it->is_object()) {
        auto message = it->find("message");
        if (message != it->end() && message->is_string()) return abbreviate(message->get<std::string>());
      }
    }
  }
  return abbreviate(body);
}

// When a refused request may be tried again, from its Retry-After: seconds from now (with the
// local clock time they end at), or the date as the endpoint wrote it. Empty when none.
std::string retryWhen(const std::string& retryAfter, std::time_t now) {
  if (retryAfter.empty()) return {};
  if (std::all_of(retryAfter.begin(), retryAfter.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (retryAfter.size() > 9) return {};
    const long seconds = std::stol(retryAfter);
    const std::time_t at = now + seconds;
    std::tm local{};
    char clock[16] = "";
    if (localtime_r(&at, &local)) std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    return "请等 " + std::to_string(seconds) + " 秒" + (clock[0] ? std::string("（") + clock + " 之后）" : std::string()) + "再试";
  }
  return "请在 " + abbreviate(retryAfter) + " 之后再试";
}

// The text a failed direct call shows where the user reads it: the address asked, the status,
// what the endpoint said and what to check.
std::string statusFailureText(const std::string& url, int status, const std::string& body, const std::string& retryAfter,
                              std::time_t now) {
  std::string text = "模型端点 " + detail::displayUrl(url) + " 返回 HTTP " + std::to_string(status);
  std::string said = endpointSays(body);
  // The endpoint's own full stop gives way to ours; an abbreviation's "..." stays.
  if (said.size() >= 3 && said.compare(said.size() - 3, 3, "。") == 0) said.resize(said.size() - 3);
  else if (!said.empty() && said.back() == '.' && (said.size() < 3 || said.compare(said.size() - 3, 3, "...") != 0))
    said.pop_back();
  if (!said.empty()) text += "：" + said;
  if (status == 401 || status == 403) text += "。请检查 API Key 是否正确、是否有权使用该模型。";
  else if (status == 404) text += "。请检查端点地址的路径（通常以 /v1 结尾）和模型名称。";
  else if (status == 429) {
    const std::string when = retryWhen(retryAfter, now);
    text += "。模型服务限流（请求过多或额度已用完），" + (when.empty() ? std::string("请稍后再试") : when) + "。";
  }
  else if (status >= 400 && status < 500) text += "。请检查模型名称和端点是否支持此请求。";
  else if (status >= 500) text += "。模型服务出错，请稍后重试或查看该服务的日志。";
  return text;
}

// A base URL is empty (none) or an http(s) address; anything else would only fail at the first
// chat, far from where it was entered.
void requireWebUrl(const std::string& url) {
  if (url.empty()) return;
  std::string head = url.substr(0, 8);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool web = (head.rfind("https://", 0) == 0 && url.size() > 8) || (head.rfind("http://", 0) == 0 && url.size() > 7);
  if (!web) throw std::runtime_error("模型端点地址必须以 http:// 或 https:// 开头：" + abbreviate(url));
}

fs::path pathFromUtf8(const std::string& text) { return fs::path(text); }
std::string pathToUtf8(const fs::path& path) { return path.string(); }

std::string validateProjectorPath(const std::string& text) {
  const std::string trimmed = trimCopy(text);
  if (trimmed.empty()) return {};
  if (pf::hasNul(trimmed)) throw std::runtime_error("visionProjectorPath must not contain NUL characters");
  const fs::path normal = pathFromUtf8(trimmed).lexically_normal();
  if (!normal.has_root_directory()) throw std::runtime_error("visionProjectorPath must be an absolute local path");
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(normal, ec)))
    throw std::runtime_error("visionProjectorPath is not a readable local file");
  return pathToUtf8(normal);
}

std::string lookupFile(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : trimCopy(it->second);
}

std::string lookupConfig(const json& config, const char* key) {
  if (!config.is_object()) return {};
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return {};
  return trimCopy(it->get_ref<const std::string&>());
}

bool hasMember(const json& config, const char* key) { return config.is_object() && config.contains(key); }

// Like atoi, but saturating instead of overflowing.
std::int64_t parseLeadingInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), INT32_MAX);
  return negative ? -value : value;
}

// The URL's parts with the host in lower case; nothing when it is no http(s) URL.
std::optional<detail::UrlParts> splitUrl(const std::string& url) {
  detail::UrlParts parts;
  if (!detail::splitHttpUrl(trimCopy(url), std::string::npos, &parts) || parts.host.empty()) return std::nullopt;
  parts.host = lowerAscii(parts.host);
  return parts;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  if (host.rfind("::ffff:", 0) == 0) return isLoopbackHost(host.substr(7));
  // 127.0.0.0/8, dotted quad only
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// Whether a key entered for `from` may stay with `to`: the same host, whatever its port or
// scheme, except a move from https to clear text across the network.
bool keyMayFollow(const std::string& from, const std::string& to) {
  const auto a = splitUrl(from), b = splitUrl(to);
  if (!a || !b) return trimCopy(from) == trimCopy(to);
  if (a->host != b->host) return false;
  return !(a->secure && !b->secure && !isLoopbackHost(b->host));
}

json requestBody(const json& messages, const std::string& model, const json& tools) {
  json body = {{"model", model}, {"messages", messages}, {"stream", false}};
  if (tools.is_array() && !tools.empty()) body["tools"] = tools;
  return body;
}

}  // namespace

namespace detail {

std::string urlOrigin(const std::string& url) {
  auto parts = splitUrl(url);
  if (!parts) return {};
  const bool v6 = parts->host.find(':') != std::string::npos;
  return std::string(parts->secure ? "https" : "http") + "://" + (v6 ? "[" + parts->host + "]" : parts->host) + ":" +
         std::to_string(parts->port);
}

bool isClearTextToRemote(const std::string& url) {
  auto parts = splitUrl(url);
  return parts && !parts->secure && !isLoopbackHost(parts->host);
}

}  // namespace detail

std::string toString(ModelSource source) {
  const std::string_view name = enumName(source);
  return std::string(name.empty() ? "REMOTE_API" : name);
}

ModelSource parseModelSource(const std::string& text) {
  return enumFromNameIgnoringCase<ModelSource>(text).value_or(ModelSource::REMOTE_API);
}

// ---------------------------------------------------------------------------------------------
// Gateway relay

SharedModelTransport::SharedModelTransport(std::chrono::milliseconds timeout) : timeout_(timeout) {}

void SharedModelTransport::attach(SendFn send) {
  SendFn old;
  std::lock_guard<std::mutex> lock(mutex_);
  old = std::exchange(send_, std::move(send));
  connected_ = true;
}

bool SharedModelTransport::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

void SharedModelTransport::detach() {
  SendFn old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    old = std::move(send_);
    send_ = nullptr;
    for (auto& [id, pending] : pending_) {
      pending->error = "Gateway WebSocket disconnected";
      pending->done = true;
    }
    pending_.clear();
  }
  wake_.notify_all();
}

void SharedModelTransport::complete(const std::string& requestId, const json& result, const std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(requestId);
    if (it == pending_.end()) return;
    it->second->result = result;
    it->second->error = error;
    it->second->done = true;
  }
  wake_.notify_all();
}

std::size_t SharedModelTransport::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

json SharedModelTransport::chat(const std::string& source, const std::string& modelId, const json& request,
                                std::stop_token stop, std::chrono::steady_clock::time_point until) {
  const std::string requestId = uuid4();
  auto pending = std::make_shared<Pending>();
  // Registered before the lock is taken (a stop already requested runs it at once), and so gone
  // only after the lock is released: it takes the lock so the wake-up cannot fall between the
  // waiter's test and its sleep.
  const std::stop_callback onStop(stop, [this] {
    std::lock_guard<std::mutex> guard(mutex_);
    wake_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  if (!connected_ || !send_) throw std::runtime_error("Gateway shared model is unavailable while disconnected");
  pending_[requestId] = pending;
  bool sent = false;
  try {
    const json frame = {{"type", "gatewayModelRequest"},
                        {"requestId", requestId},
                        {"source", source},
                        {"modelId", modelId},
                        {"request", request}};
    sent = send_(frame.dump());
  } catch (...) {
    pending_.erase(requestId);
    throw;
  }
  if (!sent) {
    pending_.erase(requestId);
    throw std::runtime_error("Cannot send Gateway model request");
  }
  const auto deadline = std::min(until, std::chrono::steady_clock::now() + timeout_);
  wake_.wait_until(lock, deadline, [&] { return pending->done || stop.stop_requested(); });
  pending_.erase(requestId);  // a late result for it is then ignored
  if (!pending->done && stop.stop_requested()) throw std::runtime_error("Gateway model request cancelled");
  if (!pending->done) throw std::runtime_error("Gateway model request timed out");
  if (!pending->error.empty()) throw std::runtime_error(pending->error);
  return pending->result;
}

// ---------------------------------------------------------------------------------------------
// Settings

ModelService::ModelService(fs::path dataDir, SharedModelTransport& transport)
    : dataDir_(std::move(dataDir)),
      configPath_(dataDir_ / kConfigFileName),
      transport_(transport) {}

void ModelService::load() {
  // Looked at before the read: an edit made while it is read is read at the next look.
  const FileSeen seen = lookAtFile(configPath_);
  JavaPropertiesRead read = readJavaProperties(configPath_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unreadable_ = read.status == StateFileStatus::Unreadable ? stateFileRefusal(configPath_, read.detail) : std::string();
    seen_ = seen;
  }
  if (read.status == StateFileStatus::SetAside)
    logLine(LogLevel::Warn, "model settings not taken from a damaged file, kept as " + read.asidePath.string());
  if (read.status == StateFileStatus::Loaded) take(read.values);
}

void ModelService::lookAgain(bool look) {
  const FileSeen now = lookAtFile(configPath_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now == seen_) return;
    // Gone since: what was read stays (absence says nothing), and the next save writes it back.
    if (!now.there) {
      if (!look) seen_ = now;
      return;
    }
    if (look && !unreadable_.empty()) return;
  }
  if (!look) return load();
  JavaPropertiesRead read = readJavaProperties(configPath_, /*moveDamaged=*/false);
  if (read.status != StateFileStatus::Loaded || !read.badLines.empty() || read.values.count("apiKey")) return;
  take(read.values);
  std::lock_guard<std::mutex> lock(mutex_);
  seen_ = now;
}

std::string ModelService::apiKeyProblem() {
  std::string sealed;
  // Looked at again only once the file or the key changed since, not at every call.
  const std::pair<FileSeen, FileSeen> now{lookAtFile(configPath_), lookAtFile(secret::keyFilePath())};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sealed = s_.unopenedKey;
    if (sealed.empty()) return {};
    if (keyLooked_.sealed == sealed && keyLooked_.files == now) return keyLooked_.said;
  }
  // As things are now: the key put back opens it; a secret given since may have kept it aside.
  const StateText read = readStateText(configPath_, kStateFileMaxBytes, false, false, false);
  if (read.status != StateFileStatus::Loaded) return {};
  const auto values = javaPropertiesValues(read.text);
  const auto it = values.find("apiKeyProtected");
  const bool there = it != values.end() && trimCopy(it->second) == sealed;
  std::string why;
  std::optional<std::string> opened;
  if (there)
    if (const auto bytes = base64DecodeLenient(sealed); bytes && !bytes->empty()) opened = secret::unprotect(*bytes, &why);
  std::lock_guard<std::mutex> lock(mutex_);
  if (s_.unopenedKey != sealed) return {};
  if (!there || opened) {
    s_.unopenedKey.clear();
    if (opened) {
      s_.apiKey = std::move(*opened);
      s_.storedSealed = sealed;
    }
    return {};
  }
  keyLooked_ = {sealed, now,
                "已保存的 API Key 封存在 " + configPath_.string() + " 中，但现在的密钥文件打不开它（" +
                    (why.empty() ? std::string("sealed under another key") : why) +
                    "）。放回原来的密钥文件即可再用，无需重启；或重新填写 API Key（原先封存的会另存一份）。"};
  return keyLooked_.said;
}

std::string ModelService::unreadable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unreadable_;
}

std::string ModelService::unreadableNow() {
  lookAgain();
  if (unreadable().empty()) return {};
  std::string still;
  (void)readableNow(&still);
  return still;
}

bool ModelService::readableNow(std::string* refusal) {
  // A change lands on the file as it is now: one edited by hand since is read first.
  lookAgain();
  std::string still;
  if (stateFileWritable(configPath_, unreadable(), [this] {
        load();
        return unreadable();
      }, &still))
    return true;
  {
    // Said from now on, and read afresh once it can be read.
    std::lock_guard<std::mutex> lock(mutex_);
    unreadable_ = still;
  }
  if (refusal) *refusal = std::move(still);
  return false;
}

void ModelService::take(const std::map<std::string, std::string>& values) {
  if (values.empty()) return;
  bool clearTextOnDisk = false;
  bool sealedOnDisk = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s_.source = parseModelSource(lookupFile(values, "source"));
    s_.baseUrl = lookupFile(values, "baseUrl");
    s_.model = lookupFile(values, "model");
    s_.localModelId = lookupFile(values, "localModelId");
    s_.visionProjectorPath = lookupFile(values, "visionProjectorPath");
    if (s_.visionProjectorPath.empty()) s_.visionProjectorPath = lookupFile(values, "mmprojPath");
    s_.loadConfig = lookupFile(values, "loadConfig");
    const std::string caps = lookupFile(values, "modelCapabilities");
    if (!caps.empty()) {
      json parsed = parseJsonOrDiscarded(caps);
      s_.capabilities = parsed.is_discarded() ? json::object() : std::move(parsed);
    }
    const std::string sealed = lookupFile(values, "apiKeyProtected");
    const std::string legacy = lookupFile(values, "apiKey");
    std::string key;
    if (!sealed.empty()) {
      auto bytes = base64DecodeLenient(sealed);
      if (bytes && !bytes->empty()) key = secret::unprotect(*bytes).value_or(std::string());
    } else {
      key = legacy;
    }
    s_.apiKey = std::move(key);
    s_.unopenedKey = !sealed.empty() && s_.apiKey.empty() ? sealed : std::string();
    s_.storedSealed = !sealed.empty() && !s_.apiKey.empty() ? sealed : std::string();
    clearTextOnDisk = !legacy.empty();
    sealedOnDisk = !sealed.empty();
    if (!lookupFile(values, "roundsPolicy").empty()) {
      const std::string rounds = lookupFile(values, "maxTaskRounds");
      if (!rounds.empty()) {
        const std::int64_t n = parseLeadingInt(rounds);
        if (n >= 0) maxTaskRounds.exchange(static_cast<std::int32_t>(n));
      }
    } else {
      maxTaskRounds.exchange(0);
    }
  }
  // A key kept in clear by an older version is sealed now rather than at the next save. Next to
  // a sealed key it is only removed, so that a sealed key that cannot be opened now stays.
  if (clearTextOnDisk) {
    std::string error;
    bool ok = false;
    if (sealedOnDisk) {
      std::lock_guard fileLock(fileMutex());
      ok = removeJavaPropertiesKey(configPath_, "apiKey", &error);
    } else {
      ok = save(&error, /*keepFileWhenUnsealed=*/true);
    }
    if (ok)
      logLine(LogLevel::Info, "model settings: clear-text API key removed from the settings file");
    else
      logLine(LogLevel::Warn, "model settings still hold the API key in clear text: " + error);
  }
}

bool ModelService::persist(std::string* error) const { return save(error, false); }

std::mutex& ModelService::fileMutex() {
  static std::mutex mutex;
  return mutex;
}

bool ModelService::save(std::string* error, bool keepFileWhenUnsealed, bool* written) const {
  if (written) *written = false;
  std::lock_guard<std::mutex> lock(mutex_);
  // What is in memory was not read from the file: writing it would replace what the file says.
  if (!unreadable_.empty()) {
    if (error) *error = unreadable_;
    return false;
  }
  // Made unreadable since it was read: not written over either.
  if (std::string now = stateFileUnreadableNow(configPath_); !now.empty()) {
    if (error) *error = std::move(now);
    return false;
  }
  std::string sealed;
  std::string sealError;
  if (!s_.apiKey.empty() && !s_.storedSealed.empty()) {
    sealed = s_.storedSealed;
  } else if (!s_.apiKey.empty()) {
    std::string why;
    // A key given in model.save is the user's; one moved out of clear text at load is not.
    if (auto blob = secret::protect(s_.apiKey, &why, /*given=*/!keepFileWhenUnsealed))
      sealed = base64Encode(*blob);
    else
      sealError = "API key could not be protected: " + (why.empty() ? std::string("unknown") : why);
  }
  if (!sealError.empty() && keepFileWhenUnsealed) {
    if (error) *error = sealError;
    return false;
  }
  // From the look at the file to the write: a key kept aside meanwhile is not written back.
  std::lock_guard fileLock(fileMutex());
  {
    const auto stored = loadJavaProperties(configPath_);
    const auto it = stored.find("apiKeyProtected");
    const std::string onDisk = it == stored.end() ? std::string() : trimCopy(it->second);
    // A key that does not open is kept where the file still holds it: one a secret given since has
    // kept aside with what else its key sealed is not put back.
    if (sealed.empty() && !s_.unopenedKey.empty() && s_.unopenedKey == onDisk) sealed = s_.unopenedKey;
    // A sealed key on disk that does not open now is never written over unkept.
    if (!onDisk.empty() && onDisk != sealed) {
      const auto bytes = base64DecodeLenient(onDisk);
      if (!bytes || bytes->empty() || !secret::unprotect(*bytes)) {
        const fs::path copy = copyStateFileAside(configPath_);
        if (copy.empty()) {
          if (error) *error = "Cannot save model settings: the API key stored in " + configPath_.string() +
                              " cannot be opened and no copy of it could be kept";
          return false;
        }
        logLine(LogLevel::Warn, "the API key stored in " + configPath_.string() +
                                    " cannot be opened and is replaced; the file as it was is kept as " + copy.string());
      }
    }
  }
  std::vector<std::pair<std::string, std::string>> entries = {
      {"source", toString(s_.source)},
      {"baseUrl", s_.baseUrl},
      {"apiKeyProtected", sealed},
      {"model", s_.model},
      {"localModelId", s_.localModelId},
      {"visionProjectorPath", s_.visionProjectorPath},
      {"modelCapabilities", dumpLossy(s_.capabilities)},
      {"maxTaskRounds", std::to_string(maxTaskRounds.load())},
      {"roundsPolicy", "unlimited-default"},
  };
  if (!s_.loadConfig.empty()) entries.emplace_back("loadConfig", s_.loadConfig);
  std::string writeError;
  if (!writeJavaProperties(configPath_, kConfigComment, entries, &writeError)) {
    if (error) *error = "Cannot save model settings: " + writeError;
    return false;
  }
  seen_ = lookAtFile(configPath_);
  if (written) *written = true;
  if (!sealError.empty()) {
    if (error) *error = sealError;
    return false;
  }
  return true;
}

bool ModelService::applyConfig(const json& config) {
  if (hasMember(config, "baseUrl")) requireWebUrl(lookupConfig(config, "baseUrl"));  // before anything changes
  if (std::string refusal; !readableNow(&refusal)) throw std::runtime_error(refusal);
  bool keyDropped = false;
  // A change that does not reach the file does not stay in memory either.
  Kept before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = keep();
  }
  try {
    keyDropped = applyToMemory(config);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    restore(before);
    throw;
  }
  if (keyDropped) logLine(LogLevel::Info, "model endpoint moved to another host: the stored API key was dropped");
  std::string error;
  bool written = false;
  if (!save(&error, false, &written)) {
    // A key that could not be sealed is kept for this run only; the rest reached the file.
    if (!written) {
      std::lock_guard<std::mutex> lock(mutex_);
      restore(before);
    }
    throw std::runtime_error(error);
  }
  return keyDropped;
}

ModelService::Kept ModelService::keep() const { return Kept{s_, maxTaskRounds.load()}; }

void ModelService::restore(const Kept& kept) {
  s_ = kept.settings;
  maxTaskRounds.exchange(kept.maxTaskRounds);
}

bool ModelService::applyToMemory(const json& config) {
  bool keyDropped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string sourceText = lookupConfig(config, "source");
    if (!sourceText.empty()) s_.source = parseModelSource(sourceText);
    const bool account = s_.source == ModelSource::GATEWAY_ACCOUNT;
    if (account && !config.is_object()) {
      s_.localModelId.clear();
    } else {
      const std::string oldBase = s_.baseUrl;
      bool keyGiven = false;
      if (account) {
        if (hasMember(config, "baseUrl")) s_.baseUrl = lookupConfig(config, "baseUrl");
        if (hasMember(config, "apiKey")) {
          s_.apiKey = lookupConfig(config, "apiKey");
          keyGiven = true;
        }
        if (hasMember(config, "model")) s_.model = lookupConfig(config, "model");
      } else {
        if (auto v = lookupConfig(config, "baseUrl"); !v.empty()) s_.baseUrl = v;
        if (auto v = lookupConfig(config, "apiKey"); !v.empty()) {
          s_.apiKey = v;
          keyGiven = true;
        }
        if (auto v = lookupConfig(config, "model"); !v.empty()) s_.model = v;
      }
      if (keyGiven) s_.storedSealed.clear();
      // The key belongs to the host it was entered for; another host must be given its own.
      if (keyGiven && s_.apiKey.empty()) s_.unopenedKey.clear();
      if (!keyGiven && (!s_.apiKey.empty() || !s_.unopenedKey.empty()) && !oldBase.empty() &&
          !keyMayFollow(oldBase, s_.baseUrl)) {
        s_.apiKey.clear();
        s_.unopenedKey.clear();
        s_.storedSealed.clear();
        keyDropped = true;
      }
      if (hasMember(config, "localModelId")) s_.localModelId = lookupConfig(config, "localModelId");
      if (hasMember(config, "visionProjectorPath"))
        s_.visionProjectorPath = validateProjectorPath(lookupConfig(config, "visionProjectorPath"));
      else if (hasMember(config, "mmprojPath"))
        s_.visionProjectorPath = validateProjectorPath(lookupConfig(config, "mmprojPath"));
      if (hasMember(config, "loadConfig") && config["loadConfig"].is_object())
        s_.loadConfig = dumpLossy(config["loadConfig"]);
      if (hasMember(config, "modelCapabilities") && config["modelCapabilities"].is_object())
        s_.capabilities = config["modelCapabilities"];
      else if (s_.source == ModelSource::REMOTE_API)
        s_.capabilities = json::object();
      if (hasMember(config, "maxTaskRounds")) {
        const json& rounds = config["maxTaskRounds"];
        std::optional<std::int32_t> n;
        if (rounds.is_number_unsigned())
          n = static_cast<std::int32_t>(static_cast<std::uint32_t>(rounds.get<std::uint64_t>()));
        else if (rounds.is_number_integer())
          n = static_cast<std::int32_t>(static_cast<std::uint32_t>(rounds.get<std::int64_t>()));
        if (n && *n >= 0) maxTaskRounds.exchange(*n);
      }
      if (s_.source == ModelSource::GATEWAY_SHARED && s_.localModelId.empty())
        throw std::runtime_error("Gateway shared model id is required");
      if (account) s_.localModelId.clear();
    }
  }
  return keyDropped;
}

bool ModelService::configuredLocked() const {
  switch (s_.source) {
    case ModelSource::REMOTE_API: return !s_.baseUrl.empty() && !s_.model.empty();
    case ModelSource::GATEWAY_SHARED: return !s_.localModelId.empty() && transport_.connected();
    case ModelSource::GATEWAY_ACCOUNT:
      return transport_.connected() || (!s_.baseUrl.empty() && !s_.apiKey.empty() && !s_.model.empty());
    case ModelSource::LOCAL_GGUF: break;
  }
  return false;
}

bool ModelService::configured() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuredLocked();
}

ModelSource ModelService::source() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_.source;
}

std::string ModelService::model() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_.source == ModelSource::REMOTE_API || s_.source == ModelSource::GATEWAY_ACCOUNT ? s_.model : s_.localModelId;
}

std::string ModelService::baseUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_.baseUrl;
}

bool ModelService::hasApiKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !s_.apiKey.empty();
}

std::string ModelService::localModelId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_.localModelId;
}

json ModelService::capabilities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_.capabilities;
}

bool ModelService::imageSupported() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!s_.capabilities.is_object()) return false;
  auto input = s_.capabilities.find("input");
  if (input == s_.capabilities.end() || !input->is_object()) return false;
  return input->value("IMAGE", std::string()) == "SUPPORTED";
}

json ModelService::localStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool local = s_.source == ModelSource::LOCAL_GGUF;
  bool fileAvailable = false;
  std::string projectorId;
  if (!s_.visionProjectorPath.empty()) {
    const fs::path path = pathFromUtf8(s_.visionProjectorPath);
    std::error_code ec;
    fileAvailable = fs::is_regular_file(fs::status(path, ec));
    projectorId = pathToUtf8(path.filename());
  }
  return {
      {"state", local ? "UNSUPPORTED" : "IDLE"},
      {"modelId", s_.localModelId},
      {"loaded", false},
      {"inputModalities", json::array()},
      {"projectorConfigured", !s_.visionProjectorPath.empty()},
      {"projectorFileAvailable", fileAvailable},
      {"projectorLoaded", false},
      {"projectorId", projectorId},
      {"detail", local ? "private GGUF runtime not implemented in native executor yet" : ""},
      {"modelCapabilities", s_.capabilities},
      {"accountDirect",
       s_.source == ModelSource::GATEWAY_ACCOUNT && !s_.baseUrl.empty() && !s_.apiKey.empty() && !s_.model.empty()},
  };
}

// ---------------------------------------------------------------------------------------------
// Chat calls

static_assert(ModelService::kMaxReplyBytes == static_cast<std::int64_t>(kJsonMaxBytes),
              "the reply cap is the parser's limit");

std::string ModelService::endpointUrl() const {
  std::string base = s_.baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

json ModelService::postDirect(const std::string& url, const std::string& apiKey, const json& body,
                              std::stop_token stop, std::chrono::steady_clock::time_point deadline) const {
  std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
  if (!apiKey.empty()) {
    headers["Authorization"] = "Bearer " + apiKey;
    if (detail::isClearTextToRemote(url))
      clearKeyWarning_.log("model API key sent without TLS to " + detail::urlOrigin(url));
  }
  // The call ends at the service's shutdown or at the caller's stop, whichever comes first.
  std::stop_source either;
  const std::stop_callback onShutdown(cancel_.get_token(), [&either] { either.request_stop(); });
  const std::stop_callback onStop(stop, [&either] { either.request_stop(); });
  HttpClient http(kHttpTimeoutMs, either.get_token());
  // A byte now and then keeps an idle time-out from ever firing: the whole call is bounded too.
  http.setTotalTimeout(std::chrono::milliseconds(kHttpTimeoutMs));
  http.setDeadline(deadline);
  http.limitBody(kMaxReplyBytes);
  const HttpResponse response = http.post(url, dumpLossy(body), headers);
  const std::string where = "模型端点 " + detail::displayUrl(url);
  // An error page past the cap is still the status it came with.
  if (response.error == kHttpResponseTooLarge && errorStatus(response))
    throw std::runtime_error(statusFailureText(url, response.status, std::string(), response.retryAfter, std::time(nullptr)));
  if (response.error == kHttpResponseTooLarge)
    throw std::runtime_error(where + " 的应答超过 " + std::to_string(kMaxReplyBytes >> 20) +
                             " MiB 上限，已中止。请检查端点与模型名称是否正确（正常的应答远小于此）。");
  if (response.error.rfind(kHttpNoAnswerInTime, 0) == 0 && !either.stop_requested())
    throw std::runtime_error("模型请求失败：" + detail::displayUrl(url) + " 在 " + std::to_string(kHttpTimeoutMs / 1000) +
                             " 秒内没有给出完整应答（每次模型调用最长等待 " + std::to_string(kHttpTimeoutMs / 1000) +
                             " 秒）。本地模型较慢时，请换更小的模型或缩短对话；也请检查服务是否仍在运行。");
  if (!response.error.empty())
    throw std::runtime_error("模型请求失败：" + detail::displayUrl(url) + " 没有应答（" + response.error +
                             "）。请检查模型端点地址是否正确、服务是否在运行。");
  if (response.status < 200 || response.status > 299)
    throw std::runtime_error(statusFailureText(url, response.status, response.body, response.retryAfter, std::time(nullptr)));
  json parsed = parseJsonOrDiscarded(response.body);
  if (parsed.is_discarded()) {
    // A whole reply holding a byte that is not UTF-8 was not cut short: it is said as what it is.
    if (const std::string mended = pf::toUtf8Lossy(response.body);
        mended != response.body && !parseJsonOrDiscarded(mended).is_discarded())
      throw std::runtime_error(where + " 返回的 JSON 含有不是 UTF-8 的字节（收到：" + abbreviate(response.body) +
                               "）。请检查该模型服务输出的文字编码，或换一个模型后重试。");
    const std::string got = response.body.empty() ? "空内容" : abbreviate(response.body);
    throw std::runtime_error(where + " 返回的不是完整的 JSON（收到：" + got +
                             "）。请检查端点地址是否指向 OpenAI 兼容接口（通常以 /v1 结尾），以及服务是否在应答中途断开。");
  }
  if (!parsed.is_object() || !parsed.contains("choices") || !parsed["choices"].is_array() || parsed["choices"].empty() ||
      !parsed["choices"][0].is_object() || !parsed["choices"][0].contains("message"))
    throw std::runtime_error(where + " 的应答里没有 choices[0].message（收到：" + abbreviate(dumpLossy(parsed)) +
                             "）。请检查模型名称是否正确、该服务是否支持 chat/completions 接口；也可查看该服务的日志。");
  return parsed;
}

json ModelService::chat(const json& messages, const json& tools, std::stop_token stop,
                        std::chrono::steady_clock::time_point deadline) {
  try {
    lookAgain();
    return chatUnlogged(messages, tools, stop, deadline);
  } catch (const std::exception& e) {
    if (!stop.stop_requested() && !cancel_.stop_requested())
      logLine(LogLevel::Warn, "model call failed: " + logQuote(e.what(), 900));
    throw;
  }
}

json ModelService::chatUnlogged(const json& messages, const json& tools, std::stop_token stop,
                                std::chrono::steady_clock::time_point deadline) {
  const json folded = modelinput::foldStraySystemMessages(messages);
  ModelSource source;
  std::string model, apiKey, sharedId, url;
  bool accountEndpoint = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    source = s_.source;
    model = source == ModelSource::REMOTE_API ? s_.model : s_.localModelId;
    apiKey = s_.apiKey;
    sharedId = s_.localModelId;
    url = endpointUrl();
    if (source == ModelSource::GATEWAY_ACCOUNT && !s_.baseUrl.empty() && !s_.apiKey.empty() && !s_.model.empty()) {
      model = s_.model;
      accountEndpoint = true;
    }
  }
  const bool direct = accountEndpoint && !modelinput::containsAttachment(folded);
  if (!configured()) throw std::runtime_error("HEAVY model is not ready (source=" + toString(source) + ")");

  const bool account = source == ModelSource::GATEWAY_ACCOUNT;
  if (account) modelinput::encodeOpenAiMessages(folded, true);  // refuses what cannot be encoded
  json encoded;
  if (!account || direct) encoded = modelinput::encodeOpenAiMessages(folded, source != ModelSource::LOCAL_GGUF);

  json answer;
  if (source == ModelSource::GATEWAY_SHARED) {
    answer = transport_.chat("SHARED_GGUF", sharedId, mendUtf8(requestBody(encoded, model, tools)), stop, deadline);
  } else if (account && !direct) {
    answer = transport_.chat("ACCOUNT", "", mendUtf8(requestBody(folded, "", tools)), stop, deadline);
  } else if (account) {
    try {
      answer = postDirect(url, apiKey, requestBody(encoded, model, tools), stop, deadline);
    } catch (const std::exception& e) {
      if (!transport_.connected() || stop.stop_requested()) throw;
      std::printf("[model] direct account call failed, falling back to gateway: %s\n",
                  describe(e, "unknown").c_str());
      std::fflush(stdout);
      answer = transport_.chat("ACCOUNT", "", mendUtf8(requestBody(folded, "", tools)), stop, deadline);
    }
  } else {
    answer = postDirect(url, apiKey, requestBody(encoded, model, tools), stop, deadline);
  }

  if (answer.is_object()) {
    auto choices = answer.find("choices");
    if (choices != answer.end() && choices->is_array() && !choices->empty()) {
      const json& first = (*choices)[0];
      if (first.is_object() && first.contains("message")) return first["message"];
    }
  }
  throw std::runtime_error("网关转发的模型应答里没有 choices[0].message（收到：" + abbreviate(dumpLossy(answer)) +
                           "）。请检查网关上的模型配置，或稍后重试。");
}

json ServiceModelClient::chat(const json& messages, const json& tools, std::stop_token stop) {
  return service_.chat(modelinput::encodeOpenAiMessages(messages, service_.imageSupported()), tools, std::move(stop));
}

}  // namespace qm
