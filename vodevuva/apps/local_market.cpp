/*
 * Fetches an online application catalogue, turns it into checked entries, and installs a chosen
 * application together with its dependencies; it can also install a package from a local file.
 * Install reads a fresh catalogue, puts dependencies first, and streams each download in chunks
 * into the installer between begin and commit. Two catalogue schemas are parsed into one Catalog
 * form, and a single invalid entry rejects the whole document. Network access goes through fetch_,
 * and one stop source serves both the default fetch and the installer calls. Parsing faults travel
 * as exceptions, which install turns into a failed result.
 */
#include "apps/local_market.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/json_parse.h"

#include "foundation/text.h"

namespace qm {

using json = nlohmann::json;

namespace {

// startCatalog matches these exactly, so a document of one schema is refused by the other's
// parser.
constexpr const char* kSchemaV2 = "quenmark.market/v2";
constexpr const char* kSchemaV1 = "quenmark.market/v1";
constexpr std::size_t kChunkBytes = 65536;
// These two are idle limits handed to the client; the total time of a request is bounded
// separately by getWithin's deadline.
constexpr int kV1TimeoutMs = 15000;
constexpr int kDownloadTimeoutMs = 300000;

// A transport error replaces the status in the message: `X: reason`, else `X (HTTP 404)`.
std::string responseError(const HttpResponse& response, const std::string& fallback) {
  if (!response.error.empty()) return fallback + ": " + response.error;
  return fallback + " (HTTP " + std::to_string(response.status) + ")";
}

// Both tests are needed: a response can carry status 200 and still have failed while its body
// arrived.
bool succeeded(const HttpResponse& response) {
  return response.error.empty() && response.status >= 200 && response.status <= 299;
}

// Drops the error text so that responseError falls through to its HTTP status form.
HttpResponse statusOnly(const HttpResponse& response) { return HttpResponse{response.status, {}, {}}; }

// Only an absent key gives the fallback. A present value of another type, null included, throws
// and so rejects the document.
std::string stringMember(const json& object, const char* key, const std::string& fallback = {}) {
  return object.value(key, fallback);
}

// A JSON number (or boolean) as an integer: fractions are cut; a value no integer of the type
// can hold becomes `outside`, so a huge number never wraps into a valid one.
template <class Int>
Int integerOf(const json& value, Int outside) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // -min is max + 1, a power of two a double holds exactly.
    const double low = static_cast<double>(std::numeric_limits<Int>::min());
    // For a 32-bit type, 2147483647.9 is cut to 2147483647 and fits, while 2147483648.0 is
    // outside. The test is a negated range so that NaN, which fails both comparisons, is refused
    // as well; casting either would be undefined.
    if (!(d >= low && d < -low)) return outside;
    return static_cast<Int>(d);
  }
  // Tested before is_number_integer, which is true for unsigned values too: read as int64, one
  // above the signed maximum would turn negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) ? outside : static_cast<Int>(u);
  }
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return outside;
    return static_cast<Int>(i);
  }
  throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}


bool validArtifactFile(const std::string& name) {
  // The name is appended to the artifact base URL, so characters such as `/`, `%` and `?` must not
  // get in. The lower bound also keeps `size() - 4` in the last line from wrapping.
  if (name.size() < 4 || name.size() > 180) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return name.compare(name.size() - 4, 4, ".zip") == 0;
}

// Checks the top of a document and starts its catalogue.
LocalMarket::Catalog startCatalog(const json& document, const char* schema) {
  const std::string version = document.value("schemaVersion", std::string());
  auto apps = document.find("apps");
  if (version != schema || apps == document.end() || !apps->is_array())
    throw std::runtime_error("在线应用目录版本不受支持");
  LocalMarket::Catalog catalog;
  catalog.schemaVersion = schema;
  catalog.catalogVersion = document.value("catalogVersion", std::string());
  catalog.generatedAt = document.value("generatedAt", std::string());
  return catalog;
}

}  // namespace

