#include "core/cli.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(CommandLine, MaskToken) {
  EXPECT_EQ(maskToken(""), "(not configured)");
  EXPECT_EQ(maskToken("12345678"), "********");
  EXPECT_EQ(maskToken("123456789"), "1234...6789");
}

}  // namespace
}  // namespace qm
