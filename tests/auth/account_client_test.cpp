#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/auth_detail.h"
#include "foundation/sha256.h"
#include "peers/account_service.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::FakeAccountService;
using test::HttpReply;

TEST(AccountClient, ExtractErrorPrecedence) {
  struct Case {
    HttpResponse response;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{0, "", "request failed: 7"}, "request failed: 7"},
      {{500, R"({"message":"m","error":"e"})", "read failed: 56"}, "read failed: 56"},
      {{400, R"({"message":"m","error":"e"})", ""}, "m"},
      {{400, R"({"message":5,"error":"e"})", ""}, "e"},
      {{400, R"({"message":null,"error":["e"]})", ""}, "HTTP 400"},
      {{502, "<html>bad gateway</html>", ""}, "HTTP 502"},
      {{403, R"(["message"])", ""}, "HTTP 403"},
      {{302, "", ""}, "HTTP 302"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::extractError(c.response), c.want) << c.response.body;
}

TEST(AccountClient, BaseUrlMustBeHttpsUnlessLoopback) {
  EXPECT_EQ(detail::normalizeBase("https://a.example///"), "https://a.example");
  for (const char* ok : {"https://account.example", "http://127.0.0.1:9", "http://localhost:80", "http://[::1]:5"})
    EXPECT_EQ(detail::checkAccountBase(ok), "") << ok;
  for (const char* bad : {"http://account.example", "http://10.0.0.1", "ftp://x", "", "account.example"})
    EXPECT_NE(detail::checkAccountBase(bad), "") << bad;
  // Refused before any request or listener.
  const LoginResult r = loginWithPassword("http://account.example", "a@b", "pw", "node", "box", "LIGHT");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "账号服务地址必须使用 https（本机地址除外）");
}

TEST(AccountClient, PasswordSignInEnrolsTheDevice) {
  FakeAccountService svc;
  const LoginResult r = loginWithPassword(svc.url("///"), svc.email, svc.password, "node-1", "  box \t", "heavy");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.vodevuvaToken, svc.executorToken);
  EXPECT_EQ(r.email, svc.email);
  EXPECT_EQ(r.displayName, svc.displayName);
  EXPECT_EQ(r.gatewayUrl, svc.url("/gateway"));
  const auto requests = svc.http.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/auth/login");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].hasHeader("Authorization"));
  EXPECT_EQ(requests[1].path, "/gateway/api/vodevuva-enrollment");
  EXPECT_EQ(requests[1].body, R"({"clientType":"LINUX","deviceId":"node-1","deviceName":"box","mode":"HEAVY"})");
}

TEST(AccountClient, PasswordSignInFailures) {
  FakeAccountService svc;
  EXPECT_EQ(loginWithPassword(svc.url(), " \t", "pw", "n", "d", "").error, "邮箱和密码不能为空");
  EXPECT_EQ(loginWithPassword(svc.url(), "a@b", "", "n", "d", "").error, "邮箱和密码不能为空");
  EXPECT_TRUE(svc.http.requests().empty());
  EXPECT_EQ(loginWithPassword(svc.url(), svc.email, "wrong", "n", "d", "").error, "登录失败: 邮箱或密码错误");

  svc.http.on("POST", "/api/auth/login", HttpReply::json(200, R"({"accessToken":"access-7f3a"})"));
  LoginResult r = loginWithPassword(svc.url(), svc.email, svc.password, "n", " ", "");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.email, "");
  EXPECT_EQ(r.displayName, "");
  EXPECT_EQ(json::parse(svc.http.requests().back().body)["deviceName"], "Linux Vodevuva");
  EXPECT_EQ(json::parse(svc.http.requests().back().body)["mode"], "LIGHT");

  svc.http.on("POST", "/api/auth/login", HttpReply::json(200, R"({"accessToken":"x","account":{"email":5}})"));
  EXPECT_EQ(loginWithPassword(svc.url(), svc.email, svc.password, "n", "d", "").error, "账号服务返回了无法解析的响应");
  svc.http.on("POST", "/api/auth/login", HttpReply::json(200, R"({"account":{}})"));
  EXPECT_EQ(loginWithPassword(svc.url(), svc.email, svc.password, "n", "d", "").error, "账号服务未返回访问凭据");
}

