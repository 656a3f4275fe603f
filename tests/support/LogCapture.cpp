/*
 * Replaces spdlog's default logger with a capturing one while the object lives, and answers
 * questions about the captured lines. Messages reach the sink through that logger, and the queries
 * work on a copy from lines(), so logging threads are not held up during a search. Nested captures
 * must end in reverse order, because each puts back the logger it found.
 */
#include "tests/support/LogCapture.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace testsupport {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink already holds mutex_ when it calls this, so locking here again would deadlock. The
  // payload only views the logger's buffer, hence the copy into a string.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("KelvraBackupProvider", sink_);
  // Debug and trace messages are dropped before they reach the sink.
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (const LogLine& line : lines()) out.push_back(line.text);
  return out;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& text) const {
  for (const LogLine& line : lines()) {
    if (line.level == level && line.text == text) return true;
  }
  return false;
}

int LogCapture::count(const std::string& text) const {
  int n = 0;
  for (const LogLine& line : lines()) n += line.text == text ? 1 : 0;
  return n;
}

int LogCapture::countContaining(const std::string& part) const {
  int n = 0;
  for (const LogLine& line : lines()) n += line.text.find(part) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::waitFor(const std::string& part, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Checked before the clock, so a line already captured is found even with a time-out of 0.
    if (countContaining(part) > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void LogCapture::clear() { sink_->reset(); }

}  // namespace testsupport
