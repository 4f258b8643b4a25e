#pragma once
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/httpclient.h"

// The pieces of the account client that tests check one by one.
namespace qm::detail {

std::string normalizeBase(std::string url);
// Empty when the base may be used: https, or http to a loopback address.
std::string checkAccountBase(const std::string& base);
std::string extractError(const HttpResponse& response);
std::vector<std::uint8_t> sha256Raw(const std::string& text);
std::string base64Url(const std::vector<std::uint8_t>& bytes);
std::string randomToken(int bytes);
std::string urlDecode(const std::string& text);
std::map<std::string, std::string> parseQuery(const std::string& target);
// The whole result page of the sign-in callback.
std::string signInPage(bool success);
// Every byte the callback listener sends for one answer.
std::string loopbackResponse(int status, const std::string& body);

struct ProofOfWork {
  bool solved = false;
  bool cancelled = false;
  bool tooLarge = false;  // maxNumber beyond the bound, and no solution below it
  std::int64_t number = 0;
};
// The first n in 0..maxNumber whose SHA-256 of salt + n is the challenge (lower-case hex).
ProofOfWork solveChallenge(const std::string& challenge, const std::string& salt, std::int64_t maxNumber,
                           std::int64_t bound, std::stop_token cancel = {});

}  // namespace qm::detail
