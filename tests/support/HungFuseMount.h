// HungFuseMount: a FUSE file system that never answers, which is what a
// network share looks like when its server goes away: every call that
// reaches it (a stat, an open, a directory listing) waits. Mounted for one
// test, as root only (mounted() and why() tell); release() ends the
// connection, so every waiting call fails at once, and unmounts lazily. The
// test must release it before it touches the mount point itself, and before
// its directory is removed (the destructor releases it too).
//
// Two ways not to answer:
//  - Mode::Unread (the default): nobody reads the connection, so the kernel
//    never finishes setting it up and each call waits in its queue. Such a
//    wait ends at a fatal signal: a process whose thread waits here can
//    still be killed, or end by _Exit.
//  - Mode::ReadUnanswered: a daemon thread answers the kernel's INIT, then
//    reads every request and answers none. A request read by the daemon is
//    waited for even after SIGKILL (the kernel only queues an INTERRUPT,
//    which the daemon ignores too), so the thread that made it, and with it
//    its process and every descriptor the process holds, stays until
//    release(). requestsFrom() says which process's threads it holds.
//
// The members are called from the test's thread; the daemon thread only
// records what it read, under mutex_.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ErrnoText.h"
#include "base/Mutex.h"

namespace testsupport {

class HungFuseMount {
 public:
  enum class Mode { Unread, ReadUnanswered };

  explicit HungFuseMount(std::string at, Mode mode = Mode::Unread) : at_(std::move(at)) {
    // Close-on-exec: a program the test starts must not keep the connection.
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    const std::string options =
        "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("kelvra-hung", at_.c_str(), "fuse.kelvra-hung", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
      return;
    }
    mounted_ = true;
    if (mode == Mode::ReadUnanswered && !startDaemon()) release();
  }
  ~HungFuseMount() { release(); }
  HungFuseMount(const HungFuseMount&) = delete;
  HungFuseMount& operator=(const HungFuseMount&) = delete;

  bool mounted() const { return mounted_; }
  std::string why() const { return errnoText(error_); }

  // Requests the daemon has read and holds (Mode::ReadUnanswered) that a
  // thread of process `pid` made.
  int requestsFrom(pid_t pid) const {
    mf::MutexLock lock(mutex_);
    int count = 0;
    for (const pid_t thread : readFrom_) {
      if (::access(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread)).c_str(), F_OK) == 0) ++count;
    }
    return count;
  }

  void release() {
    if (daemon_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
      daemon_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    // The last descriptor of the connection: closing it aborts the
    // connection, and every request, read or not, fails at once.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  // The kernel refuses reads into less than this.
  static constexpr std::size_t kReadBuffer = 64 * 1024;

  // Answers INIT here, so that the mount is usable (and every request gets
  // read) once the constructor returns; then reads on a thread of its own.
  bool startDaemon() {
    std::vector<char> buffer(kReadBuffer);
    // The kernel queued INIT while mounting; waited for a while all the same.
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) {
      error_ = ETIMEDOUT;
      return false;
    }
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    fuse_in_header in{};
    if (got < static_cast<ssize_t>(sizeof in + sizeof(fuse_init_in))) {
      error_ = got < 0 ? errno : EPROTO;
      return false;
    }
    std::memcpy(&in, buffer.data(), sizeof in);
    fuse_init_in init{};
    std::memcpy(&init, buffer.data() + sizeof in, sizeof init);
    if (in.opcode != FUSE_INIT || init.major != FUSE_KERNEL_VERSION) {
      error_ = EPROTO;
      return false;
    }
    struct {
      fuse_out_header header;
      fuse_init_out init;
    } reply{};
    reply.header.len = sizeof reply;
    reply.header.unique = in.unique;
    reply.init.major = FUSE_KERNEL_VERSION;
    reply.init.minor = init.minor < FUSE_KERNEL_MINOR_VERSION ? init.minor : FUSE_KERNEL_MINOR_VERSION;
    reply.init.max_readahead = init.max_readahead;
    reply.init.max_background = 16;
    reply.init.congestion_threshold = 12;
    reply.init.max_write = 4096;
    reply.init.time_gran = 1;
    if (::write(fd_, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) {
      error_ = errno;
      return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
      error_ = errno;
      return false;
    }
    daemon_ = std::thread([this] { readForever(); });
    return true;
  }

  void readForever() {
    std::vector<char> buffer(kReadBuffer);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;  // the connection was aborted
      }
      fuse_in_header in{};
      if (got < static_cast<ssize_t>(sizeof in)) continue;
      std::memcpy(&in, buffer.data(), sizeof in);
      // An INTERRUPT or FORGET stands for no call of its own.
      if (in.opcode == FUSE_INTERRUPT || in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET) continue;
      mf::MutexLock lock(mutex_);
      readFrom_.push_back(static_cast<pid_t>(in.pid));
    }
  }

  std::string at_;
  int fd_ = -1;
  bool mounted_ = false;
  int error_ = 0;
  int wakeFd_ = -1;
  std::thread daemon_;
  mutable mf::Mutex mutex_;
  std::vector<pid_t> readFrom_ GUARDED_BY(mutex_);  // the thread of each request read
};

}  // namespace testsupport
