#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "peers/http_peer.h"

namespace qm::test {

// The account site as the executor sees it: the authorize page (a redirect back to the
// caller's loopback callback), the code exchange with its S256 check, device enrolment behind
// a bearer token, password login, the registration challenge, the e-mail code and register.
// Tests change the public members before the calls, or replace a route on `http`.
class FakeAccountService {
 public:
  explicit FakeAccountService(PeerTls tls = PeerTls::None);

  std::string url(const std::string& path = "") const { return http.url(path); }

  // What the service accepts and hands out.
  std::string email = "ada@example.com";
  std::string password = "correct horse";
  std::string displayName = "Ada";
  std::string accessToken = "access-7f3a";
  std::string executorToken = "exec-token-0123456789";
  std::string powSalt = "salt-9c1e:";
  std::string powSignature = "sig-4d2b";
  std::int64_t powNumber = 7;
  std::int64_t powMaxNumber = 50;
  std::string verificationId = "ver-5512";
  std::int32_t resendAfterSeconds = 60;
  std::string emailCode = "246810";

  // What the executor sent, for the tests to look at.
  std::string lastChallenge() const;
  std::string lastRedirectUri() const;
  int codesExchanged() const;

  HttpPeer http;

 private:
  HttpReply authorize(const HttpRequestRecord& request);
  HttpReply token(const HttpRequestRecord& request);
  HttpReply enroll(const HttpRequestRecord& request);
  HttpReply login(const HttpRequestRecord& request);
  HttpReply challenge(const HttpRequestRecord& request);
  HttpReply emailCodeRequest(const HttpRequestRecord& request);
  HttpReply registerAccount(const HttpRequestRecord& request);

  mutable std::mutex mutex_;
  std::string issuedCode_;
  std::string challenge_;
  std::string redirectUri_;
  int exchanged_ = 0;
};

// Unpadded base64url of the SHA-256 digest, as the service computes it.
std::string base64UrlOfSha256(const std::string& text);

}  // namespace qm::test
