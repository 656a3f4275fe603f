// EventLog: one line per event of the peer kit (push messages, requests,
// reports), each stamped with the local time and flushed at once. It writes
// to standard output, to a file, or nowhere.
//
// Thread-safe: write() is called from the HTTP connection threads and the
// push host's thread; a mutex keeps lines whole.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace peers {

class EventLog {
 public:
  // Writes nowhere.
  EventLog() = default;
  // Writes to `stream`, which the caller keeps open for the log's lifetime.
  // A held log keeps its lines until release(), so that a stream shared
  // with other output shows that output first.
  explicit EventLog(FILE* stream, bool held = false) : stream_(stream), held_(held) {}
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Appends to `path` (created when missing); null with *error on failure.
  static std::unique_ptr<EventLog> toFile(const std::string& path, std::string* error);

  void write(const std::string& text);
  // Writes the lines kept while held, and every later line at once.
  void release();

 private:
  std::mutex mutex_;
  FILE* stream_ = nullptr;  // guarded by mutex_
  bool ownsStream_ = false;
  bool held_ = false;                 // guarded by mutex_
  std::vector<std::string> pending_;  // guarded by mutex_
};

}  // namespace peers
