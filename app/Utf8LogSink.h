// Utf8LogSink: a log sink that hands every line to an inner sink with
// ill-formed UTF-8 replaced by U+FFFD, so file names and request targets of
// any bytes give readable, valid log lines. Thread-safe when the inner sink is.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <spdlog/sinks/sink.h>

#include "app/Utf8.h"

class Utf8LogSink final : public spdlog::sinks::sink {
 public:
  explicit Utf8LogSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (utf8::isValid(payload)) {
      inner_->log(msg);
      return;
    }
    const std::string clean = utf8::sanitize(payload);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(clean.data(), clean.size());
    inner_->log(copy);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
};
