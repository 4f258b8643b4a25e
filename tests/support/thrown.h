#pragma once
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

namespace qm::test {

// Runs fn and returns the exception text; fails the test when nothing (or another kind) is thrown.
template <typename Exception>
std::string thrownText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception kind: " << e.what();
    return {};
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

}  // namespace qm::test
