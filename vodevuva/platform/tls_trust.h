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

}  // namespace qm::pf