namespace {

// One GET that ends as failed at `deadline`, or when `cancel` stops, whichever comes first.
HttpResponse getWithin(const std::string& url, std::int64_t maxBytes, int idleMs, std::stop_token cancel,
                       std::chrono::milliseconds deadline, const LocalMarket::BodySink& sink) {
  HttpClient client(idleMs, std::move(cancel));
  client.limitBody(maxBytes);
  if (sink) client.streamBodyTo(sink);
  client.setTotalTimeout(deadline);
  HttpResponse response = client.get(url);
  // An error that begins with the timeout text is replaced by one naming the limit in whole
  // seconds: 3333 ms reads as 3 s. The partial body is dropped with it.
  if (response.error.rfind(kHttpNoAnswerInTime, 0) == 0) {
    response.body.clear();
    response.error = "no complete answer within " + std::to_string(deadline.count() / 1000) + " s";
  }
  return response;
}

}  // namespace

LocalMarket::LocalMarket(AppInstaller& installer, FetchFunction fetch, LocalMarketOptions options)
    : installer_(installer), fetch_(std::move(fetch)) {
  // A fetch passed in is used as it is, with none of the limits below. The default one captures
  // the stop token and the options by value, so it does not depend on the constructor's arguments
  // staying alive.
  if (!fetch_) {
    fetch_ = [cancel = stop_.get_token(), options](const std::string& url, std::int64_t maxBytes, const BodySink& sink) {
      const int idleMs = url == v1CatalogUrl() ? kV1TimeoutMs : kDownloadTimeoutMs;
      // A catalogue is shown while the user waits: a host that trickles gets no more than its share.
      const bool catalogue = maxBytes == kMaxCatalogBytes;
      constexpr int kCatalogueReads = 3;
      // fetchCatalog may make three reads in a row, so each gets a third of the budget: 9000 ms
      // gives 3000 ms each. The lower bound of 1 ms covers tiny budgets.
      const auto deadline = catalogue ? std::chrono::milliseconds(std::max(options.catalogReadMs / kCatalogueReads, 1))
                                      : fetchDeadline(options, maxBytes);
      return getWithin(url, maxBytes, idleMs, cancel, deadline, sink);
    };
  }
}

std::chrono::milliseconds LocalMarket::fetchDeadline(const LocalMarketOptions& options, std::int64_t maxBytes) {
  // The allowance grows with the size: 10000000 bytes at 65536 bytes per second add 152 s to the
  // base, as the division drops the fraction. Raising the rate to at least 1 avoids dividing by
  // zero, and a negative size adds nothing.
  const std::int64_t rate = std::max<std::int64_t>(options.minBytesPerSecond, 1);
  return std::chrono::milliseconds(options.fetchBaseMs) +
         std::chrono::milliseconds(std::max<std::int64_t>(maxBytes, 0) / rate * 1000);
}

std::string LocalMarket::v2CatalogUrl(const std::string& host) {
  return "https://" + host + "/downloads/market/catalog-v2.json";
}
std::string LocalMarket::v1CatalogUrl() {
  return std::string("https://") + kMarketGatewayHost + "/downloads/market/catalog.json";
}
std::string LocalMarket::artifactBaseUrl(const std::string& host) { return "https://" + host + "/downloads/market/"; }

// ---------------------------------------------------------------------------------------------
// Catalogue

void LocalMarket::readCommonEntry(const json& entry, App* app) {
  // Missing fields get defaults here, and requireValidEntry decides afterwards which of them are
  // unacceptable. The id is read first because displayName falls back to it.
  app->metadata.appId = stringMember(entry, "id");
  app->metadata.version = stringMember(entry, "version");
  app->displayName = stringMember(entry, "displayName", app->metadata.appId);
  app->summary = stringMember(entry, "summary");
  app->description = stringMember(entry, "description");
  app->publisher = stringMember(entry, "publisher");
  app->gameId = stringMember(entry, "gameId");
  app->official = entry.value("official", false);
  // Iterated whatever their type: null gives nothing, a scalar itself, an object its values.
  for (const json& d : entry.value("dependencies", json::array())) {
    // Dependencies decide what gets installed, so a bad one rejects the catalogue, while a
    // permission that is not a string is skipped.
    if (!d.is_string()) throw std::runtime_error("在线应用目录包含无效依赖");
    app->dependencies.push_back(d.get<std::string>());
  }
  for (const json& p : entry.value("permissions", json::array()))
    if (p.is_string()) app->permissions.push_back(p.get<std::string>());
  const json artifact = entry.value("artifact", json::object());
  app->artifactFile = stringMember(artifact, "file");
  auto size = artifact.find("size");
  // Missing becomes 0 and out of range becomes -1; both fail the size test in requireValidEntry.
  app->artifactSize = size == artifact.end() ? 0 : integerOf<std::int64_t>(*size, -1);
  // A digest in capitals is accepted and kept in lower case, the form later passed to begin.
  app->artifactSha256 = lowerAscii(stringMember(artifact, "sha256"));
}

