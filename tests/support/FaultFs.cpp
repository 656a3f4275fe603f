/*
 * Starts the fault daemon as a child process, checks that its mount is really there, and steers it
 * over a socket pair with one text line per command and one per answer. The constructor goes step
 * by step and stops at the first failure, leaving the reason in why_ and mounted_ false. The rule
 * calls format a command and pass it to ask(), which holds mutex_ for the whole exchange so that
 * threads cannot mix up answers. When an exchange breaks, the stream is closed and later commands
 * fail at once.
 */
#include "tests/support/FaultFs.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/ErrnoText.h"
#include "tests/support/Wait.h"
#include "tests/support/faultfs/FaultProtocol.h"
#include "tests/support/faultfs/MountInfo.h"

extern char** environ;

namespace testsupport {

namespace {

constexpr long kFuseMagic = 0x65735546;
// The daemon's end of the socket pair, in the daemon.
constexpr int kControlFdInChild = 3;

// Gives nullopt for an operation name the protocol lacks or a path it cannot make canonical, such
// as "/a/..", so the callers fail without sending anything. A path "a/b" becomes "/a/b".
std::optional<faultfs::Command> ruleCommand(faultfs::Verb verb, const std::string& op, const FaultFs::Target& at) {
  const std::optional<faultfs::Op> named = faultfs::opFromName(op);
  const std::optional<std::string> path = faultfs::canonicalPath(at.path);
  if (!named || !path) return std::nullopt;
  faultfs::Command command;
  command.verb = verb;
  command.op = *named;
  command.scope.path = *path;
  command.scope.tree = at.tree;
  return command;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

FaultFs::Target FaultFs::tree(std::string path) {
  Target target(std::move(path));
  target.tree = true;
  return target;
}

FaultFs::FaultFs(std::string backingDir, std::string mountPoint) : backing_(std::move(backingDir)) {
  const char* program = std::getenv("KELVRA_FAULTFS_BINARY");
  if (program == nullptr || program[0] == '\0') {
    why_ = "kelvra_faultfs was not built (it needs libfuse3, Debian's libfuse3-dev)";
    return;
  }
  // The checks up to the socket pair return with pid_ still -1, which tells the destructor there
  // is nothing to stop.
  if (::geteuid() != 0) {
    why_ = "mounting a FUSE file system needs root";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "no /dev/fuse: " + errnoText(errno);
    return;
  }
  char resolved[PATH_MAX];
  // The mount table lists resolved paths, so the one given has to be resolved before it can be
  // looked up there.
  if (::realpath(mountPoint.c_str(), resolved) == nullptr) {
    why_ = "no mount point " + mountPoint + ": " + errnoText(errno);
    return;
  }
  mountPoint_ = resolved;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    why_ = "socketpair: " + errnoText(errno);
    return;
  }
  mf::UniqueFd ours(pair[0]);
  mf::UniqueFd theirs(pair[1]);
  std::vector<std::string> argvText = {program, backing_, mountPoint_, "--control-fd",
                                       std::to_string(kControlFdInChild)};
  // These pointers lead into the strings of argvText, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy (also where the numbers are equal).
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), kControlFdInChild);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The actions run in the order they were added, so the daemon's end has been copied to 3 before
  // the descriptors from 4 up are closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, kControlFdInChild + 1);
  const int spawned = ::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy closed, recv sees the end of the stream as soon as the daemon dies, instead of
  // waiting out the timeout.
  theirs.reset();
  if (spawned != 0) {
    pid_ = -1;
    why_ = std::string("cannot start ") + program + ": " + errnoText(spawned);
    return;
  }
  {
    mf::MutexLock lock(mutex_);
    control_ = std::move(ours);
  }

  // The empty line sends nothing: the daemon speaks first, with "ready" or with an "error " line
  // whose text after those 6 characters becomes why_.
  const std::string first = ask("", kAnswerMs);
  if (first != "ready") {
    why_ = first.rfind("error ", 0) == 0 ? first.substr(6) : "kelvra_faultfs did not say it was ready";
    return;
  }
  const std::optional<faultfs::MountEntry> top = faultfs::topMountAt(faultfs::readMountInfo(), mountPoint_);
  if (!top || top->fsType != faultfs::kFsType) {
    why_ = "kelvra_faultfs said ready, but the mount table has no mount of it at " + mountPoint_;
    return;
  }
  mountId_ = top->id;
  // A call that crosses into the mount: the daemon answers it.
  struct statfs figures {};
  if (::statfs(mountPoint_.c_str(), &figures) != 0 || figures.f_type != kFuseMagic) {
    why_ = "statfs of " + mountPoint_ + " does not reach the FUSE mount";
    return;
  }
  mounted_ = true;
}

FaultFs::~FaultFs() {
  if (pid_ <= 0) return;
  // Hung calls are let go while the daemon still answers; only then is the mount detached and the
  // daemon told to stop.
  if (!reaped_) askOk("release", 5000);
  detachIfOurs();
  {
    mf::MutexLock lock(mutex_);
    control_.reset();  // the daemon stops when its stream closes
  }
  // After a reap the pid may belong to another process, so it gets no signal.
  if (!reaped_) ::kill(pid_, SIGTERM);
  if (!reap(15000)) {
    ::kill(pid_, SIGKILL);
    reap(30000);
    ADD_FAILURE() << "kelvra_faultfs (pid " << pid_ << ") did not stop within 15 s of SIGTERM";
  } else if (mounted_ && !killed_ && !(WIFEXITED(status_) && WEXITSTATUS(status_) == 0)) {
    ADD_FAILURE() << "kelvra_faultfs (pid " << pid_ << ") ended with " << describeStatus(status_);
  }
  detachIfOurs();
}

