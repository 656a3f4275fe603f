// kelvra_faultfs: a FUSE view of a backing directory for tests, that passes
// every call through or, as rules set over its control channel say, fails
// or hangs it (FaultProtocol.h has the commands).
//
//   kelvra_faultfs BACKING MOUNTPOINT (--control-fd N | --control SOCKET)
//                  [--verbose] [--debug] [--max-threads N]
//
// With --control-fd the daemon is steered over an already connected stream
// (the tests' FaultFs hands it one end of a socket pair) and stops when that
// stream closes; with --control it listens on a Unix socket at that path.
// "ready" (on the stream, or on standard output) says the file system is
// mounted and answering; "error <why>" that it is not, and the exit status
// is then 1 (2 for a usage error). SIGTERM, SIGINT and SIGHUP stop it: every
// hung call goes on, the mount is detached (lazily, so no caller still
// inside holds it), the threads end, and the exit status is 0. Needs root.
//
// The main thread sets everything up, waits for a reason to stop and takes
// everything down; the FUSE workers (RequestLoop) and the control threads
// (ControlServer) do the rest.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrnoText.h"
#include "tests/support/faultfs/ControlServer.h"
#include "tests/support/faultfs/DeviceIo.h"
#include "tests/support/faultfs/MountInfo.h"
#include "tests/support/faultfs/PassthroughFs.h"
#include "tests/support/faultfs/RequestLoop.h"

namespace {

struct Options {
  std::string backing;
  std::string mountPoint;
  int controlFd = -1;
  std::string controlPath;
  bool verbose = false;
  bool debug = false;
  std::size_t maxThreads = 256;
};

constexpr const char* kUsage =
    "usage: kelvra_faultfs BACKING MOUNTPOINT (--control-fd N | --control SOCKET) [--verbose] [--debug] "
    "[--max-threads N]\n";

template <typename Number>
bool parseNumber(std::string_view text, Number* out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--control-fd" && hasValue) {
      if (!parseNumber(argv[++i], &options.controlFd) || options.controlFd < 0) return std::nullopt;
    } else if (arg == "--control" && hasValue) {
      options.controlPath = argv[++i];
    } else if (arg == "--max-threads" && hasValue) {
      if (!parseNumber(argv[++i], &options.maxThreads) || options.maxThreads < 2) return std::nullopt;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--debug") {
      options.debug = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return std::nullopt;
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2 || (options.controlFd < 0) == options.controlPath.empty()) return std::nullopt;
  options.backing = positional[0];
  options.mountPoint = positional[1];
  return options;
}

// Where "ready" and "error" lines go: the owner's stream, or standard output.
class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  void say(const std::string& line) const {
    const std::string text = line + "\n";
    if (fd_ >= 0) {
      [[maybe_unused]] const ssize_t sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    } else {
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
    }
  }
  int fail(const std::string& why) const {
    std::fprintf(stderr, "kelvra_faultfs: %s\n", why.c_str());
    say("error " + why);
    return 1;
  }

 private:
  int fd_;
};

std::optional<std::string> realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// libfuse's argument vector: the program's name, and -d for --debug.
struct FuseArgs {
  FuseArgs(const char* program, bool debug) : text{program} {
    if (debug) text.emplace_back("-d");
    for (std::string& arg : text) pointers.push_back(arg.data());
    args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
  }
  ~FuseArgs() { fuse_opt_free_args(&args); }
  FuseArgs(const FuseArgs&) = delete;
  FuseArgs& operator=(const FuseArgs&) = delete;

  std::vector<std::string> text;
  std::vector<char*> pointers;
  fuse_args args{};
};

struct SessionDestroyer {
  void operator()(fuse_session* session) const { fuse_session_destroy(session); }
};
using Session = std::unique_ptr<fuse_session, SessionDestroyer>;

