// The few DevTools error kinds callers branch on.
#pragma once
#include <stdexcept>
#include <string>

#include "src/core/cancel.hpp"

namespace korvana::browser::cdp {

// The browser answered a command with an error.
class ProtocolError : public std::runtime_error {
 public:
  ProtocolError(const std::string& method, const std::string& message)
      : std::runtime_error("Protocol error (" + method + "): " + message),
        method_(method),
        message_(message) {}
  const std::string& method() const { return method_; }
  const std::string& message() const { return message_; }

 private:
  std::string method_;
  std::string message_;
};

// The socket or the session went away; every pending call of it fails at
// once with this. The text always contains "Target closed".
class TargetClosedError : public std::runtime_error {
 public:
  explicit TargetClosedError(const std::string& detail)
      : std::runtime_error("Target closed: " + detail) {}
};

// A wait with a time limit ran out. The text always contains "Timeout".
// Derives from the system's deadline error so general handlers catch it.
class TimeoutError : public core::DeadlineExceeded {
 public:
  explicit TimeoutError(const std::string& what) : core::DeadlineExceeded(what) {}
};

}  // namespace korvana::browser::cdp