TEST(AccountClient, EnrolmentReplies) {
  struct Case {
    HttpReply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {HttpReply::json(200, "{}"), "网关未返回 Vodevuva 凭据"},
      {HttpReply::json(200, R"({"token":""})"), "网关未返回 Vodevuva 凭据"},
      {HttpReply::json(200, "[]"), "网关返回了无法解析的注册响应"},
      {HttpReply::json(200, R"({"token":5})"), "网关返回了无法解析的注册响应"},
      {HttpReply::json(200, "not json"), "网关返回了无法解析的注册响应"},
      {HttpReply::json(401, R"({"error":"expired"})"), "设备注册失败: expired"},
      // A redirect is not followed: the token would go to another page.
      {HttpReply::redirect(302, "/elsewhere"), "设备注册失败: HTTP 302"},
  };
  for (const auto& c : cases) {
    FakeAccountService svc;
    svc.http.on("POST", "/gateway/api/vodevuva-enrollment", c.reply);
    const LoginResult r = loginWithPassword(svc.url(), svc.email, svc.password, "n", "d", "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.want) << c.reply.body;
    EXPECT_EQ(r.email, svc.email);  // left from the sign-in step
    EXPECT_EQ(svc.http.requests().size(), 2u);
  }
  // The bearer token is the one the sign-in got.
  FakeAccountService svc;
  svc.http.on("POST", "/api/auth/login", HttpReply::json(200, R"({"accessToken":"other"})"));
  EXPECT_EQ(loginWithPassword(svc.url(), svc.email, svc.password, "n", "d", "").error,
            "设备注册失败: invalid access token");
}

TEST(AccountClient, ProofOfWorkSearch) {
  const std::string salt = "s:";
  const std::string zero = sha256Hex(salt + "0");
  auto pow = detail::solveChallenge(zero, salt, 0, kMaxProofOfWork);
  EXPECT_TRUE(pow.solved);
  EXPECT_EQ(pow.number, 0);
  const std::string five = sha256Hex(salt + "5");
  EXPECT_FALSE(detail::solveChallenge(five, salt, 4, kMaxProofOfWork).solved);
  EXPECT_EQ(detail::solveChallenge(five, salt, 5, kMaxProofOfWork).number, 5);
  // Refused without a search: negative range, upper-case digits.
  EXPECT_FALSE(detail::solveChallenge(zero, salt, -1, kMaxProofOfWork).solved);
  std::string upper = zero;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(detail::solveChallenge(upper, salt, 10, kMaxProofOfWork).solved);
  // The top of the range ends at the bound instead of wrapping.
  const std::string never(64, 'a');
  pow = detail::solveChallenge(never, salt, std::numeric_limits<std::int64_t>::max(), 1000);
  EXPECT_FALSE(pow.solved);
  EXPECT_TRUE(pow.tooLarge);
  // Cancelled from another thread.
  std::stop_source stop;
  std::thread canceller([&] { stop.request_stop(); });
  pow = detail::solveChallenge(never, salt, std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::max(), stop.get_token());
  canceller.join();
  EXPECT_TRUE(pow.cancelled);
}

TEST(AccountClient, RegistrationCodeSolvesTheChallenge) {
  FakeAccountService svc;
  svc.powNumber = 0;
  svc.powMaxNumber = 0;
  EmailCodeResult r = requestRegistrationCode(svc.url(), " ada@example.com ");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.verificationId, svc.verificationId);
  EXPECT_EQ(r.resendAfterSeconds, 60);
  const auto sent = json::parse(svc.http.requests().back().body);
  EXPECT_EQ(sent["email"], " ada@example.com ");
  EXPECT_EQ(sent["challengeToken"],
            "pow1:" + sha256Hex(svc.powSalt + "0") + ":" + svc.powSalt + ":0:" + svc.powSignature);

  svc.powNumber = 9;
  svc.powMaxNumber = 8;
  EXPECT_EQ(requestRegistrationCode(svc.url(), "a@b").error, "无法解出人机校验挑战");
  svc.powMaxNumber = -3;
  EXPECT_EQ(requestRegistrationCode(svc.url(), "a@b").error, "无法解出人机校验挑战");
  svc.powMaxNumber = 9;
  AccountOptions tight;
  tight.maxProofOfWork = 5;
  EXPECT_EQ(requestRegistrationCode(svc.url(), "a@b", tight).error, "人机校验挑战超出允许的计算量");
  EXPECT_EQ(requestRegistrationCode(svc.url(), "  ").error, "邮箱不能为空");
}

