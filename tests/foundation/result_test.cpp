/*
 * Tests the error vocabulary: turning exceptions into text, mapping error codes to names and back,
 * and the Result type that holds either a value or an error.
 */
#include "foundation/result.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qm {
namespace {

// An exception with empty text, which makes describe() fall back to the given words, or to
// "unknown" when none are given.
class Blank : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

TEST(Describe, TheTextOrTheFallback) {
  EXPECT_EQ(describe(std::runtime_error("disk full")), "disk full");
  EXPECT_EQ(describe(Blank{}, "task failed"), "task failed");
  EXPECT_EQ(describe(Blank{}), "unknown");
  EXPECT_EQ(describe(std::make_exception_ptr(std::invalid_argument("bad")), "x"), "bad");
  EXPECT_EQ(describe(std::make_exception_ptr(42), "not a std::exception"), "not a std::exception");
  // A null pointer holds nothing to rethrow, so it has to be recognised before any rethrow.
  EXPECT_EQ(describe(std::exception_ptr(), "nothing"), "nothing");
}

TEST(ErrorCodes, EveryCodeHasItsWireTextAndBack) {
  for (const auto& [code, text] : EnumNames<ErrorCode>::table) {
    EXPECT_EQ(toString(code), std::string(text));
    EXPECT_EQ(enumFromName<ErrorCode>(text), code);
  }
  EXPECT_EQ(toString(ErrorCode::PERMISSION_DENIED), "PERMISSION_DENIED");
  // Lookup is case-sensitive and gives nullopt for an unknown name unless a fallback is passed.
  EXPECT_EQ(enumFromName<ErrorCode>("permission_denied"), std::nullopt);
  EXPECT_EQ(enumFromName<ErrorCode>("NOPE", ErrorCode::EXECUTION_FAILED), ErrorCode::EXECUTION_FAILED);
  EXPECT_EQ(enumName(static_cast<ErrorCode>(99)), "");
}

TEST(ResultType, HoldsAValueOrAnError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  Result<std::string> bad(ErrorCode::WORKSPACE_NOT_FOUND, "no such workspace");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::WORKSPACE_NOT_FOUND);
  EXPECT_EQ(bad.error().message, "no such workspace");
  Status done = Done{};
  EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace qm
