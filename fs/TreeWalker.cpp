#include "fs/TreeWalker.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/Mutex.h"

namespace mf {
namespace filesystem {

namespace {

constexpr std::size_t kListingBytes = 32 * 1024;
constexpr unsigned kStopCheckEntries = 256;

// An open directory, kept while subdirectories wait to be opened relative to
// it; closed with the last of them.
class OpenDirectory {
 public:
  explicit OpenDirectory(int fd) : fd_(fd) {}
  ~OpenDirectory() { ::close(fd_); }
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

struct Pending {
  std::string path;
  std::shared_ptr<OpenDirectory> parent;  // null for the top
  std::uint32_t tag = 0;
};

// The directory types getdents64 reports without a stat.
mode_t modeOf(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return S_IFDIR;
    case DT_REG:
      return S_IFREG;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

class Walk {
 public:
  Walk(WalkVisitor& visitor, const WalkOptions& options) : visitor_(visitor), options_(options) {}

  bool run(const std::string& top) {
    {
      mf::MutexLock lock(mutex_);
      pending_.push_back(Pending{top, nullptr, options_.topTag});
    }
    helperWanted_ = options_.threads >= 2;
    work(0);
    if (helper_.joinable()) helper_.join();
    std::exception_ptr failure;
    {
      mf::MutexLock lock(mutex_);
      // A helper run by options_.runHelper says it is done under the lock:
      // once this wait is over it no longer touches the walk.
      changed_.wait(lock, [this]() REQUIRES(mutex_) { return !helperRunning_; });
      failure = failure_;
    }
    if (failure) std::rethrow_exception(failure);
    return !stopped_;
  }

 private:
  bool stopRequested() {
    if (stopped_.load()) return true;
    if (options_.stop && options_.stop()) {
      stopped_.store(true);
      changed_.notifyAll();
      return true;
    }
    return false;
  }

  // Takes the next directory; false when the walk is over.
  bool next(Pending* out) {
    mf::MutexLock lock(mutex_);
    changed_.wait(lock,
                  [this]() REQUIRES(mutex_) { return !pending_.empty() || busy_ == 0 || stopped_.load() || failure_; });
    if (pending_.empty() || stopped_.load() || failure_) return false;
    *out = std::move(pending_.back());
    pending_.pop_back();
    ++busy_;
    return true;
  }

  void done(std::vector<Pending>& found, int thread) {
    bool startHelper = false;
    {
      mf::MutexLock lock(mutex_);
      for (Pending& each : found) pending_.push_back(std::move(each));
      --busy_;
      // The second thread comes when there are two directories to list at
      // once: a folder of one directory costs no thread.
      startHelper = thread == 0 && helperWanted_ && pending_.size() >= 2;
    }
    found.clear();
    changed_.notifyAll();
    if (startHelper) {
      helperWanted_ = false;
      startHelperThread();
    }
  }

  void startHelperThread() {
    if (!options_.runHelper) {
      try {
        helper_ = std::thread(&Walk::work, this, 1);
      } catch (const std::system_error&) {
        // One thread does it all.
      }
      return;
    }
    {
      mf::MutexLock lock(mutex_);
      helperRunning_ = true;
    }
    bool started = false;
    try {
      started = options_.runHelper([this] {
        work(1);
        mf::MutexLock lock(mutex_);
        helperRunning_ = false;
        changed_.notifyAll();
      });
    } catch (...) {
      // As a refusal: one thread does it all.
    }
    if (!started) {
      mf::MutexLock lock(mutex_);
      helperRunning_ = false;
    }
  }

  void work(int thread) {
    std::vector<char> listing(kListingBytes);
    std::vector<Pending> found;
    std::string child;
    Pending current;
    try {
      while (next(&current)) {
        if (!stopRequested()) list(current, thread, listing, found, child);
        current = Pending();
        done(found, thread);
      }
    } catch (...) {
      {
        mf::MutexLock lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        --busy_;
      }
      changed_.notifyAll();
    }
  }

  void list(const Pending& dir, int thread, std::vector<char>& listing, std::vector<Pending>& found,
            std::string& child) {
    visitor_.asking(dir.path, thread);
    const int fd = dir.parent ? ::openat(dir.parent->fd(), baseName(dir.path), kOpenChild)
                              : ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    answered(thread);
    if (fd < 0) {
      visitor_.cannotOpen(dir.path, errno);
      return;
    }
    auto open = std::make_shared<OpenDirectory>(fd);
    if (!visitor_.enterDirectory(dir.path, dir.tag, thread)) return;
    unsigned sinceCheck = 0;
    for (;;) {
      visitor_.asking(dir.path, thread);
      const ssize_t got = ::getdents64(fd, listing.data(), listing.size());
      answered(thread);
      if (got == 0) {
        visitor_.listed(dir.path, thread);
        return;
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        // ENOENT: the directory was removed while it was listed, and has
        // nothing more to give. Anything else is the file system failing
        // (EIO, a share whose server went away).
        if (errno != ENOENT) visitor_.cannotList(dir.path, errno);
        return;
      }
      for (ssize_t offset = 0; offset < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(listing.data() + offset);
        offset += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (++sinceCheck == kStopCheckEntries) {
          sinceCheck = 0;
          if (stopRequested()) return;
        }
        // The directory's path as given, "/" and the name: paths are not
        // normalised, so a folder registered with a trailing "/" keeps it.
        child.assign(dir.path);
        if (!options_.noDoubleSlash || child.empty() || child.back() != '/') child.push_back('/');
        child.append(name);
        struct stat st {};
        if (options_.statEntries || entry->d_type == DT_UNKNOWN) {
          visitor_.asking(child, thread);
          const int statted = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW);
          answered(thread);
          if (statted != 0) {
            visitor_.cannotStat(child, errno);
            continue;
          }
        } else {
          st.st_mode = modeOf(entry->d_type);
        }
        std::uint32_t childTag = dir.tag;
        const WalkEntry walkEntry{child, name, st, dir.tag};
        if (child.size() >= PATH_MAX) {
          visitor_.tooLong(walkEntry);
          continue;
        }
        if (!visitor_.visitEntry(walkEntry, &childTag, thread) || !S_ISDIR(st.st_mode)) continue;
        found.push_back(Pending{child, open, childTag});
      }
    }
  }

  // The visitor's answered(), errno kept for the caller's test of the call.
  void answered(int thread) {
    const int error = errno;
    visitor_.answered(thread);
    errno = error;
  }

  static const char* baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  }

  static constexpr int kOpenChild = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

  WalkVisitor& visitor_;
  const WalkOptions& options_;
  std::atomic<bool> stopped_{false};
  mf::Mutex mutex_;
  mf::CondVar changed_;
  std::vector<Pending> pending_ GUARDED_BY(mutex_);
  int busy_ GUARDED_BY(mutex_) = 0;                // threads listing a directory
  bool helperRunning_ GUARDED_BY(mutex_) = false;  // the second thread's part, run by options_.runHelper
  std::exception_ptr failure_ GUARDED_BY(mutex_);  // what a visitor threw, rethrown by run
  // Thread 0 only: whether the second thread is still to come, and the thread.
  bool helperWanted_ = false;
  std::thread helper_;
};

}  // namespace

bool walkTree(const std::string& top, WalkVisitor& visitor, const WalkOptions& options) {
  Walk walk(visitor, options);
  return walk.run(top);
}

}  // namespace filesystem
}  // namespace mf
