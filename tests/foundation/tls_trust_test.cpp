#include "platform/tls_trust.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "foundation/httpclient.h"
#include "peers/http_peer.h"
#include "support/temp_dir.h"

// Handshakes made at the same time from many threads share the process's one trust store; the
// sanitizer builds see whether anything writes into it while others read it.
namespace qm {
namespace {

using test::HttpPeer;
using test::HttpReply;
using test::PeerTls;

constexpr int kTrustThreads = 8;
constexpr int kTrustCallsEach = 6;

// Runs `call` kTrustThreads × kTrustCallsEach times, every thread let go at once; how many calls succeeded.
template <class Call>
int allAtOnce(Call call) {
  std::latch start(kTrustThreads);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kTrustThreads; ++t)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kTrustCallsEach; ++i)
        if (call()) ++good;
    });
  for (auto& th : threads) th.join();
  return good.load();
}

// One TLS handshake with the peer, verified as the program verifies: a context of its own that
// is given the shared store, the peer's address checked against its certificate.
bool verifiedHandshake(std::uint16_t port, const std::string& caFile, const std::string& caPath) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return false;
  bool ok = false;
  if (pf::applySharedTrustStore(ctx, caFile, caPath)) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      SSL* ssl = SSL_new(ctx);
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
      SSL_set_fd(ssl, fd);
      ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
      if (ok) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(ctx);
  return ok;
}

// The test CA in a folder under the name OpenSSL gives it (its subject hash), beside files a
// folder of CAs may also hold and that must be passed over.
void writeHashedCaFolder(const std::filesystem::path& dir) {
  const std::string& pem = test::testPki().caPem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(ca, nullptr);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  std::ofstream(dir / name) << pem;
  std::ofstream(dir / "00000000.0") << "not a certificate\n";
  std::ofstream(dir / "README") << "not a hash name\n";
}

TEST(SharedTrustStore, ManyHandshakesAtOnceWithACaFromAFolder) {
  ASSERT_FALSE(pf::hasExtraTrustedCas());
  HttpPeer peer(PeerTls::Valid);
  test::TempDir cas;
  writeHashedCaFolder(cas.path());
  EXPECT_EQ(allAtOnce([&] { return verifiedHandshake(peer.port(), "", cas.path().string()); }), kTrustThreads * kTrustCallsEach);

  // Verification stays as strict: without the CA in the folder the same peer is refused.
  test::TempDir empty;
  EXPECT_FALSE(verifiedHandshake(peer.port(), "", empty.path().string()));
  EXPECT_FALSE(verifiedHandshake(peer.port(), "", (cas.path() / "missing").string()));
}

TEST(SharedTrustStore, ManyRequestsAtOnceWithAnExtraCa) {
  pf::addTrustedCaFile(test::testPki().caFile);
  HttpPeer peer(PeerTls::Valid);
  peer.on("GET", "/n", HttpReply::text(200, "ok"));
  const HttpClient client(60000);
  EXPECT_EQ(allAtOnce([&] { return client.get(peer.url("/n")).body == "ok"; }), kTrustThreads * kTrustCallsEach);
}

}  // namespace
}  // namespace qm
