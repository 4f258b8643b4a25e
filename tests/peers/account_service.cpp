/*
 * Plays the server side of a browser sign-in and an e-mail registration by comparing requests with
 * the object's public members. The sign-in keeps state: authorize stores a code, its PKCE
 * challenge and the redirect URI, and token checks all three before it uses the code up, so
 * authorize has to come first. That state is shared with the accessors and sits under mutex_. The
 * other handlers store nothing between calls; challenge and emailCodeRequest agree because both
 * compute from the same pow members.
 */
#include "peers/account_service.h"

#include <openssl/sha.h>

#include <map>

#include <nlohmann/json.hpp>

#include "foundation/sha256.h"

namespace qm::test {

namespace {

using nlohmann::json;

HttpReply jsonReply(int status, const json& body) { return HttpReply::json(status, body.dump()); }

HttpReply refuse(int status, const std::string& message) { return jsonReply(status, {{"message", message}}); }

// With exceptions turned off, a body that is not JSON becomes a discarded value, which str() reads
// as having no fields.
json bodyOf(const HttpRequestRecord& request) {
  return json::parse(request.body, nullptr, false);
}

std::string pctDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> queryOf(const std::string& target) {
  std::map<std::string, std::string> q;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return q;
  std::string rest = target.substr(mark + 1);
  std::size_t start = 0;
  // For the last piece end is rest.size(), so start lands one past it and the loop stops. A
  // trailing '&' adds only an empty piece, which is skipped for want of '='.
  while (start <= rest.size()) {
    auto end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    const std::string piece = rest.substr(start, end - start);
    const auto eq = piece.find('=');
    // Splitting comes before decoding, so an encoded %26 or %3D in a value is not taken for a
    // separator. A repeated name keeps its last value and counts once in the map's size.
    if (eq != std::string::npos) q[pctDecode(piece.substr(0, eq))] = pctDecode(piece.substr(eq + 1));
    start = end + 1;
  }
  return q;
}

// A missing key, a value that is not a string and a body that is not an object all give "". The
// contains() test must come first, because [] on a const json requires the key to exist.
std::string str(const json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
}

}  // namespace

std::string base64UrlOfSha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : digest) {
    // Old bits are left to shift out at the top; only the low count bits matter, 12 at most. Three
    // bytes make four characters with nothing left over.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      out += alphabet[(bits >> (count - 6)) & 63];
      count -= 6;
    }
  }
  // The digest has 256 bits: 42 characters take 252, and the last 4 are shifted left by 2 to fill
  // a 43rd. That is the challenge length authorize insists on.
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  return out;
}

FakeAccountService::FakeAccountService(PeerTls tls) : http(tls) {
  http.on("GET", "/native/authorize", [this](const HttpRequestRecord& r) { return authorize(r); });
  http.on("POST", "/api/native/token", [this](const HttpRequestRecord& r) { return token(r); });
  http.on("POST", "/gateway/api/vodevuva-enrollment", [this](const HttpRequestRecord& r) { return enroll(r); });
  http.on("POST", "/api/auth/login", [this](const HttpRequestRecord& r) { return login(r); });
  http.on("POST", "/api/auth/bot-challenge", [this](const HttpRequestRecord& r) { return challenge(r); });
  http.on("POST", "/api/auth/email/code/request", [this](const HttpRequestRecord& r) { return emailCodeRequest(r); });
  http.on("POST", "/api/auth/register", [this](const HttpRequestRecord& r) { return registerAccount(r); });
}

std::string FakeAccountService::lastChallenge() const {
  std::lock_guard lock(mutex_);
  return challenge_;
}

std::string FakeAccountService::lastRedirectUri() const {
  std::lock_guard lock(mutex_);
  return redirectUri_;
}

int FakeAccountService::codesExchanged() const {
  std::lock_guard lock(mutex_);
  return exchanged_;
}

