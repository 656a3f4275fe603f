// ControlServer: kelvra_faultfs's control channel. Each connection is served
// on a thread of its own, one line in, one line out, in order (the commands
// of FaultProtocol.h); a waithung holds only its own connection, and no
// hung file-system call ever holds a control thread.
//
// Two ways in: a stream already connected to its owner (serveOwner: the
// tests' FaultFs hands the daemon one end of a socket pair, so nothing on
// the machine can reach the channel, and when the test process goes,
// however it goes, the daemon hears the end of the stream and shuts down),
// and a listening Unix socket for a person at a shell (listen: only peers of
// the daemon's own user are served).
//
// Threads: the main thread calls listen, serveOwner and stop; the accepting
// and connection threads run inside. Lock: mutex_ guards threads_.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "base/UniqueFd.h"
#include "tests/support/faultfs/FaultGate.h"

namespace faultfs {

// The answer to one command line, without its line end.
std::string executeCommand(Gate& gate, std::string_view line);

class ControlServer {
 public:
  explicit ControlServer(Gate& gate);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // False with *problem set when the socket cannot be made.
  bool listen(const std::string& path, std::string* problem);
  // Serves the connected stream; `gone` runs on its thread when the owner
  // closes it (not when stop() ends it).
  void serveOwner(mf::UniqueFd stream, std::function<void()> gone);
  // Ends every connection and joins every thread. Stop the gate first, so
  // that no waithung holds a thread.
  void stop() EXCLUDES(mutex_);

 private:
  void start(std::function<void()> body) EXCLUDES(mutex_);
  void acceptLoop(int listenFd);
  // Returns when the peer closes the stream, it breaks, or stop() is called;
  // true for a close by the peer.
  bool serve(int fd);

  Gate& gate_;
  mf::UniqueFd stopEvent_;
  mf::UniqueFd listenFd_;
  std::string socketPath_;
  mf::Mutex mutex_;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};

}  // namespace faultfs
