/*
 * Turns each event text into one stamped line and either writes it at once or queues it. Stamping,
 * queueing and output happen under one mutex, so lines come out in the order in which the calls
 * took it. release() empties the queue under that same lock, ahead of any later line.
 */
#include "tools/peers/EventLog.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/ErrnoText.h"

namespace peers {

EventLog::~EventLog() {
  if (ownsStream_ && stream_ != nullptr) std::fclose(stream_);
}

std::unique_ptr<EventLog> EventLog::toFile(const std::string& path, std::string* error) {
  // "a" appends; "e" closes the descriptor on exec.
  FILE* stream = std::fopen(path.c_str(), "ae");
  if (stream == nullptr) {
    *error = "cannot open " + path + ": " + errnoText(errno);
    return nullptr;
  }
  auto log = std::make_unique<EventLog>(stream);
  log->ownsStream_ = true;
  return log;
}

void EventLog::write(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_ == nullptr) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  const size_t length = std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  // 45678 microseconds give ".045", as in "14:03:07.045".
  std::snprintf(stamp + length, sizeof stamp - length, ".%03ld", static_cast<long>(now.tv_usec / 1000));
  // A message may hold line breaks or other control bytes: one event, one line.
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // turn into spaces.
    if (c == '\n') {
      line += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      line += ' ';
    } else {
      line += c;
    }
  }
  line = std::string(stamp) + " " + line + "\n";
  if (held_) {
    pending_.push_back(std::move(line));
    return;
  }
  std::fputs(line.c_str(), stream_);
  std::fflush(stream_);
}

void EventLog::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held_) return;
  held_ = false;
  if (stream_ == nullptr) return;
  for (const std::string& line : pending_) std::fputs(line.c_str(), stream_);
  pending_.clear();
  std::fflush(stream_);
}

}  // namespace peers