// The user is taken as signed in already: the page sends the browser straight back.
HttpReply FakeAccountService::authorize(const HttpRequestRecord& request) {
  // Not const, because [] inserts a missing name. The size is therefore tested before the lookups;
  // two of the six parameters are checked by that count alone.
  auto q = queryOf(request.target);
  // The six parameters of the sign-in page, no others.
  if (q.size() != 6 || q["client_id"] != "quenmark-windows-executor" || q["code_challenge"].size() != 43 ||
      q["state"].empty() || q["redirect_uri"].rfind("http://127.0.0.1:", 0) != 0)
    return HttpReply::text(400, "bad authorize request");
  std::lock_guard lock(mutex_);
  // With nothing exchanged yet and state "abcdef" this gives "code-1-abcd". A new authorize
  // replaces an unused code along with its challenge and redirect URI, so the three belong to one
  // round.
  issuedCode_ = "code-" + std::to_string(exchanged_ + 1) + "-" + q["state"].substr(0, 4);
  challenge_ = q["code_challenge"];
  redirectUri_ = q["redirect_uri"];
  return HttpReply::redirect(302, redirectUri_ + "?code=" + issuedCode_ + "&state=" + q["state"]);
}

HttpReply FakeAccountService::token(const HttpRequestRecord& request) {
  const json body = bodyOf(request);
  std::lock_guard lock(mutex_);
  // The empty test matters: after a code is used, a request without "code" would otherwise equal
  // the cleared string.
  if (issuedCode_.empty() || str(body, "code") != issuedCode_) return jsonReply(400, {{"error", "invalid_grant"}});
  if (str(body, "clientId") != "quenmark-windows-executor" || str(body, "redirectUri") != redirectUri_)
    return jsonReply(400, {{"error", "invalid_client"}});
  if (base64UrlOfSha256(str(body, "codeVerifier")) != challenge_)
    return jsonReply(400, {{"error", "code verifier does not match"}});
  // The refusals above return before this line, so a wrong verifier leaves the code usable for
  // another try.
  issuedCode_.clear();  // one use
  ++exchanged_;
  return jsonReply(200, {{"accessToken", accessToken}, {"email", email}, {"displayName", displayName}});
}

HttpReply FakeAccountService::enroll(const HttpRequestRecord& request) {
  if (request.header("Authorization") != "Bearer " + accessToken) return refuse(401, "invalid access token");
  const json body = bodyOf(request);
  if (str(body, "deviceId").empty() || str(body, "clientType").empty()) return refuse(400, "missing device");
  return jsonReply(200, {{"token", executorToken}});
}

HttpReply FakeAccountService::login(const HttpRequestRecord& request) {
  const json body = bodyOf(request);
  if (str(body, "audience") != "quenmark-control-plane") return refuse(400, "bad audience");
  if (str(body, "email") != email || str(body, "password") != password) return refuse(401, "邮箱或密码错误");
  return jsonReply(200, {{"accessToken", accessToken}, {"account", {{"email", email}, {"displayName", displayName}}}});
}

HttpReply FakeAccountService::challenge(const HttpRequestRecord& request) {
  if (str(bodyOf(request), "action") != "register_code") return refuse(400, "bad action");
  // The hash covers the salt directly followed by the number in decimal, "salt-9c1e:7" with the
  // defaults. Changing either member changes the puzzle and the answer expected later.
  return jsonReply(200, {{"challenge", sha256Hex(powSalt + std::to_string(powNumber))},
                         {"salt", powSalt},
                         {"signature", powSignature},
                         {"maxNumber", powMaxNumber}});
}

HttpReply FakeAccountService::emailCodeRequest(const HttpRequestRecord& request) {
  const json body = bodyOf(request);
  // The answer repeats the solved number and the values handed out, joined by colons. The default
  // salt ends in a colon itself, so the text holds "salt-9c1e::7".
  const std::string expected = "pow1:" + sha256Hex(powSalt + std::to_string(powNumber)) + ":" + powSalt + ":" +
                               std::to_string(powNumber) + ":" + powSignature;
  if (str(body, "challengeToken") != expected) return jsonReply(400, {{"error", "challenge failed"}});
  if (str(body, "email").empty()) return refuse(400, "missing email");
  return jsonReply(200, {{"verificationId", verificationId}, {"resendAfterSeconds", resendAfterSeconds}});
}

HttpReply FakeAccountService::registerAccount(const HttpRequestRecord& request) {
  const json body = bodyOf(request);
  // Both values are compared with the members, so registering works without an earlier code
  // request.
  if (str(body, "verificationId") != verificationId || str(body, "verificationCode") != emailCode)
    return refuse(400, "验证码错误");
  if (str(body, "email").empty() || str(body, "password").empty()) return refuse(400, "missing fields");
  // json::object() is sent as {}, where a default json would be sent as null.
  return jsonReply(200, json::object());
}

}  // namespace qm::test
