// Errors as plain values: a message and, optionally, the error it wraps.
//
// A layer that adds context wraps the error below it, so the message reads
// "context: cause" and the cause stays reachable. The empty Error means success.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace agent {

class Error {
 public:
  Error() = default;  // success

  static Error New(std::string message) { return Error(std::move(message), nullptr); }
  // "context: <cause's message>", keeping cause attached.
  static Error Wrap(std::string_view context, Error cause) {
    std::string message(context);
    message += ": ";
    message += cause.message();
    return Error(std::move(message), std::make_shared<const Error>(std::move(cause)));
  }

  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  Error(std::string message, std::shared_ptr<const Error> cause)
      : failed_(true), message_(std::move(message)), cause_(std::move(cause)) {}

  bool failed_ = false;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace agent

namespace agent {

// A value or the error that prevented it.
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace agent
