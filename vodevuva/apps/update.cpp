#include "apps/update.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "foundation/clock.h"
#include "foundation/httpclient.h"
#include "foundation/json_parse.h"
#include "foundation/sysinfo.h"
#include "foundation/json_text.h"
#include "foundation/log.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace qm {

using nlohmann::json;

namespace {

constexpr const char* kProduct = "vodevuva";
constexpr const char* kPlatform = "linux";
constexpr std::size_t kMaxStateBytes = std::size_t{1} << 20;

JsonLimits replyLimits() {
  JsonLimits limits;
  limits.maxBytes = kMaxStateBytes;
  limits.maxDepth = 64;
  limits.maxElements = 100000;
  return limits;
}

// Readers with a default for an absent key; a present key of another type throws.
std::string stringAt(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

bool boolAt(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (!it->is_boolean()) throw std::invalid_argument(std::string("\"") + key + "\" must be a boolean");
  return it->get<bool>();
}

// A number, a fraction cut toward zero and kept within the 64-bit range.
std::int64_t numberAt(const json& obj, const char* key, std::int64_t fallback = 0) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775807.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  throw std::invalid_argument(std::string("\"") + key + "\" must be a number");
}

json objectOrThrow(const std::string& text) {
  json doc = parseJsonOrThrow(text, replyLimits());
  if (!doc.is_object()) throw std::invalid_argument("the answer is not a JSON object");
  return doc;
}

}  // namespace

json UpdateInfo::toJson() const {
  json out{{"available", available},     {"mandatory", mandatory},     {"currentVersion", currentVersion},
           {"latestVersion", latestVersion}, {"notes", notes},       {"publishedAt", publishedAt},
           {"downloadUrl", downloadUrl}, {"downloadSize", downloadSize}, {"sha256", sha256},
           {"lastCheckMs", lastCheckMs}, {"error", error}};
  if (refusedAtMs > 0) out["refused"] = json{{"atMs", refusedAtMs}, {"reason", refusedReason}};
  return out;
}

