#include "platform/tls_trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

namespace qm::pf {
namespace {

std::mutex trustMutex;
std::vector<std::string> extraCaFiles;

// Built again only when the extra CAs change, which only tests do. Nothing writes into a store
// once it is built: every handshake of the process reads it at the same time.
std::mutex storeMutex;
X509_STORE* sharedStore = nullptr;
std::size_t sharedStoreExtras = 0;
std::string sharedStoreFile, sharedStorePath;

// The names OpenSSL's folder lookup would open: the subject hash in hex, a dot, a number.
bool isHashName(std::string_view name) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return name.size() > 9 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, hex) &&
         std::all_of(name.begin() + 9, name.end(), digit);
}

// Loads every certificate of the folder now. OpenSSL's own folder lookup would load them later,
// during handshakes, into a store that other handshakes read at the same time. A file that does
// not load is passed over, and a folder that cannot be read adds nothing, as with that lookup.
void loadFolder(X509_STORE* store, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    if (!isHashName(e->d_name)) continue;
    const std::string file = dir + "/" + e->d_name;
    if (X509_STORE_load_file(store, file.c_str()) != 1) ERR_clear_error();
  }
  ::closedir(d);
}

X509_STORE* buildStore(const std::string& caFile, const std::string& caPath, const std::vector<std::string>& extras) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  // The flags libcurl puts on the store it would have built for the connection.
  bool ok = X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  if (ok && !caFile.empty()) ok = X509_STORE_load_file(store, caFile.c_str()) == 1;
  if (ok && !caPath.empty()) loadFolder(store, caPath);
  for (const auto& f : extras)
    if (ok) ok = X509_STORE_load_file(store, f.c_str()) == 1;
  if (!ok) {
    X509_STORE_free(store);
    return nullptr;
  }
  // What OpenSSL would otherwise do at the first lookup or use, writing into the shared store
  // during handshakes: sort its list, and have each certificate cache its extensions.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  sk_X509_OBJECT_sort(objects);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
  return store;
}

}  // namespace

void addTrustedCaFile(const std::string& pemPath) {
  std::lock_guard lock(trustMutex);
  for (const auto& f : extraCaFiles)
    if (f == pemPath) return;
  extraCaFiles.push_back(pemPath);
}

bool hasExtraTrustedCas() {
  std::lock_guard lock(trustMutex);
  return !extraCaFiles.empty();
}

bool applyExtraTrustedCas(ssl_ctx_st* ctx) {
  std::vector<std::string> files;
  {
    std::lock_guard lock(trustMutex);
    files = extraCaFiles;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!store) return false;
  bool ok = true;
  for (const auto& f : files)
    if (X509_STORE_load_file(store, f.c_str()) != 1) ok = false;
  return ok;
}

namespace {

// The store for these CAs, built now when there is none yet or the extra CAs changed. Called
// with storeMutex held.
X509_STORE* currentStore(const std::string& caFile, const std::string& caPath) {
  std::vector<std::string> extras;
  {
    std::lock_guard lock(trustMutex);
    extras = extraCaFiles;
  }
  if (!sharedStore || sharedStoreExtras != extras.size() || sharedStoreFile != caFile || sharedStorePath != caPath) {
    X509_STORE* fresh = buildStore(caFile, caPath, extras);
    if (!fresh) return nullptr;
    X509_STORE_free(sharedStore);
    sharedStore = fresh;
    sharedStoreExtras = extras.size();
    sharedStoreFile = caFile;
    sharedStorePath = caPath;
  }
  return sharedStore;
}

}  // namespace

bool prepareSharedTrustStore(const std::string& caFile, const std::string& caPath) {
  std::lock_guard lock(storeMutex);
  if (currentStore(caFile, caPath)) return true;
  ERR_clear_error();  // the handshake tries again and reports it
  return false;
}

bool applySharedTrustStore(ssl_ctx_st* ctx, const std::string& caFile, const std::string& caPath) {
  std::lock_guard lock(storeMutex);
  X509_STORE* store = currentStore(caFile, caPath);
  if (!store) return false;
  // The context holds its own reference, so a store replaced later lives on for it.
  SSL_CTX_set1_cert_store(ctx, store);
  return true;
}

}  // namespace qm::pf