TEST(AccountClient, RegistrationCodeReplies) {
  struct Case {
    std::string challenge;  // reply of the challenge request, or "" for the fake's
    std::string code;       // reply of the code request, or "" for the fake's
    std::string want;       // error, or "" for success
  };
  const std::string h7 = sha256Hex("S7");
  const std::vector<Case> cases = {
      {R"({"challenge":")" + h7 + R"(","salt":"S","signature":"g","maxNumber":"9"})", "", "人机校验响应无法解析"},
      {R"({"challenge":")" + h7 + R"(","salt":"S","signature":"","maxNumber":9})", "", "人机校验响应缺少字段"},
      {R"({"challenge":")" + h7 + R"(","salt":"S","signature":"g","maxNumber":7.9})", R"({"verificationId":"v"})", ""},
      {R"({"challenge":")" + h7 + R"(","salt":"S","signature":"g","maxNumber":6.9})", "", "无法解出人机校验挑战"},
      {"[]", "", "人机校验响应无法解析"},
      {"", R"({"verificationId":""})", "服务端未返回验证 ID"},
      {"", R"({"verificationId":"v","resendAfterSeconds":"60"})", "验证码响应无法解析"},
  };
  for (const auto& c : cases) {
    FakeAccountService svc;
    if (!c.challenge.empty()) svc.http.on("POST", "/api/auth/bot-challenge", HttpReply::json(200, c.challenge));
    if (!c.code.empty()) svc.http.on("POST", "/api/auth/email/code/request", HttpReply::json(200, c.code));
    const EmailCodeResult r = requestRegistrationCode(svc.url(), "a@b");
    EXPECT_EQ(r.error, c.want) << c.challenge << " / " << c.code;
    EXPECT_EQ(r.ok, c.want.empty());
    if (c.want.empty()) {
      EXPECT_EQ(r.resendAfterSeconds, 0);
    }
  }
  FakeAccountService svc;
  svc.http.on("POST", "/api/auth/bot-challenge", HttpReply::json(503, R"({"error":"captcha"})"));
  EXPECT_EQ(requestRegistrationCode(svc.url(), "a@b").error, "人机校验不可用（服务端可能改用了验证码）: captcha");
}

TEST(AccountClient, RegistrationCodeWithTheSiteUnreachableSaysSo) {
  std::string closedUrl;
  {
    FakeAccountService gone;
    closedUrl = gone.url();
  }
  const EmailCodeResult r = requestRegistrationCode(closedUrl, "a@b");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("无法连接账号服务: request failed: 7 (connection refused at 127.0.0.1:", 0), 0u) << r.error;
  EXPECT_EQ(r.error.find("人机校验"), std::string::npos) << r.error;
}

TEST(AccountClient, Register) {
  FakeAccountService svc;
  EXPECT_EQ(registerAccount(svc.url(), "", "", "", "", "").error, "邮箱、密码、验证码不能为空");
  EXPECT_EQ(registerAccount(svc.url(), "a@b", "pw", "", " ", "1").error, "邮箱、密码、验证码不能为空");
  EXPECT_TRUE(svc.http.requests().empty());
  RegisterResult r = registerAccount(svc.url(), "a@b", "pw", "  \t", svc.verificationId, svc.emailCode);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::parse(svc.http.requests().back().body)["displayName"], "");
  r = registerAccount(svc.url(), "a@b", "pw", "Ada", svc.verificationId, "000000");
  EXPECT_EQ(r.error, "注册失败: 验证码错误");
}

TEST(AccountClient, TextThatIsNotUtf8IsAnErrorNotAnException) {
  FakeAccountService svc;
  const LoginResult r = loginWithPassword(svc.url(), "a@b", std::string("p\xff"), "n", "d", "");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace qm
