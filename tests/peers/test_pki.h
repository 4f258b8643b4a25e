#pragma once
#include <string>

namespace qm::test {

// How a peer speaks: plain, TLS with a certificate for 127.0.0.1 and localhost, or TLS with a
// certificate for another host name (signed by the same CA).
enum class PeerTls { None, Valid, WrongHost };

// A CA and two server certificates made once per test process with the OpenSSL API.
struct TestPki {
  std::string caFile;  // PEM file of the CA, for the client's extra-trust hook
  std::string caPem;
  std::string leafCertPem, leafKeyPem;    // 127.0.0.1, localhost
  std::string wrongCertPem, wrongKeyPem;  // wrong-host.example
};

const TestPki& testPki();

}  // namespace qm::test
