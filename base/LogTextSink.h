// LogTextSink: a log sink that hands every message to an inner sink as
// cleanLogText makes it (control bytes escaped, ill-formed UTF-8 replaced,
// length bounded), so text from outside can neither forge log lines nor
// flood the log. Thread-safe when the inner sink is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/sinks/sink.h>

#include "base/LogText.h"

class LogTextSink final : public spdlog::sinks::sink {
 public:
  explicit LogTextSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (isCleanLogText(payload)) {
      inner_->log(msg);
      return;
    }
    const std::string clean = cleanLogText(payload);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(clean.data(), clean.size());
    inner_->log(copy);
  }
  void flush() override { inner_->flush(); }
  const std::shared_ptr<spdlog::sinks::sink>& inner() const { return inner_; }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
};
