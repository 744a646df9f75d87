// Captures every log line written while it is alive.
#pragma once
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "src/core/log.hpp"

namespace korvana::testing {

// Installs a log sink that writes into a string stream, and resets it to null on destruction, so
// the scope of the object bounds the capture.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    core::set_log_sink_for_tests(sink_);
  }
  ~LogCapture() { core::set_log_sink_for_tests(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    // Flushing first pushes out what the sink still holds before the stream is copied.
    sink_->flush();
    return out_.str();
  }
  bool has(const std::string& needle) { return text().find(needle) != std::string::npos; }
  int count(const std::string& needle) {
    std::string all = text();
    int n = 0;
    // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1))
      ++n;
    return n;
  }

 private:
  // Must stay declared before the sink, which is built on a reference to it.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace korvana::testing
