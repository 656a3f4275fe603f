// LogFileSink: the agent's log file, rotated by size the way the logging
// library's rotating sink does it (backup.provider.log, then .1.log the
// newest up to .<maxFiles>.log the oldest; appended to at start), but written
// so that a write that fails never leaves the file with half a line glued to
// the next one.
//
// Formatted lines collect in a small buffer and go to the file with write(2)
// when it fills and at every flush. A write that fails part way (a full disk)
// cuts the file back to its last whole message; when even that fails, the
// next write starts on a fresh line. Lines that could not be written are counted,
// never kept: memory stays bounded however long the disk stays full, and
// nothing is tried again but the next buffer. The first line written after
// such a loss says how many lines were lost and why; standard error gets one
// line when the losing starts.
//
// Thread-safe: every thread that logs calls log(), the logging library's
// flusher calls flush(); both take mutex_, which guards all state. No other
// lock is taken under it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include "base/Mutex.h"
#include "base/UniqueFd.h"

class LogFileSink final : public spdlog::sinks::sink {
 public:
  // The calls that reach the file and the person at the terminal, so tests
  // can make a write fail part way. write and truncate keep the contracts of
  // write(2) and ftruncate(2).
  struct Io {
    std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
    std::function<int(int fd, off_t length)> truncate;
    // One line (without its line end) for standard error.
    std::function<void(const std::string& line)> report;
  };
  static Io systemIo();

  // Lines buffered before they are written, in bytes.
  static constexpr std::size_t kBufferLimit = 8192;

  // Creates the missing directories of path (mode 0755) and opens the file
  // for appending. Null when that fails, with *error naming the directory or
  // file that failed and the system's reason.
  static std::shared_ptr<LogFileSink> open(const std::string& path, std::size_t maxSize, std::size_t maxFiles,
                                           std::string* error, Io io = systemIo());

  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;
  // Writes what is still buffered.
  ~LogFileSink() override;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  const std::string& path() const { return path_; }

 private:
  // A line in the buffer: where it ends, whether it is one of the logger's
  // messages (counted when lost) and, for a notice of lost lines, how many it
  // tells of.
  struct Line {
    std::size_t end;
    bool message;
    std::uint64_t tellsOfLost;
  };

  LogFileSink(std::string path, std::size_t maxSize, std::size_t maxFiles, Io io, mf::UniqueFd fd, std::uint64_t size);

  void appendLocked(const spdlog::details::log_msg& msg, bool message, std::uint64_t tellsOfLost) REQUIRES(mutex_);
  void writePendingLocked() REQUIRES(mutex_);
  // Counts the messages from byte `written` of the buffer on as lost and
  // cuts the file back to its last whole message (or marks it torn).
  void loseLocked(std::size_t written, int error) REQUIRES(mutex_);
  void clearPendingLocked() REQUIRES(mutex_);
  void rotateLocked(const spdlog::details::log_msg& msg) REQUIRES(mutex_);
  bool reopenLocked(bool truncate, int* error) REQUIRES(mutex_);
  std::size_t writeAllLocked(const char* data, std::size_t size, int* error) REQUIRES(mutex_);
  // The active file for 0, else the rotated file of that index.
  std::string fileName(std::size_t index) const;

  const std::string path_;
  const std::size_t maxSize_;
  const std::size_t maxFiles_;

  mf::Mutex mutex_;
  Io io_ GUARDED_BY(mutex_);
  std::unique_ptr<spdlog::formatter> formatter_ GUARDED_BY(mutex_);
  mf::UniqueFd fd_ GUARDED_BY(mutex_);  // invalid after a reopen that failed
  std::uint64_t fileSize_ GUARDED_BY(mutex_) = 0;
  std::string pending_ GUARDED_BY(mutex_);
  std::vector<Line> lines_ GUARDED_BY(mutex_);
  std::uint64_t lost_ GUARDED_BY(mutex_) = 0;  // messages lost and not yet told of in the file
  int lostBecause_ GUARDED_BY(mutex_) = 0;     // errno of the last loss
  bool noticePending_ GUARDED_BY(mutex_) = false;
  bool torn_ GUARDED_BY(mutex_) = false;      // the file ends inside a line
  bool reported_ GUARDED_BY(mutex_) = false;  // standard error was told of the current losses
};

// The log file the process's default logger writes to (through a
// LogTextSink); empty when its lines go elsewhere, such as standard error.
// Callable from any thread once the default logger is set up; takes no lock.
std::string activeLogFile();
