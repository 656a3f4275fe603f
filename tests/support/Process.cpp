/*
 * Starts a program with fork and execve, reads its standard output through a pipe, and ends it
 * with its process group. The constructor prepares environment, arguments and descriptors before
 * the fork. Reads go through fill(), which moves pipe data into pending_, from which readLine()
 * and readAll() take it. wait() reaps the child and sets exited_, which exitCode(), kill() and the
 * destructor consult, so an exit code is available only after a successful wait().
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Removals come before additions, so a name in both unsetEnv and env ends up set.
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Split at the first '=', since a value may hold more: "A=b=c" gives the name A and the value
    // "b=c".
    const size_t equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const std::string& name : options.unsetEnv) merged.erase(name);
  for (const auto& [name, value] : options.env) merged[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

long long millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
}

}  // namespace

ChildProcess::ChildProcess(const ProcessOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("ChildProcess needs argv[0]");
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed in a threaded test process.
  std::vector<std::string> envText = buildEnvironment(options);
  // The pointers refer into the strings of envText and argvText, which must stay unchanged and
  // alive until execve.
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvText = options.argv;
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string program = options.program.empty() ? options.argv[0] : options.program;

  int stderrFd = -1;
  if (!options.stderrFile.empty()) {
    // Opened in the parent, so a failure throws here, and the file needs no rights for the user
    // the child switches to.
    stderrFd = open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (stderrFd < 0) throw std::runtime_error("cannot open " + options.stderrFile);
  }
  int pipeFds[2] = {-1, -1};
  if (options.captureStdout && pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ > 0) setpgid(pid_, pid_);  // also from here, so the group exists before fork returns to the test
  if (pid_ == 0) {
    // A group of its own, so ending the child also ends what it started.
    setpgid(0, 0);
    // The copy made by dup2 does not inherit close-on-exec, so it survives execve while the
    // original descriptors close.
    if (options.captureStdout) dup2(pipeFds[1], STDOUT_FILENO);
    if (stderrFd >= 0) dup2(stderrFd, STDERR_FILENO);
    // The groups change before the user: after setuid gives up root, the kernel would refuse them.
    if (options.runAsGid >= 0) {
      setgroups(0, nullptr);
      if (setgid(static_cast<gid_t>(options.runAsGid)) != 0) _exit(126);
    }
    if (options.runAsUid >= 0) {
      if (setuid(static_cast<uid_t>(options.runAsUid)) != 0) _exit(126);
      // The user switched to may not reach the test's working directory.
      if (chdir("/") != 0) _exit(126);
    }
    // execve does no PATH search, so program must be a path. Status 127 means it did not start,
    // 126 that switching user or directory failed.
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (options.captureStdout) {
    // While the parent held a write end, the read end would never report end of output.
    close(pipeFds[1]);
    stdoutFd_ = pipeFds[0];
  }
  if (stderrFd >= 0) close(stderrFd);
}

ChildProcess::~ChildProcess() {
  // The group is signalled even after the child was reaped, because processes it started may still
  // be running in it.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    if (!exited_) waitpid(pid_, &status_, 0);
  }
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

// False covers a time-out, an error and end of output alike. At the end the descriptor is closed
// too, so later calls return at once; what is in pending_ stays.
bool ChildProcess::fill(int timeoutMs) {
  if (stdoutFd_ < 0) return false;
  pollfd descriptor{stdoutFd_, POLLIN, 0};
  if (poll(&descriptor, 1, timeoutMs) <= 0) return false;
  char buffer[4096];
  const ssize_t count = read(stdoutFd_, buffer, sizeof buffer);
  if (count <= 0) {
    close(stdoutFd_);
    stdoutFd_ = -1;
    return false;
  }
  pending_.append(buffer, static_cast<size_t>(count));
  return true;
}

bool ChildProcess::readLine(std::string* line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered text is searched before the deadline is checked, so a line already read is returned
    // even with a time-out of 0. With "a\nbc" pending, the caller gets "a" and "bc" waits for its
    // line end.
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      *line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    const long long left = millisecondsLeft(deadline);
    if (left <= 0 || !fill(static_cast<int>(left))) return false;
  }
}

std::string ChildProcess::readAll(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const long long left = millisecondsLeft(deadline);
    if (left <= 0 || !fill(static_cast<int>(left))) break;
  }
  // Takes whatever is pending, including an unfinished last line that readLine() would not return.
  std::string all;
  all.swap(pending_);
  return all;
}

bool ChildProcess::wait(int timeoutMs, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!exited_) {
    // Polled without blocking every 10 ms so the deadline can be kept; at least one check is made
    // even with a time-out of 0.
    const pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      break;
    }
    if (millisecondsLeft(deadline) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status != nullptr) *status = status_;
  return true;
}

int ChildProcess::exitCode() const {
  if (!exited_ || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

void ChildProcess::kill(int signal) {
  // Signals the child alone, not its group. A reaped child's pid may already belong to another
  // process, hence the exited_ check.
  if (pid_ > 0 && !exited_) ::kill(pid_, signal);
}

}  // namespace testsupport
