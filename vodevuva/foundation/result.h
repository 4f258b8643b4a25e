#pragma once
#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "foundation/enum_names.h"

namespace qm {

// The error codes the program's peers see. Inside the program errors carry the enumeration;
// the text is written only into a reply.
enum class ErrorCode {
  INVALID_ARGUMENT,
  PERMISSION_DENIED,
  UNKNOWN_CAPABILITY,
  CAPABILITY_DISABLED,
  DEADLINE_EXCEEDED,
  TASK_CANCELLED,
  CANCELLED,
  WORKSPACE_REQUIRED,
  WORKSPACE_NOT_FOUND,
  WORKSPACE_MISMATCH,
  INVALID_TOOL_CALL,
  EXECUTION_FAILED,
  CANONICAL_SEMANTIC_INVALID,
};

template <>
struct EnumNames<ErrorCode> {
  static constexpr std::array<std::pair<ErrorCode, std::string_view>, 13> table{{
      {ErrorCode::INVALID_ARGUMENT, "INVALID_ARGUMENT"},
      {ErrorCode::PERMISSION_DENIED, "PERMISSION_DENIED"},
      {ErrorCode::UNKNOWN_CAPABILITY, "UNKNOWN_CAPABILITY"},
      {ErrorCode::CAPABILITY_DISABLED, "CAPABILITY_DISABLED"},
      {ErrorCode::DEADLINE_EXCEEDED, "DEADLINE_EXCEEDED"},
      {ErrorCode::TASK_CANCELLED, "TASK_CANCELLED"},
      {ErrorCode::CANCELLED, "CANCELLED"},
      {ErrorCode::WORKSPACE_REQUIRED, "WORKSPACE_REQUIRED"},
      {ErrorCode::WORKSPACE_NOT_FOUND, "WORKSPACE_NOT_FOUND"},
      {ErrorCode::WORKSPACE_MISMATCH, "WORKSPACE_MISMATCH"},
      {ErrorCode::INVALID_TOOL_CALL, "INVALID_TOOL_CALL"},
      {ErrorCode::EXECUTION_FAILED, "EXECUTION_FAILED"},
      {ErrorCode::CANONICAL_SEMANTIC_INVALID, "CANONICAL_SEMANTIC_INVALID"},
  }};
};

inline std::string toString(ErrorCode code) { return enumText(code); }

struct Error {
  ErrorCode code = ErrorCode::EXECUTION_FAILED;
  std::string message;
};

// A value or the error that stopped it.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit, like a return of the value
  Result(Error error) : state_(std::move(error)) {}  // NOLINT
  Result(ErrorCode code, std::string message) : state_(Error{code, std::move(message)}) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// For operations that give nothing back but may fail.
struct Done {};
using Status = Result<Done>;

// The exception's text, or `fallback` when it has none (or is no std::exception).
std::string describe(const std::exception& e, std::string_view fallback = "unknown");
std::string describe(const std::exception_ptr& e, std::string_view fallback = "unknown");

}  // namespace qm
