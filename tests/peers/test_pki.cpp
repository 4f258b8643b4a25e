/*
 * Creates a throwaway certificate authority and two server certificates signed by it, for peers
 * that speak TLS. testPki() runs makePki() on first use and hands out the same result afterwards.
 * makePki() signs the CA with its own key, writes its PEM file, then calls makeLeaf() for each
 * server certificate. Every extension must be in place before sign(), because the signature covers
 * them.
 */
#include "peers/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "support/temp_dir.h"

namespace qm::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

// The context names issuer and subject because some values are computed: "hash" comes from the
// subject's public key and "keyid" from the issuer's key identifier. X509_add_ext stores a copy,
// so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate. A null issuer means a self-issued CA, which gets its extensions
// here; a leaf gets them in makeLeaf().
Cert newCert(const char* commonName, EVP_PKEY* key, X509* issuer, long serial) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "cert");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past, so a clock slightly behind still accepts it, and ends 7 * 24 *
  // 3600 = 604800 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Copies the name, so the subject must be filled in first. A leaf's issuer has to equal the CA's
  // subject for the chain to link up.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (!issuer) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needs the public key set above, and must exist on the CA before a leaf can ask for "keyid".
    addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied out before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so no passphrase is needed to load it.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// X509_sign returns the signature's size, or 0 on failure.
void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "sign"); }

void makeLeaf(X509* ca, EVP_PKEY* caKey, const char* cn, const char* san, long serial, std::string* certPem,
              std::string* keyPem) {
  Key key = newKey();
  Cert cert = newCert(cn, key.get(), ca, serial);
  addExt(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), ca, NID_key_usage, "critical,digitalSignature");
  addExt(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  addExt(cert.get(), ca, NID_subject_alt_name, san);
  addExt(cert.get(), ca, NID_authority_key_identifier, "keyid");
  sign(cert.get(), caKey);
  *certPem = pem(cert.get());
  *keyPem = pem(key.get());
}

TestPki makePki() {
  // Static, so the directory object outlives this call; caFile is used for the rest of the
  // process.
  static TempDir dir;
  TestPki pki;
  Key caKey = newKey();
  Cert ca = newCert("Vodevuva Test CA", caKey.get(), nullptr, 1);
  sign(ca.get(), caKey.get());
  pki.caPem = pem(ca.get());
  pki.caFile = (dir / "test-ca.pem").string();
  writeFile(pki.caFile, pki.caPem);
  // Also the program's fixed public hosts, which tests route to their loopback peers.
  makeLeaf(ca.get(), caKey.get(), "127.0.0.1",
           "DNS:localhost,IP:127.0.0.1,DNS:download.quenmark.com,DNS:gateway.quenmark.com", 2, &pki.leafCertPem,
           &pki.leafKeyPem);
  makeLeaf(ca.get(), caKey.get(), "wrong-host.example", "DNS:wrong-host.example", 3, &pki.wrongCertPem,
           &pki.wrongKeyPem);
  return pki;
}

}  // namespace

const TestPki& testPki() {
  // Initialization of a local static is thread-safe, so peers started in parallel share one CA. If
  // makePki() throws, the next call tries again.
  static const TestPki pki = makePki();
  return pki;
}

}  // namespace qm::test
