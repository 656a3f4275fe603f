// singleInstance() against real processes: only processes of the same user
// whose argv[0] base name equals the agent's name are ended.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/Startup.h"
#include "base/Globals.h"
#include "tests/support/Process.h"

using testsupport::ChildProcess;
using testsupport::ProcessOptions;

namespace {

ProcessOptions sleeper(const std::string& argv0) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.argv = {argv0, "60"};
  options.captureStdout = false;
  return options;
}

bool endsWithin(ChildProcess& child, int ms) { return child.wait(ms); }

}  // namespace

TEST(SingleInstance, EndsOnlyExactNamesOfTheSameUser) {
  const std::string name = "kbp-single-" + std::to_string(getpid());
  g_applicationName_ = name;

  ChildProcess sameName(sleeper("/some/dir/" + name));
  ChildProcess nameInArguments([&] {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", "sleep 60 # " + name};
    options.captureStdout = false;
    return options;
  }());
  ChildProcess otherName(sleeper(name + "-other"));
  ChildProcess prefixOnly(sleeper(name.substr(0, name.size() - 1)));

  std::unique_ptr<ChildProcess> otherUser;
  if (geteuid() == 0) {
    ProcessOptions options = sleeper(name);
    options.runAsUid = 65534;
    options.runAsGid = 65534;
    otherUser = std::make_unique<ChildProcess>(options);
  }
  // Let the children reach exec, so their argv[0] is the one given.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  EXPECT_TRUE(singleInstance());

  EXPECT_TRUE(endsWithin(sameName, 5000)) << "a copy with the exact name must be ended";
  EXPECT_EQ(sameName.exitCode(), -1) << "ended by a signal";
  EXPECT_FALSE(endsWithin(nameInArguments, 300)) << "a command line that merely contains the name survives";
  EXPECT_FALSE(endsWithin(otherName, 100));
  EXPECT_FALSE(endsWithin(prefixOnly, 100));
  if (otherUser) {
    EXPECT_FALSE(endsWithin(*otherUser, 100)) << "another user's process survives";
  }
  g_applicationName_.clear();
}

TEST(SingleInstance, EmptyNameEndsNothing) {
  g_applicationName_.clear();
  ChildProcess child(sleeper(""));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(singleInstance());
  EXPECT_FALSE(child.wait(200));
}
