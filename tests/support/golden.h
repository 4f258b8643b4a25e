#pragma once
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace qm::test {

// Compares a built value with the JSON held in tests/<relativePath>. On a mismatch the failure
// shows the JSON patch from the held value to the built one, and the built value is written to
// <relativePath>.actual in the build's working directory. With QM_UPDATE_GOLDEN=1 in the
// environment the held file is rewritten from the built value instead (review the diff).
::testing::AssertionResult matchesGolden(const nlohmann::json& actual, const std::string& relativePath);

}  // namespace qm::test