void FaultFs::kill() {
  if (pid_ <= 0 || reaped_) return;
  // Set first, so the destructor does not report the death by SIGKILL as a failure.
  killed_ = true;
  ::kill(pid_, SIGKILL);
  reap(30000);
  // Locked only after the kill: an ask() waiting on another thread holds the mutex until the
  // daemon's end of the stream closes.
  mf::MutexLock lock(mutex_);
  control_.reset();
}

bool FaultFs::reap(int timeoutMs) {
  // The exit status can be collected only once, so a second call must not reach waitpid. status_
  // is meaningful only after this has returned true.
  if (reaped_) return true;
  return waitUntil(
      [&] {
        const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) reaped_ = true;
        return reaped_;
      },
      timeoutMs, 5);
}

void FaultFs::detachIfOurs() {
  // mountId_ is 0 until the mount was seen in the table. MNT_DETACH takes the mount out of the
  // tree even while files in it are open.
  if (mountId_ != 0 && faultfs::mountOnTop(mountPoint_, mountId_)) ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

std::string FaultFs::ask(const std::string& line, int timeoutMs) {
  mf::MutexLock lock(mutex_);
  if (!control_.valid()) return "";
  if (!line.empty()) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
      // MSG_NOSIGNAL turns a dead daemon into an EPIPE error, where a SIGPIPE would end the test
      // program. After a short send the loop sends the rest.
      const ssize_t sent = ::send(control_.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        control_.reset();
        return "";
      }
      done += static_cast<size_t>(sent);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string answer = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return answer;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd wait{control_.get(), POLLIN, 0};
    // With no time left, ready is 0 and got becomes -1, so a timeout ends the same way as a closed
    // stream.
    const int ready = left > 0 ? ::poll(&wait, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    char buffer[4096];
    const ssize_t got = ready > 0 ? ::recv(control_.get(), buffer, sizeof buffer, 0) : -1;
    if (got <= 0) {
      // No answer in time, or the daemon went: the stream is out of step.
      control_.reset();
      return "";
    }
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

bool FaultFs::askOk(const std::string& line, int timeoutMs) { return ask(line, timeoutMs) == "ok"; }

// "ok 12" gives 12; an error line, or the empty answer of a broken stream, gives -1.
long long FaultFs::askNumber(const std::string& line) {
  const std::string answer = ask(line, kAnswerMs);
  if (answer.rfind("ok ", 0) != 0) return -1;
  return std::strtoll(answer.c_str() + 3, nullptr, 10);
}

bool FaultFs::fail(const std::string& op, const Target& at, int error) {
  std::optional<faultfs::Command> command = ruleCommand(faultfs::Verb::kFail, op, at);
  if (!command) return false;
  command->error = error;
  return askOk(faultfs::formatCommand(*command));
}

bool FaultFs::failAfter(const Target& at, std::uint64_t entries, int error) {
  std::optional<faultfs::Command> command = ruleCommand(faultfs::Verb::kFailAfter, "readdir", at);
  if (!command) return false;
  command->count = entries;
  command->error = error;
  return askOk(faultfs::formatCommand(*command));
}

bool FaultFs::hang(const std::string& op, const Target& at) {
  const std::optional<faultfs::Command> command = ruleCommand(faultfs::Verb::kHang, op, at);
  return command && askOk(faultfs::formatCommand(*command));
}

bool FaultFs::pass(const std::string& op, const Target& at) {
  const std::optional<faultfs::Command> command = ruleCommand(faultfs::Verb::kPass, op, at);
  return command && askOk(faultfs::formatCommand(*command));
}

bool FaultFs::waitHung(const std::string& op, const Target& at, std::uint64_t count, int timeoutMs) {
  std::optional<faultfs::Command> command = ruleCommand(faultfs::Verb::kWaitHung, op, at);
  if (!command) return false;
  command->count = count;
  command->timeoutMs = timeoutMs;
  // The daemon times the wait, so this side has to wait longer: for 10000 ms it allows 30000. A
  // "timeout" answer can then still arrive, and it gives false without closing the stream. The
  // mutex is held meanwhile, so commands from other threads wait too.
  return ask(faultfs::formatCommand(*command), timeoutMs + kAnswerMs).rfind("ok ", 0) == 0;
}

long long FaultFs::calls(const std::string& op, const Target& at) {
  const std::optional<faultfs::Command> command = ruleCommand(faultfs::Verb::kCount, op, at);
  return command ? askNumber(faultfs::formatCommand(*command)) : -1;
}

long long FaultFs::hung(const std::string& op, const Target& at) {
  const std::optional<faultfs::Command> command = ruleCommand(faultfs::Verb::kHung, op, at);
  return command ? askNumber(faultfs::formatCommand(*command)) : -1;
}

bool FaultFs::releaseAll() { return askOk("release"); }

bool FaultFs::clear() { return askOk("clear"); }

}  // namespace testsupport
