// ChildProcess: a process started by a test, with its standard output on a
// pipe. The child leads a process group of its own; the destructor ends that
// group (SIGKILL) and reaps the child, so no test leaves anything running.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessOptions {
  std::vector<std::string> argv;           // argv[0] is the program to run
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::vector<std::string> unsetEnv;       // removed from the environment
  std::string program;                     // when set, executed instead of argv[0]
  int runAsUid = -1;                       // switch to this user (and its group) before exec
  int runAsGid = -1;
  bool captureStdout = true;
  std::string stderrFile;  // when set, standard error goes to this file (created or emptied)
};

class ChildProcess {
 public:
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Next line of standard output, without its line end; false on time-out or
  // end of output.
  bool readLine(std::string* line, int timeoutMs);
  // Everything on standard output until the process closes it or the time
  // runs out.
  std::string readAll(int timeoutMs);
  // Waits for the exit; false on time-out. *status gets the raw wait status.
  bool wait(int timeoutMs, int* status = nullptr);
  // Exit code after wait(); -1 when the process was killed by a signal.
  int exitCode() const;
  bool exited() const { return exited_; }
  void kill(int signal);

 private:
  bool fill(int timeoutMs);

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace testsupport
