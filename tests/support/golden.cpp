#include "support/golden.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qm::test {

namespace fs = std::filesystem;

::testing::AssertionResult matchesGolden(const nlohmann::json& actual, const std::string& relativePath) {
  const fs::path held = fs::path(QM_TESTS_SOURCE_DIR) / relativePath;
  const std::string text = actual.dump(2) + "\n";
  if (const char* update = std::getenv("QM_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(held, std::ios::binary | std::ios::trunc) << text;
    return ::testing::AssertionSuccess() << "rewrote " << held;
  }
  std::ifstream in(held, std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << "no golden file " << held << " (QM_UPDATE_GOLDEN=1 writes it)";
  std::stringstream buffer;
  buffer << in.rdbuf();
  const nlohmann::json expected = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (expected.is_discarded()) return ::testing::AssertionFailure() << held << " is not JSON";
  if (expected == actual) return ::testing::AssertionSuccess();

  const fs::path written = fs::path(relativePath).filename().string() + ".actual";
  std::ofstream(written, std::ios::binary | std::ios::trunc) << text;
  return ::testing::AssertionFailure() << "built value differs from " << held << "\npatch from held to built:\n"
                                       << nlohmann::json::diff(expected, actual).dump(2) << "\nbuilt value written to "
                                       << fs::absolute(written);
}

}  // namespace qm::test