void LocalMarket::requireValidEntry(const App& app, std::set<std::string>* seen) {
  // Which check refused the entry follows the fixed text; catalogue texts are cut short.
  const auto refuse = [](const std::string& which) {
    throw std::runtime_error("在线应用目录包含无效条目：" + which);
  };
  const auto& m = app.metadata;
  const std::string id = m.appId.substr(0, 128);
  if (!validIdentifier(m.appId)) refuse("应用 id 无效 " + id);
  if (m.version.empty() || m.version.size() > 64) refuse("应用 " + id + " 的版本号无效");
  if (!validArtifactFile(app.artifactFile)) refuse("应用 " + id + " 的文件名无效 " + app.artifactFile.substr(0, 200));
  if (app.artifactSize < 1 || app.artifactSize > kMaxAppPackageBytes) refuse("应用 " + id + " 的文件大小无效");
  bool hex = app.artifactSha256.size() == 64;
  for (char c : app.artifactSha256) hex = hex && isHexDigit(c);
  if (!hex) refuse("应用 " + id + " 的 sha256 无效");
  // insert reports false when the id is already there. `seen` lives for one parse, so ids are
  // unique within a document, and install's index by id relies on that.
  if (!seen->insert(m.appId).second) refuse("应用 id 重复 " + id);
}

LocalMarket::Catalog LocalMarket::parseCatalogV2(const json& document) {
  Catalog catalog = startCatalog(document, kSchemaV2);
  catalog.source = v2CatalogUrl(kMarketHost);
  catalog.artifactBaseUrl = artifactBaseUrl(kMarketHost);
  std::set<std::string> seen;
  for (const json& entry : document.at("apps")) {
    App app;
    readCommonEntry(entry, &app);
    const auto kind = parseAppPackageKind(stringMember(entry, "kind"));
    // Game adapters are refused in a v2 document; the v1 parser is the one that yields that kind.
    if (!kind || *kind == AppPackageKind::GAME_ADAPTER) throw std::runtime_error("在线应用目录包含无效条目");
    app.metadata.kind = *kind;
    app.metadata.serial = stringMember(entry, "serial");
    app.category = stringMember(entry, "category", "other");
    app.execution = stringMember(entry, "execution");
    // A count that fits no int32 becomes -1, and catalogView leaves negative counts out.
    if (auto count = entry.find("capabilityCount"); count != entry.end())
      app.capabilityCount = integerOf<std::int32_t>(*count, -1);
    if (*kind == AppPackageKind::EXTENSION) {
      app.metadata.hostId = stringMember(entry, "extends");
      app.metadata.extensionPoint = stringMember(entry, "extensionPoint");
      if (!validIdentifier(app.metadata.hostId) || app.metadata.extensionPoint.empty() ||
          app.metadata.extensionPoint.size() > 128)
        throw std::runtime_error("在线应用目录包含无效扩展条目");
    }
    if (*kind == AppPackageKind::CAPABILITY_PACK) {
      // A declarative pack gets no hostId here; a hosted one must name a valid host.
      if (app.execution != "declarative" && app.execution != "hosted")
        throw std::runtime_error("在线应用目录包含无效能力插件条目");
      app.metadata.execution = app.execution;
      if (app.execution == "hosted") {
        // The catalogue names a hosted pack's runtime host under "extends".
        app.metadata.hostId = stringMember(entry, "extends");
        app.metadata.extensionPoint = "capability-pack/v1";
        if (!validIdentifier(app.metadata.hostId)) throw std::runtime_error("托管能力插件缺少运行时宿主");
      }
    }
    if (app.metadata.serial.size() != 36) throw std::runtime_error("在线应用目录条目缺少 serial");
    requireValidEntry(app, &seen);
    catalog.apps.push_back(std::move(app));
  }
  return catalog;
}

