#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/auth_detail.h"
#include "auth/account_frame.h"
#include "foundation/json_parse.h"
#include "foundation/sha256.h"
#include "foundation/text.h"

namespace qm {

using nlohmann::json;

namespace detail {

std::string normalizeBase(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string checkAccountBase(const std::string& base) {
  UrlParts parts;
  if (!splitHttpUrl(base, 4095, &parts) || parts.host.empty()) return "账号服务地址无效";
  if (parts.secure) return {};
  const std::string host = lowerAscii(parts.host);
  // Tokens and passwords travel in clear only on this machine.
  if (host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0) return {};
  return "账号服务地址必须使用 https（本机地址除外）";
}

std::string extractError(const HttpResponse& response) {
  if (!response.error.empty()) return response.error;
  const json body = parseAccountReply(response.body);
  if (body.is_object()) {
    for (const char* key : {"message", "error"}) {
      auto it = body.find(key);
      if (it != body.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return "HTTP " + std::to_string(response.status);
}

std::vector<std::uint8_t> sha256Raw(const std::string& text) {
  const std::string hex = sha256Hex(text);
  std::vector<std::uint8_t> out;
  out.reserve(32);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

ProofOfWork solveChallenge(const std::string& challenge, const std::string& salt, std::int64_t maxNumber,
                           std::int64_t bound, std::stop_token cancel) {
  ProofOfWork pow;
  // Only 64 lower-case hex digits can equal a digest as written here: anything else would be
  // searched in vain.
  const bool wellFormed = challenge.size() == 64 && std::all_of(challenge.begin(), challenge.end(), [](char c) {
                            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                          });
  if (!wellFormed || maxNumber < 0 || bound <= 0) return pow;
  const std::int64_t last = std::min(maxNumber, bound - 1);
  Sha256 prefix;
  prefix.update(salt);
  char digits[24];
  for (std::int64_t n = 0;; ++n) {
    if ((n & 1023) == 0 && cancel.stop_requested()) {
      pow.cancelled = true;
      return pow;
    }
    Sha256 hasher = prefix;
    const int len = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
    hasher.update(digits, static_cast<std::size_t>(len));
    if (hasher.finishHex() == challenge) {
      pow.solved = true;
      pow.number = n;
      return pow;
    }
    if (n == last) break;  // compared before the increment, so the top of the range cannot wrap
  }
  pow.tooLarge = maxNumber > last;
  return pow;
}

}  // namespace detail

namespace {


std::string modeText(const std::string& mode) { return lowerAscii(mode) == "heavy" ? "HEAVY" : "LIGHT"; }

std::string deviceNameText(const std::string& name) {
  std::string trimmed = trimCopy(name);
  return trimmed.empty() ? "Linux Vodevuva" : trimmed;
}

// A number member read as a signed 64-bit value, a fraction cut toward zero; false when it is
// present and not a number.
bool readInt64(const json& obj, const char* key, std::int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    *out = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    *out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    constexpr double kTop = 9223372036854775807.0;
    *out = d >= kTop ? std::numeric_limits<std::int64_t>::max()
           : d <= -kTop ? std::numeric_limits<std::int64_t>::min()
                        : static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

// Runs one public call; a request body that cannot be written (text that is not UTF-8) ends it
// with a message instead of an exception.
template <class Result, class Body>
Result guarded(Body body) {
  try {
    return body();
  } catch (const std::exception&) {
    Result r;
    r.error = "账号请求无法发送：内容不是有效的 UTF-8";
    return r;
  }
}

}  // namespace

namespace detail {

void enrollDevice(const AccountFrame& frame, const std::string& accessToken, const std::string& deviceId,
                  const std::string& deviceName, const std::string& mode, LoginResult& result) {
  const std::string gatewayBase = frame.base() + "/gateway";
  const json body = {{"deviceId", deviceId}, {"deviceName", deviceName}, {"clientType", "LINUX"}, {"mode", mode}};
  const HttpResponse r = frame.post(gatewayBase + "/api/vodevuva-enrollment", body, accessToken);
  if (AccountFrame::failed(r)) {
    result.error = "设备注册失败: " + extractError(r);
    return;
  }
  const json reply = parseAccountReply(r.body);
  std::string token;
  if (!reply.is_object() || !readString(reply, "token", &token)) {
    result.error = "网关返回了无法解析的注册响应";
    return;
  }
  if (token.empty()) {
    result.error = "网关未返回 Vodevuva 凭据";
    return;
  }
  result.ok = true;
  result.vodevuvaToken = std::move(token);
  result.gatewayUrl = gatewayBase;
}

}  // namespace detail

LoginResult loginWithPassword(const std::string& baseUrl, const std::string& email, const std::string& password,
                              const std::string& deviceId, const std::string& deviceName, const std::string& mode,
                              const AccountOptions& options) {
  return guarded<LoginResult>([&] {
    LoginResult result;
    if (trimCopy(email).empty() || password.empty()) {
      result.error = "邮箱和密码不能为空";
      return result;
    }
    const detail::AccountFrame frame(baseUrl, options);
    if (!frame.usable(&result.error)) return result;
    const HttpResponse r = frame.post(frame.base() + "/api/auth/login",
                                      {{"email", email}, {"password", password}, {"audience", "quenmark-control-plane"}});
    if (detail::AccountFrame::failed(r)) {
      result.error = "登录失败: " + detail::extractError(r);
      return result;
    }
    const json reply = detail::parseAccountReply(r.body);
    std::string accessToken;
    bool readable = reply.is_object() && detail::readString(reply, "accessToken", &accessToken);
    if (readable) {
      auto account = reply.find("account");
      if (account != reply.end() && account->is_object())
        readable = detail::readString(*account, "email", &result.email) &&
                   detail::readString(*account, "displayName", &result.displayName);
    }
    if (!readable) {
      result.error = "账号服务返回了无法解析的响应";
      return result;
    }
    if (accessToken.empty()) {
      result.error = "账号服务未返回访问凭据";
      return result;
    }
    detail::enrollDevice(frame, accessToken, deviceId, deviceNameText(deviceName), modeText(mode), result);
    return result;
  });
}

EmailCodeResult requestRegistrationCode(const std::string& baseUrl, const std::string& email,
                                        const AccountOptions& options) {
  return guarded<EmailCodeResult>([&] {
    EmailCodeResult result;
    if (trimCopy(email).empty()) {
      result.error = "邮箱不能为空";
      return result;
    }
    const detail::AccountFrame frame(baseUrl, options);
    if (!frame.usable(&result.error)) return result;
    HttpResponse r = frame.post(frame.base() + "/api/auth/bot-challenge", {{"action", "register_code"}});
    // Only a site that answered can have changed its check; not reaching it is said as such.
    if (!r.error.empty()) {
      result.error = "无法连接账号服务: " + r.error;
      return result;
    }
    if (detail::AccountFrame::failed(r)) {
      result.error = "人机校验不可用（服务端可能改用了验证码）: " + detail::extractError(r);
      return result;
    }
    json reply = detail::parseAccountReply(r.body);
    std::string challenge, salt, signature;
    std::int64_t maxNumber = 0;
    if (!reply.is_object() || !detail::readString(reply, "challenge", &challenge) ||
        !detail::readString(reply, "salt", &salt) || !detail::readString(reply, "signature", &signature) ||
        !readInt64(reply, "maxNumber", &maxNumber)) {
      result.error = "人机校验响应无法解析";
      return result;
    }
    if (challenge.empty() || salt.empty() || signature.empty()) {
      result.error = "人机校验响应缺少字段";
      return result;
    }
    const detail::ProofOfWork pow =
        detail::solveChallenge(challenge, salt, maxNumber, options.maxProofOfWork, options.cancel);
    if (pow.cancelled) {
      result.error = "人机校验已取消";
      return result;
    }
    if (!pow.solved) {
      result.error = pow.tooLarge ? "人机校验挑战超出允许的计算量" : "无法解出人机校验挑战";
      return result;
    }
    const std::string token =
        "pow1:" + challenge + ":" + salt + ":" + std::to_string(pow.number) + ":" + signature;
    r = frame.post(frame.base() + "/api/auth/email/code/request", {{"email", email}, {"challengeToken", token}});
    if (detail::AccountFrame::failed(r)) {
      result.error = "验证码发送失败: " + detail::extractError(r);
      return result;
    }
    reply = detail::parseAccountReply(r.body);
    std::int64_t resend = 0;
    if (!reply.is_object() || !detail::readString(reply, "verificationId", &result.verificationId) ||
        !readInt64(reply, "resendAfterSeconds", &resend)) {
      result.error = "验证码响应无法解析";
      return result;
    }
    if (result.verificationId.empty()) {
      result.error = "服务端未返回验证 ID";
      return result;
    }
    result.resendAfterSeconds = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(resend, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    result.ok = true;
    return result;
  });
}

RegisterResult registerAccount(const std::string& baseUrl, const std::string& email, const std::string& password,
                               const std::string& displayName, const std::string& verificationId,
                               const std::string& verificationCode, const AccountOptions& options) {
  return guarded<RegisterResult>([&] {
    RegisterResult result;
    if (trimCopy(email).empty() || password.empty() || trimCopy(verificationCode).empty() ||
        trimCopy(verificationId).empty()) {
      result.error = "邮箱、密码、验证码不能为空";
      return result;
    }
    const detail::AccountFrame frame(baseUrl, options);
    if (!frame.usable(&result.error)) return result;
    const HttpResponse r = frame.post(frame.base() + "/api/auth/register", {{"email", email},
                                                                            {"password", password},
                                                                            {"displayName", trimCopy(displayName)},
                                                                            {"verificationId", verificationId},
                                                                            {"verificationCode", verificationCode}});
    if (detail::AccountFrame::failed(r)) {
      result.error = "注册失败: " + detail::extractError(r);
      return result;
    }
    result.ok = true;
    return result;
  });
}

std::string normalizeGatewayUrl(std::string url) { return detail::normalizeBase(std::move(url)); }

namespace detail {

std::string prepareMode(const std::string& mode) { return modeText(mode); }
std::string prepareDeviceName(const std::string& name) { return deviceNameText(name); }

}  // namespace detail

}  // namespace qm
