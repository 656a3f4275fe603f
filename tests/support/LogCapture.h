// LogCapture: makes a capturing logger the process's default logger for the
// life of the object, so a test can check the exact lines a component logs.
// Thread-safe: worker threads may log while the test reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace testsupport {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Texts only, in order.
  std::vector<std::string> texts() const;
  bool contains(const std::string& text) const;
  bool contains(spdlog::level::level_enum level, const std::string& text) const;
  // Number of lines whose text equals `text` exactly.
  int count(const std::string& text) const;
  // Number of lines whose text contains `part`.
  int countContaining(const std::string& part) const;
  // Waits up to timeoutMs for a line containing `part`.
  bool waitFor(const std::string& part, int timeoutMs) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace testsupport
