#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "model/model.h"
#include "support/temp_dir.h"

namespace qm::test {

// Captures every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::size_t countContaining(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A data directory and a private secret key file, a relay and a service over them. Every test
// ends by checking that the secret never reached the log.
class ModelServiceFixture : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "sk-test-5e3f9a1c77";

  void TearDown() override {
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }

  std::filesystem::path dataDir() const { return home.path() / "data"; }
  std::filesystem::path configFile() const { return dataDir() / "model-config.properties"; }

  TempDir home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", (home.path() / "cfg").c_str()};
  LogCapture log;
  SharedModelTransport transport;
  ModelService service{dataDir(), transport};
};

}  // namespace qm::test
