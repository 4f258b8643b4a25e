#pragma once
#include <string>

namespace qm::pf {

// Whether a failure means the system or this process ran out of something (descriptors,
// processes, memory) rather than that the thing asked for is wrong or refused.
bool shortOf(int err);

// What ran out, said as such, with what to do; empty when `err` is no shortage. Every failure of
// an open, a pipe or a fork that reaches a person goes through here, so running out is never
// said as a refusal or a bare number.
std::string shortageText(int err);

}  // namespace qm::pf
