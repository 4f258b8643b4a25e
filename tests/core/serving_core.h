#pragma once
#include <filesystem>
#include <string>

#include "peers/fake_gateway.h"
#include "program_child.h"
#include "support/temp_dir.h"

namespace qm {

// A serving core on `data`, with a gateway of its own; `home` holds its socket and output.
class ServingCore {
 public:
  ServingCore(const test::TempDir& home, const std::filesystem::path& data, const std::string& out)
      : program_(home, {"--data-dir", data.string(), "--gateway", gateway_.url(), "--token", "test-token"}, out) {}
  test::FakeGateway& gateway() { return gateway_; }
  Program& program() { return program_; }
  bool registered() { return gateway_.waitForFrame("register").has_value(); }
  void execute(const std::string& id, const std::string& capability, const nlohmann::json& args) {
    gateway_.send({{"type", "execute"}, {"requestId", id}, {"capabilityId", capability}, {"args", args}});
  }

 private:
  test::FakeGateway gateway_;
  Program program_;
};

}  // namespace qm
