#include "base/LogFileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <tuple>
#include <utility>

#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "base/ErrnoText.h"
#include "base/LogText.h"
#include "base/LogTextSink.h"

namespace {

std::string quoted(const std::string& path) { return "\"" + cleanLogText(path) + "\""; }

// Creates every missing directory of dir, parents first. False with *error
// naming the first directory that could not be made.
bool createDirectories(const std::string& dir, std::string* error) {
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string prefix = dir.substr(0, end);
    struct stat info {};
    if (!prefix.empty() && prefix.back() != '/') {
      if (::stat(prefix.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
          *error = "cannot create directory " + quoted(prefix) + ": a file that is not a directory has that name";
          return false;
        }
      } else if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot create directory " + quoted(prefix) + ": " + errnoText(errno);
        return false;
      }
    }
    if (end == std::string::npos) return true;
  }
}

mf::UniqueFd openForAppend(const std::string& path, bool truncate) {
  // The mode the logging library's files get: 0666 less the umask.
  return mf::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666));
}

std::uint64_t sizeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

std::string lostNotice(std::uint64_t count, int error) {
  return std::to_string(count) + (count == 1 ? " log message" : " log messages") +
         " could not be written: " + errnoText(error);
}

}  // namespace

LogFileSink::Io LogFileSink::systemIo() {
  Io io;
  io.write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
  io.truncate = [](int fd, off_t length) { return ::ftruncate(fd, length); };
  io.report = [](const std::string& line) {
    const std::string text = line + "\n";
    // Nothing to do when standard error is gone as well.
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  };
  return io;
}

std::shared_ptr<LogFileSink> LogFileSink::open(const std::string& path, std::size_t maxSize, std::size_t maxFiles,
                                               std::string* error, Io io) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !createDirectories(path.substr(0, slash), error)) return nullptr;
  mf::UniqueFd fd = openForAppend(path, false);
  if (!fd.valid()) {
    *error = "cannot open the log file " + quoted(path) + " for writing: " + errnoText(errno);
    return nullptr;
  }
  const std::uint64_t size = sizeOf(fd.get());
  return std::shared_ptr<LogFileSink>(new LogFileSink(path, maxSize, maxFiles, std::move(io), std::move(fd), size));
}

LogFileSink::LogFileSink(std::string path, std::size_t maxSize, std::size_t maxFiles, Io io, mf::UniqueFd fd,
                         std::uint64_t size)
    : path_(std::move(path)), maxSize_(maxSize), maxFiles_(maxFiles) {
  mf::MutexLock lock(mutex_);
  io_ = std::move(io);
  formatter_ = std::make_unique<spdlog::pattern_formatter>();
  fd_ = std::move(fd);
  fileSize_ = size;
  pending_.reserve(kBufferLimit);
}

LogFileSink::~LogFileSink() {
  mf::MutexLock lock(mutex_);
  writePendingLocked();
}

void LogFileSink::log(const spdlog::details::log_msg& msg) {
  mf::MutexLock lock(mutex_);
  // The first line that can be written after a loss tells of it, with the
  // time of the message it comes before.
  if (lost_ > 0 && !noticePending_) {
    const std::string notice = lostNotice(lost_, lostBecause_);
    const spdlog::details::log_msg line(msg.time, spdlog::source_loc{}, msg.logger_name, spdlog::level::warn,
                                        spdlog::string_view_t(notice.data(), notice.size()));
    // Set first: a buffer that fills with the notice writes it at once.
    noticePending_ = true;
    appendLocked(line, false, lost_);
  }
  appendLocked(msg, true, 0);
}

void LogFileSink::flush() {
  mf::MutexLock lock(mutex_);
  writePendingLocked();
}

void LogFileSink::set_pattern(const std::string& pattern) {
  mf::MutexLock lock(mutex_);
  formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
}

void LogFileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  mf::MutexLock lock(mutex_);
  formatter_ = std::move(formatter);
}

void LogFileSink::appendLocked(const spdlog::details::log_msg& msg, bool message, std::uint64_t tellsOfLost) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // Rotated as the library does it: when this line would take the file past
  // its size, and only when the file really holds something (a full disk
  // that wrote nothing must not rotate the old files away).
  if (fileSize_ + pending_.size() + formatted.size() > maxSize_) {
    writePendingLocked();
    if (fd_.valid()) fileSize_ = sizeOf(fd_.get());
    if (fileSize_ > 0 && fileSize_ + formatted.size() > maxSize_) rotateLocked(msg);
  }
  pending_.append(formatted.data(), formatted.size());
  lines_.push_back({pending_.size(), message, tellsOfLost});
  if (pending_.size() >= kBufferLimit) writePendingLocked();
}