LocalMarket::Catalog LocalMarket::parseCatalogV1(const json& document) {
  Catalog catalog = startCatalog(document, kSchemaV1);
  catalog.source = v1CatalogUrl();
  catalog.artifactBaseUrl = artifactBaseUrl(kMarketGatewayHost);
  std::set<std::string> seen;
  for (const json& entry : document.at("apps")) {
    App app;
    readCommonEntry(entry, &app);
    // Category and, for an adapter, the host are constants here, not values from the document. A
    // v1 entry of another kind rejects the catalogue.
    const std::string kind = stringMember(entry, "kind");
    if (kind == "PROCESS_APP") {
      app.metadata.kind = AppPackageKind::PROCESS_APP;
      app.category = "other";
    } else if (kind == "GAME_ADAPTER") {
      app.metadata.kind = AppPackageKind::GAME_ADAPTER;
      app.category = "game";
      app.metadata.hostId = kGameHostId;
    } else {
      throw std::runtime_error("在线应用目录包含无效条目");
    }
    requireValidEntry(app, &seen);
    catalog.apps.push_back(std::move(app));
  }
  return catalog;
}

LocalMarket::Catalog LocalMarket::fetchCatalog() const {
  // Why the first v2 document that was read was refused: the reason to report should the v1
  // endpoint not answer either.
  std::string refused;
  for (const char* host : {kMarketHost, kMarketGatewayHost}) {
    const std::string url = v2CatalogUrl(host);
    // Both v2 endpoints are tried in turn before v1. A request that merely failed leaves no reason
    // behind; a document that was too large, malformed or refused does, and the first such reason
    // is kept.
    const HttpResponse response = fetch_(url, kMaxCatalogBytes, {});
    // One past its cap is said as such, not hidden behind the next endpoint's answer.
    if (response.error == kHttpResponseTooLarge && !errorStatus(response) && refused.empty())
      refused = "在线应用目录过大（超过 " + std::to_string(kMaxCatalogBytes) + " 字节）（" + url + "）";
    if (!succeeded(response)) continue;
    json document;
    try {
      document = parseJsonOrThrow(response.body);
    } catch (const std::exception&) {
      if (refused.empty()) refused = "在线应用目录不是有效的 JSON（" + url + "）";
      continue;
    }
    try {
      Catalog catalog = parseCatalogV2(document);
      // Packages are downloaded from the host whose catalogue was accepted, so these replace the
      // defaults set by the parser.
      catalog.source = url;
      catalog.artifactBaseUrl = artifactBaseUrl(host);
      return catalog;
    } catch (const std::exception& e) {
      // A document this endpoint cannot serve: the next one may.
      if (refused.empty()) refused = std::string(e.what()) + "（" + url + "）";
    }
  }
  const HttpResponse response = fetch_(v1CatalogUrl(), kMaxCatalogBytes, {});
  // The reason is picked in a fixed order: what was wrong with a v2 document, then an error status
  // whose page outgrew the cap, then a catalogue past the cap, and last the plain transport or
  // status error.
  if (!succeeded(response)) {
    if (!refused.empty()) throw std::runtime_error(refused);
    if (errorStatus(response) && response.error == kHttpResponseTooLarge)
      throw std::runtime_error(responseError(statusOnly(response), "无法读取在线应用目录"));
    if (response.error == kHttpResponseTooLarge)
      throw std::runtime_error("在线应用目录过大（超过 " + std::to_string(kMaxCatalogBytes) + " 字节）");
    throw std::runtime_error(responseError(response, "无法读取在线应用目录"));
  }
  json document;
  try {
    document = parseJsonOrThrow(response.body);
  } catch (const std::exception&) {
    throw std::runtime_error("在线应用目录不是有效的 JSON");
  }
  // Exceptions from here reach the caller as they are; an earlier v2 refusal is no longer
  // mentioned once v1 has answered.
  return parseCatalogV1(document);
}