bool readRefusedRelease(const std::filesystem::path& dataDir, RefusedRelease* out) {
  constexpr std::size_t kMaxRecordBytes = 16384;
  StateText read = readStateText(dataDir / kRefusedReleaseFile, kMaxRecordBytes, true, false, false);
  if (read.status != StateFileStatus::Loaded) return false;
  try {
    const json doc = objectOrThrow(read.text);
    RefusedRelease record;
    record.sha256 = lowerAscii(stringAt(doc, "sha256"));
    record.version = stringAt(doc, "version");
    record.atMs = numberAt(doc, "refusedAtMs");
    record.reason = stringAt(doc, "reason");
    if (record.sha256.empty()) return false;
    *out = std::move(record);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool recordRefusedRelease(const std::filesystem::path& dataDir, const RefusedRelease& release, std::string* error) {
  const json doc{{"sha256", lowerAscii(release.sha256)},
                 {"version", release.version},
                 {"refusedAtMs", release.atMs},
                 {"reason", release.reason}};
  return pf::writeFileAtomic(dataDir / kRefusedReleaseFile, dumpLossy(doc), 0600, error);
}

UpdateService::UpdateService(std::filesystem::path dataDir, std::string currentVersion, std::string checkUrl,
                             int checkTotalMs, int checkIdleMs)
    : statePath_(dataDir / "update.json"),
      currentVersion_(std::move(currentVersion)),
      checkUrl_(std::move(checkUrl)),
      checkTotalMs_(checkTotalMs),
      checkIdleMs_(checkIdleMs) {
  info_.currentVersion = currentVersion_;
}

std::string UpdateService::releaseVersion(const std::string& version) {
  return version.substr(0, version.find_first_of("-+"));
}

int UpdateService::compareVersions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& version) {
    std::vector<std::string> out;
    const std::string release = releaseVersion(trimCopy(version));
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = release.find('.', start);
      out.push_back(release.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return out;
  };
  auto number = [](const std::string& part) {
    return !part.empty() && part.size() <= 18 &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::vector<std::string> x = parts(a), y = parts(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::string p = i < x.size() ? x[i] : "0";
    const std::string q = i < y.size() ? y[i] : "0";
    int order = 0;
    if (number(p) && number(q)) {
      const long long m = std::stoll(p), n = std::stoll(q);
      order = m < n ? -1 : m > n ? 1 : 0;
    } else {
      order = p < q ? -1 : p > q ? 1 : 0;
    }
    if (order != 0) return order;
  }
  return 0;
}

std::string UpdateService::checkAddress() const {
  return checkUrl_ + "?product=" + kProduct + "&version=" + urlEncode(releaseVersion(currentVersion_)) +
         "&platform=" + kPlatform + "&arch=" + sys::buildArchName();
}

void UpdateService::load() {
  StateText read = readStateText(statePath_);
  {
    std::lock_guard<std::mutex> lock(persistMutex_);
    unreadable_ = read.status == StateFileStatus::Unreadable ? stateFileRefusal(statePath_, read.detail) : std::string();
  }
  if (read.status != StateFileStatus::Loaded) return;
  // The stored record is taken whole or not at all.
  try {
    const json doc = objectOrThrow(read.text);
    UpdateInfo next;
    next.available = boolAt(doc, "available");
    next.mandatory = boolAt(doc, "mandatory");
    next.latestVersion = stringAt(doc, "latestVersion");
    next.notes = stringAt(doc, "notes");
    next.publishedAt = stringAt(doc, "publishedAt");
    next.downloadUrl = stringAt(doc, "downloadUrl");
    next.downloadSize = numberAt(doc, "downloadSize");
    next.sha256 = stringAt(doc, "sha256");
    next.lastCheckMs = numberAt(doc, "lastCheckMs");
    // A failed check stays failed across a restart: it is shown, and retried soon.
    next.error = stringAt(doc, "error");
    next.currentVersion = currentVersion_;
    // The release this record announced runs now: it is what is installed, not an update.
    if (next.available && compareVersions(next.latestVersion, currentVersion_) == 0) next.available = false;
    const std::int64_t interval = numberAt(doc, "intervalMs");
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = std::move(next);
    if (interval > 0) interval_ = interval;
  } catch (const std::exception& e) {
    std::string why = std::string("it is not an update record: ") + e.what();
    if (setStateFileAside(statePath_, why) == StateFileStatus::Unreadable) {
      std::lock_guard<std::mutex> lock(persistMutex_);
      unreadable_ = stateFileRefusal(statePath_, why);
    }
  }
}

void UpdateService::persist() const {
  json state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state = info_.toJson();
    state["intervalMs"] = interval_;
  }
  const std::string text = dumpLossy(state);
  std::lock_guard<std::mutex> lock(persistMutex_);
  // What could not be read is not written over; the next check tries again.
  std::string refusal;
  if (!stateFileWritable(statePath_.string(), unreadable_, [this] {
        StateText read = readStateText(statePath_);
        unreadable_ = read.status == StateFileStatus::Unreadable ? stateFileRefusal(statePath_, read.detail)
                                                                 : std::string();
        return unreadable_;
      }, &refusal)) {
    logLine(LogLevel::Warn, "update.json not written: " + refusal);
    return;
  }
  (void)pf::makePrivateDirectories(statePath_.parent_path());
  std::string detail;
  if (!pf::writeFileAtomic(statePath_, text, 0600, &detail)) logLine(LogLevel::Warn, "update.json not written: " + detail);
}

UpdateInfo UpdateService::check(std::stop_token cancel) {
  HttpClient client(checkIdleMs_, cancel);
  client.setTotalTimeout(std::chrono::milliseconds(checkTotalMs_));
  // An answer past what would be parsed is cut off as it arrives.
  client.limitBody(static_cast<std::int64_t>(kMaxStateBytes));
  const HttpResponse r = client.get(checkAddress(), {{"Accept", "application/json"}});
  if (cancel.stop_requested()) return snapshot();
  const std::int64_t now = nowEpochMs();
  std::string failure;
  UpdateInfo answer;
  std::int64_t interval = 0;
  // An error page past the cap is still the status it came with.
  const bool errorPage = errorStatus(r) && r.error == kHttpResponseTooLarge;
  if (!r.error.empty() && !errorPage) {
    failure = r.error;
  } else if (r.status < 200 || r.status > 299) {
    failure = "更新服务返回 " + std::to_string(r.status);
  } else {
    // The answer is read whole before any of it is taken: a malformed one changes nothing.
    try {
      const json doc = objectOrThrow(r.body);
      answer.available = boolAt(doc, "updateAvailable");
      answer.mandatory = boolAt(doc, "mandatory");
      answer.latestVersion = stringAt(doc, "latestVersion");
      answer.notes = stringAt(doc, "notes");
      answer.publishedAt = stringAt(doc, "publishedAt");
      auto download = doc.find("download");
      if (download != doc.end() && download->is_object()) {
        answer.downloadUrl = stringAt(*download, "url");
        answer.downloadSize = numberAt(*download, "size");
        answer.sha256 = stringAt(*download, "sha256");
      }
      interval = numberAt(doc, "checkIntervalMs");
      // A server that announces the running version offers nothing to install.
      if (answer.available && compareVersions(answer.latestVersion, currentVersion_) == 0) answer.available = false;
    } catch (const std::exception& e) {
      failure = std::string("更新信息解析失败: ") + e.what();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure.empty()) {
      answer.currentVersion = currentVersion_;
      answer.lastCheckMs = now;
      info_ = std::move(answer);
      if (interval > 0) interval_ = interval;
    } else {
      info_.lastCheckMs = now;
      info_.currentVersion = currentVersion_;
      info_.error = failure;
    }
  }
  persist();
  return snapshot();
}

UpdateInfo UpdateService::snapshot() const {
  UpdateInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    info = info_;
  }
  // Read afresh: the guard records a refusal while no core of this data folder serves.
  RefusedRelease refused;
  if (!info.sha256.empty() && readRefusedRelease(statePath_.parent_path(), &refused) &&
      refused.sha256 == lowerAscii(info.sha256)) {
    info.refusedAtMs = refused.atMs > 0 ? refused.atMs : 1;
    info.refusedReason = refused.reason;
  }
  return info;
}

std::int64_t UpdateService::intervalMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return interval_;
}

bool UpdateService::dueForCheck(std::int64_t nowMs) const { return msUntilDue(nowMs) == 0; }

std::int64_t UpdateService::msUntilDue(std::int64_t nowMs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t last = info_.lastCheckMs;
  if (last <= 0 || nowMs < last) return 0;
  const std::int64_t wait = info_.error.empty() ? interval_ : std::min(interval_, kFailedCheckRetryMs);
  // Compared as a difference that cannot overflow: both are positive here.
  const std::int64_t since = nowMs - last;
  return since >= wait ? 0 : wait - since;
}

}  // namespace qm
