#include "platform/tls_trust.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <vector>

namespace qm::pf {
namespace {

std::mutex trustMutex;
std::vector<std::string> extraCaFiles;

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

}  // namespace qm::pf