// Of the artifact only the size is given; its file name and digest are left out. A hosted
// capability pack has a hostId too, but `extends` is written for extensions only.
json LocalMarket::catalogView(const Catalog& catalog) {
  json apps = json::array();
  for (const App& app : catalog.apps) {
    json item{{"id", app.metadata.appId},
              {"serial", app.metadata.serial},
              {"displayName", app.displayName},
              {"summary", app.summary},
              {"description", app.description},
              {"publisher", app.publisher},
              {"version", app.metadata.version},
              {"kind", toString(app.metadata.kind)},
              {"category", app.category},
              {"gameId", app.gameId},
              {"official", app.official},
              {"dependencies", app.dependencies},
              {"permissions", app.permissions},
              {"size", app.artifactSize}};
    if (!app.execution.empty()) item["execution"] = app.execution;
    if (app.capabilityCount >= 0) item["capabilityCount"] = app.capabilityCount;
    if (app.metadata.kind == AppPackageKind::EXTENSION) {
      item["extends"] = app.metadata.hostId;
      item["extensionPoint"] = app.metadata.extensionPoint;
    }
    apps.push_back(std::move(item));
  }
  return json{{"schemaVersion", catalog.schemaVersion},
              {"catalogVersion", catalog.catalogVersion},
              {"generatedAt", catalog.generatedAt},
              {"source", catalog.source},
              {"artifactBaseUrl", catalog.artifactBaseUrl},
              {"apps", std::move(apps)}};
}

json LocalMarket::catalog() const { return catalogView(fetchCatalog()); }

// ---------------------------------------------------------------------------------------------
// Install

std::string LocalMarket::nextRequestId() { return "local-market-" + std::to_string(requestCounter_.fetch_add(1)); }

namespace {

using Index = std::map<std::string, const LocalMarket::App*>;

// Post-order: every package after the ones it depends on, each once, the requested one last.
// Walked with a stack of its own, so a long chain in a catalogue cannot exhaust the thread's.
std::vector<const LocalMarket::App*> installOrder(const LocalMarket::App& root, const Index& index) {
  std::vector<const LocalMarket::App*> order;
  std::set<std::string> done;
  std::set<std::string> visiting;
  std::vector<std::pair<const LocalMarket::App*, std::size_t>> stack;
  auto enter = [&](const LocalMarket::App& app) {
    // The order of the two tests matters: a finished package may be reached again through a second
    // dependent, which is fine, while one still in `visiting` means the path leads back to itself.
    if (done.count(app.metadata.appId)) return;
    if (!visiting.insert(app.metadata.appId).second) throw std::runtime_error("在线应用目录包含循环依赖");
    stack.emplace_back(&app, 0);
  };
  enter(root);
  while (!stack.empty()) {
    const LocalMarket::App* app = stack.back().first;
    const std::size_t next = stack.back().second;
    if (next < app->dependencies.size()) {
      // Advanced before enter, which may push a new top and move the stack's storage; app and next
      // are copies for the same reason.
      stack.back().second += 1;
      const std::string& dependency = app->dependencies[next];
      auto it = index.find(dependency);
      if (it == index.end()) throw std::runtime_error("在线应用目录缺少依赖 " + dependency);
      enter(*it->second);
      continue;
    }
    visiting.erase(app->metadata.appId);
    done.insert(app->metadata.appId);
    // With A needing B and C, and B needing C, C closes first, then B. A's second dependency is
    // then already done, and the order is C, B, A.
    order.push_back(app);
    stack.pop_back();
  }
  return order;
}

}  // namespace

