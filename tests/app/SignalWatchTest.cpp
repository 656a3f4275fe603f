// The signal watch's forced end: when the process has not ended within the
// bound after a termination signal, the watch ends it itself, and first
// shuts down the sockets other processes reach it through, since a thread
// stuck in a file system can keep the process, and every descriptor, long
// after. The watch ends the whole process, so it runs in a child: this test
// binary started again, whose part is played before main when
// KELVRA_SIGNALWATCH_CHILD says so.
#include "app/SignalWatch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/PeerSockets.h"
#include "base/UniqueFd.h"
#include "tests/support/HungFuseMount.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/Process.h"
#include "tests/support/TestDir.h"
#include "tests/support/Wait.h"

namespace {

constexpr char kChildVariable[] = "KELVRA_SIGNALWATCH_CHILD";

// The child, given "<push host port> <path>": lists a listener and a
// connection to the push host, leaves a thread waiting in the file system
// at the path, prints the listener's port and waits for ever; a signal
// stops nothing, so the watch ends the process after 100 ms.
[[noreturn]] void playTheChild(const std::string& spec) {
  SignalWatch::blockTerminationSignals();
  std::istringstream words(spec);
  int pushPort = 0;
  std::string path;
  words >> pushPort >> path;
  const mf::UniqueFd listener = testsupport::listenOn(0);
  const mf::UniqueFd push = testsupport::connectTo(pushPort);
  if (!listener.valid() || !push.valid()) std::_Exit(3);
  PeerSockets::process().add(listener.get());
  PeerSockets::process().add(push.get());
  std::thread([path] {
    struct stat st {};
    ::lstat(path.c_str(), &st);
  }).detach();
  SignalWatch watch([](int) {}, "exit line", std::chrono::milliseconds(100));
  std::cout << testsupport::portOf(listener.get()) << std::endl;
  for (;;) ::pause();
}

[[maybe_unused]] const bool kPlayedTheChild = [] {
  if (const char* spec = std::getenv(kChildVariable)) playTheChild(spec);
  return false;
}();

std::string ownExecutable() {
  char path[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

TEST(SignalWatch, ForcedEndShutsDownThePeerSocketsFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  testsupport::TestDir dir("kelvra-signal-watch");
  testsupport::makeDirs(dir / "m");
  const mf::UniqueFd pushHost = testsupport::listenOn(0);
  ASSERT_TRUE(pushHost.valid());
  // Declared before the mount, so that it is reaped only after the mount
  // let go of its thread, whatever fails.
  std::unique_ptr<testsupport::ChildProcess> child;
  testsupport::HungFuseMount hung(dir / "m", testsupport::HungFuseMount::Mode::ReadUnanswered);
  if (!hung.mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here: " << hung.why();

  testsupport::ProcessOptions options;
  options.argv = {ownExecutable()};
  options.env[kChildVariable] = std::to_string(testsupport::portOf(pushHost.get())) + " " + (dir / "m");
  child = std::make_unique<testsupport::ChildProcess>(options);
  std::string line;
  ASSERT_TRUE(child->readLine(&line, 20000));
  const int port = std::atoi(line.c_str());
  ASSERT_GT(port, 0) << line;
  const mf::UniqueFd push(::accept4(pushHost.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(push.valid());
  ASSERT_TRUE(testsupport::waitUntil([&] { return hung.requestsFrom(child->pid()) > 0; }, 20000));
  EXPECT_EQ(testsupport::connectOutcome(port, 5000), 0) << "the child listens before the signal";

  child->kill(SIGTERM);
  EXPECT_TRUE(
      testsupport::waitUntil([&] { return testsupport::connectOutcome(port, 1000) == ECONNREFUSED; }, 20000));
  EXPECT_TRUE(testsupport::closedByPeer(push.get(), 20000));
  // Ended, but held by its thread: the sockets did not go with the process.
  EXPECT_FALSE(child->wait(0));
  EXPECT_GT(hung.requestsFrom(child->pid()), 0);

  hung.release();
  ASSERT_TRUE(child->wait(20000));
  EXPECT_EQ(child->exitCode(), 0);
}

}  // namespace
