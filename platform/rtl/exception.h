#pragma once
// Base exception classes of the runtime layer.
//
// `Exception` is the general exception class: a message that can be read and replaced.
// `EConvertError` reports a failed conversion or a format string that does not fit its
// arguments.

#include <exception>
#include <string>
#include <utility>

namespace qv {

class Exception : public std::exception {
 public:
  Exception() = default;
  explicit Exception(std::string message) : message_(std::move(message)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace qv
