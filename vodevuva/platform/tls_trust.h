#pragma once
#include <string>

struct ssl_ctx_st;

// Server certificates are always checked against the system store. Tests that run their own
// TLS peers add the CA they made here; nothing in the program itself calls addTrustedCaFile.
namespace qm::pf {

void addTrustedCaFile(const std::string& pemPath);
bool hasExtraTrustedCas();

// Adds the extra CAs to a context whose system store is already set up. False when a file
// could not be loaded.
bool applyExtraTrustedCas(ssl_ctx_st* ctx);

// Gives the context the process's one trust store: the CA file and folder named here (either may
// be empty) plus the extra CAs. The store is built on first use and shared, so setting up a
// connection parses no certificate file and cannot hold up a stop. False when the store cannot
// be built; nothing is then cached and the next connection tries again.
bool applySharedTrustStore(ssl_ctx_st* ctx, const std::string& caFile, const std::string& caPath);

// Builds that store now if it is not built yet, so a connection's own time limit never pays for
// parsing the certificate files. False when it cannot be built.
bool prepareSharedTrustStore(const std::string& caFile, const std::string& caPath);

}  // namespace qm::pf