// Written once by whichever thread finds a reason to stop.
void trigger(int eventFd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(eventFd, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = parseOptions(argc, argv);
  if (!parsed) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Options& options = *parsed;
  const Reporter reporter(options.controlFd);
  if (options.controlFd >= 0) ::fcntl(options.controlFd, F_SETFD, FD_CLOEXEC);

  // The stop signals are read from a descriptor by the main thread; every
  // thread started later inherits the mask. A signal ignored by whoever
  // started the daemon would be ignored here too, and never reach it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ::signal(signal, SIG_DFL);
    sigaddset(&stopSignals, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const mf::UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  const mf::UniqueFd stopEvent(::eventfd(0, EFD_CLOEXEC));
  if (!signals.valid() || !stopEvent.valid()) return reporter.fail("cannot wait for signals: " + errnoText(errno));

  // Resolved before mounting: from then on the daemon never looks at its own
  // mount point's path (it would ask itself).
  const std::optional<std::string> backing = realPath(options.backing);
  const std::optional<std::string> mountPoint = realPath(options.mountPoint);
  if (!backing || !mountPoint)
    return reporter.fail("no such directory: " + (backing ? options.mountPoint : options.backing));
  mf::UniqueFd root(::open(backing->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat rootStat {};
  if (!root.valid() || ::fstat(root.get(), &rootStat) != 0) {
    return reporter.fail("cannot open " + *backing + ": " + errnoText(errno));
  }

  faultfs::InodeTable inodes(std::move(root), rootStat);
  faultfs::Gate gate(faultfs::threadIsDying);
  faultfs::Daemon daemon(inodes, gate, options.verbose);
  faultfs::ControlServer control(gate);
  std::string problem;
  if (!options.controlPath.empty() && !control.listen(options.controlPath, &problem)) return reporter.fail(problem);

  FuseArgs args(argv[0], options.debug);
  const Session session(fuse_session_new(&args.args, &faultfs::passthroughOps(), sizeof(fuse_lowlevel_ops), &daemon));
  if (session == nullptr) return reporter.fail("cannot make a FUSE session");

  // Mounted here rather than by libfuse: the options are exactly these, and
  // no helper program or mount table file is involved.
  // The session owns the device once it has taken it (fuse_session_destroy
  // closes it); until then it is closed here.
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return reporter.fail("cannot open /dev/fuse: " + errnoText(errno));
  const std::string mountOptions = "fd=" + std::to_string(device) +
                                   ",rootmode=40000,user_id=" + std::to_string(::geteuid()) +
                                   ",group_id=" + std::to_string(::getegid()) + ",allow_other";
  if (::mount(faultfs::kFsSource, mountPoint->c_str(), faultfs::kFsType, MS_NOSUID | MS_NODEV, mountOptions.c_str()) !=
      0) {
    const int error = errno;
    ::close(device);
    return reporter.fail("cannot mount at " + *mountPoint + ": " + errnoText(error) +
                         (error == EPERM ? " (mounting needs root)" : ""));
  }
  const std::optional<faultfs::MountEntry> mounted = faultfs::topMountAt(faultfs::readMountInfo(), *mountPoint);
  if (!mounted || mounted->fsType != faultfs::kFsType ||
      fuse_session_custom_io(session.get(), &faultfs::deviceIo(), device) != 0) {
    ::umount2(mountPoint->c_str(), MNT_DETACH);
    ::close(device);
    return reporter.fail("cannot take over the mount at " + *mountPoint);
  }

  const int stopFd = stopEvent.get();
  faultfs::RequestLoop loop(session.get(), options.maxThreads, [stopFd] { trigger(stopFd); });
  if (!loop.start(&problem)) {
    ::umount2(mountPoint->c_str(), MNT_DETACH);
    return reporter.fail(problem);
  }
  reporter.say("ready");
  if (options.controlFd >= 0) {
    control.serveOwner(mf::UniqueFd(options.controlFd), [stopFd] { trigger(stopFd); });
  }

  for (;;) {
    pollfd waits[2] = {{signals.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno == EINTR) continue;
    break;
  }

  gate.stop();
  if (faultfs::mountOnTop(*mountPoint, mounted->id)) ::umount2(mountPoint->c_str(), MNT_DETACH);
  loop.stop();
  control.stop();
  return 0;
}