void LogFileSink::writePendingLocked() {
  if (pending_.empty()) return;
  int error = 0;
  if (!fd_.valid() && !reopenLocked(false, &error)) {
    loseLocked(0, error);
    return;
  }
  if (torn_) {
    if (writeAllLocked("\n", 1, &error) != 1) {
      loseLocked(0, error);
      return;
    }
    ++fileSize_;
    torn_ = false;
  }
  const std::size_t written = writeAllLocked(pending_.data(), pending_.size(), &error);
  fileSize_ += written;
  for (const Line& line : lines_) {
    if (line.end > written) break;
    lost_ -= line.tellsOfLost;
  }
  if (written < pending_.size()) {
    loseLocked(written, error);
    return;
  }
  if (lost_ == 0) reported_ = false;
  clearPendingLocked();
}

void LogFileSink::loseLocked(std::size_t written, int error) {
  std::size_t whole = 0;  // lines written whole
  while (whole < lines_.size() && lines_[whole].end <= written) ++whole;
  for (std::size_t i = whole; i < lines_.size(); ++i) {
    if (lines_[i].message) ++lost_;
  }
  // The file is cut back to its last whole message: half a line must not
  // stay, nor a notice (or warning) that no message follows, or a disk that
  // is still full would get a notice after every few lines it can take.
  std::size_t kept = whole;
  while (kept > 0 && !lines_[kept - 1].message) --kept;
  const std::size_t keptEnd = kept > 0 ? lines_[kept - 1].end : 0;
  if (written > keptEnd && fd_.valid()) {
    const std::uint64_t cut = written - keptEnd;
    if (io_.truncate(fd_.get(), static_cast<off_t>(fileSize_ - cut)) == 0) {
      fileSize_ -= cut;
      for (std::size_t i = kept; i < whole; ++i) lost_ += lines_[i].tellsOfLost;
    } else if (whole == 0 || written > lines_[whole - 1].end) {
      torn_ = true;  // the next write starts on a fresh line
    }
  }
  lostBecause_ = error;
  if (!reported_ && lost_ > 0) {
    reported_ = true;
    io_.report("Log write failed: " + quoted(path_) + ": " + errnoText(error) +
               "; lines are counted and dropped until it can be written again");
  }
  clearPendingLocked();
}

void LogFileSink::clearPendingLocked() {
  pending_.clear();
  lines_.clear();
  noticePending_ = false;
}

void LogFileSink::rotateLocked(const spdlog::details::log_msg& msg) {
  fd_.reset();
  for (std::size_t index = maxFiles_; index > 0; --index) {
    const std::string source = fileName(index - 1);
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) continue;
    const std::string target = fileName(index);
    ::remove(target.c_str());
    if (::rename(source.c_str(), target.c_str()) != 0) {
      const int renameError = errno;
      // As the library does: the active file starts again rather than grow
      // past its limit.
      int error = 0;
      reopenLocked(true, &error);
      const std::string warning = "cannot rotate the log: renaming " + quoted(source) + " to " + quoted(target) +
                                  " failed: " + errnoText(renameError) + "; the log file starts again";
      const spdlog::details::log_msg line(msg.time, spdlog::source_loc{}, msg.logger_name, spdlog::level::warn,
                                          spdlog::string_view_t(warning.data(), warning.size()));
      spdlog::memory_buf_t formatted;
      formatter_->format(line, formatted);
      pending_.append(formatted.data(), formatted.size());
      lines_.push_back({pending_.size(), false, 0});
      return;
    }
  }
  int error = 0;
  reopenLocked(true, &error);
}

bool LogFileSink::reopenLocked(bool truncate, int* error) {
  // As at start, a directory taken away meanwhile is made again.
  const std::size_t slash = path_.rfind('/');
  std::string ignored;
  if (slash != std::string::npos && slash > 0) createDirectories(path_.substr(0, slash), &ignored);
  fd_ = openForAppend(path_, truncate);
  if (!fd_.valid()) {
    *error = errno;
    fileSize_ = 0;
    return false;
  }
  fileSize_ = sizeOf(fd_.get());
  return true;
}

std::size_t LogFileSink::writeAllLocked(const char* data, std::size_t size, int* error) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = io_.write(fd_.get(), data + done, size - done);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      *error = count < 0 ? errno : EIO;
      break;
    }
  }
  return done;
}

std::string LogFileSink::fileName(std::size_t index) const {
  if (index == 0) return path_;
  std::string base;
  std::string extension;
  std::tie(base, extension) = spdlog::details::file_helper::split_by_extension(path_);
  return base + "." + std::to_string(index) + extension;
}

std::string activeLogFile() {
  // The raw pointer, as the free logging functions use it: the registry's
  // lock is held while the flusher writes, and a status must not wait for a
  // slow disk. The default logger is set only at start.
  spdlog::logger* const logger = spdlog::default_logger_raw();
  if (logger == nullptr) return std::string();
  for (const spdlog::sink_ptr& sink : logger->sinks()) {
    spdlog::sinks::sink* inner = sink.get();
    if (const auto* text = dynamic_cast<const LogTextSink*>(inner)) inner = text->inner().get();
    if (const auto* file = dynamic_cast<const LogFileSink*>(inner)) return file->path();
  }
  return std::string();
}