MarketInstallResult LocalMarket::install(const std::string& appId, const BeforeCommit& beforeCommit,
                                         const Activate& activate, const AlreadyActive& alreadyActive) {
  MarketInstallResult result;
  auto fail = [&result](std::string message) {
    result.ok = false;
    result.error = std::move(message);
    return result;
  };
  try {
    const Catalog catalog = fetchCatalog();
    Index index;
    // The index and the order hold pointers into catalog.apps, so catalog has to stay alive and
    // unchanged until the loop ends.
    for (const App& app : catalog.apps) index.emplace(app.metadata.appId, &app);
    auto requested = index.find(appId);
    if (requested == index.end()) return fail("在线应用目录中没有这个应用");
    // Cycles and missing dependencies throw here, before the first package is downloaded.
    const std::vector<const App*> order = installOrder(*requested->second, index);

    // What the last run left staged goes first; this job waits for it rather than be refused.
    if (!installer_.awaitCleared(stop_.get_token())) return fail(kInstallCutShort);
    for (const App* app : order) {
      if (stop_.stop_requested()) return fail(kInstallCutShort);
      // A skipped package is not added to `installed`. Without the callback, packages are
      // installed again whether active or not.
      if (alreadyActive && alreadyActive(app->metadata)) continue;
      const std::string transferId = nextRequestId();
      std::string error;
      if (!installer_.begin(transferId, app->metadata, app->artifactSize, app->artifactSha256, &error))
        return fail(error);
      // Written to its staging file chunk by chunk as it arrives, like a release: a package is
      // never held whole in memory. Bounded by the size the catalogue announces.
      int chunks = 0;
      std::int64_t received = 0;
      std::vector<std::uint8_t> chunk;
      chunk.reserve(kChunkBytes);
      std::string appendError;
      auto flush = [&] {
        if (chunk.empty()) return true;
        // The number advances only after a successful append, so it serves as the next chunk's
        // index and, at the end, as the total given to commit.
        if (!installer_.append(transferId, chunks, chunk, &appendError)) return false;
        ++chunks;
        chunk.clear();
        return true;
      };
      const HttpResponse response = fetch_(catalog.artifactBaseUrl + app->artifactFile, app->artifactSize,
                                           [&](const char* data, std::size_t size) {
                                             received += static_cast<std::int64_t>(size);
                                             while (size > 0) {
                                               // With 65000 bytes held and 1000 arriving, 536 fill
                                               // the chunk, it is flushed, and the other 464 start
                                               // the next one.
                                               const std::size_t take = std::min(size, kChunkBytes - chunk.size());
                                               chunk.insert(chunk.end(), data, data + take);
                                               data += take;
                                               size -= take;
                                               if (chunk.size() == kChunkBytes && !flush()) return false;
                                             }
                                             return true;
                                           });
      // For failures between begin and commit: the staged transfer is cancelled before the error
      // is returned.
      auto failTransfer = [&](std::string message) {
        installer_.cancel(transferId);
        return fail(std::move(message));
      };
      // An error page goes through the same sink and cap as the package would: the status it came
      // with is the reason, not its size nor what the transfer made of its bytes.
      if (errorStatus(response) && (!appendError.empty() || response.error == kHttpResponseTooLarge ||
                                  response.error == kHttpBodyNotKept))
        return failTransfer(responseError(statusOnly(response), "应用包下载失败"));
      // Tested before the response's own error, so a refused chunk is reported with the
      // installer's reason, not as a broken download.
      if (!appendError.empty()) return failTransfer(appendError);
      if (response.error == kHttpResponseTooLarge) return failTransfer("应用包大小与在线目录不一致");
      if (!succeeded(response)) return failTransfer(responseError(response, "应用包下载失败"));
      // The last, partly filled chunk is appended only once the download has succeeded.
      if (!flush()) return failTransfer(appendError);
      // The cap on the fetch deals with a body that is too long; this comparison catches one that
      // is too short.
      if (received != app->artifactSize) return failTransfer("应用包大小与在线目录不一致");
      const AppInstallResult committed = installer_.commit(transferId, chunks, beforeCommit, stop_.get_token());
      if (!committed.ok) return fail(committed.error);
      if (activate) {
        std::string why;
        // The package is already committed at this point. A refusal ends the run, keeps this
        // package out of `installed`, and leaves the later ones unstarted.
        if (!activate(committed.metadata, &why)) return fail(why);
      }
      result.installed.push_back(committed.metadata);
    }
    result.ok = true;
    result.error.clear();
    return result;
  } catch (const std::exception& e) {
    // What was installed before stays installed, and is still reported.
    const std::string what = e.what();
    return fail(what.empty() ? "在线应用安装失败" : what);
  }
}

MarketInstallResult LocalMarket::installOffline(const std::filesystem::path& archive, const BeforeCommit& beforeCommit,
                                                const Activate& activate) {
  MarketInstallResult result;
  std::string error;
  // A bad package gets its error here before a request id is drawn; installLocalArchive then runs
  // the same inspection itself. No catalogue is read and no dependencies are resolved on this
  // path.
  const auto metadata = installer_.inspectLocalArchive(archive, &error);
  if (!metadata) {
    result.error = error;
    return result;
  }
  const AppInstallResult installed = installer_.installLocalArchive(archive, nextRequestId(), beforeCommit, stop_.get_token());
  if (!installed.ok) {
    result.error = installed.error;
    return result;
  }
  if (activate) {
    std::string why;
    if (!activate(installed.metadata, &why)) {
      result.error = why;
      return result;
    }
  }
  result.ok = true;
  result.installed.push_back(installed.metadata);
  return result;
}

}  // namespace qm
