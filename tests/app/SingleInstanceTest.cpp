// singleInstance() against real processes: only processes of the same user
// whose argv[0] base name equals the agent's name are ended.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Startup.h"
#include "base/Globals.h"
#include "tests/support/Process.h"
#include "tests/support/Wait.h"

using testsupport::ChildProcess;
using testsupport::ProcessOptions;

namespace {

ProcessOptions sleeper(const std::string& argv0) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  // argv[0] is set apart from the program path, so the process runs sleep while its command line
  // shows whatever name the test chose.
  options.argv = {argv0, "60"};
  options.captureStdout = false;
  return options;
}

bool endsWithin(ChildProcess& child, int ms) { return child.wait(ms); }

std::string executableOf(pid_t pid) {
  char target[4096];
  // readlink writes no terminating NUL, so the string must be built from the returned length.
  const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// Waits until each child runs its own program (has passed exec), so its
// argv[0] is the one given.
bool execed(const std::vector<ChildProcess*>& children) {
  // Until exec, a forked child still has this test's executable behind its /proc link, so a
  // differing path shows that exec has happened.
  const std::string self = executableOf(getpid());
  return testsupport::waitUntil(
      [&] {
        for (ChildProcess* child : children) {
          if (executableOf(child->pid()) == self) return false;
        }
        return true;
      },
      10000, 5);
}

}  // namespace

TEST(SingleInstance, EndsOnlyExactNamesOfTheSameUser) {
  // The pid keeps the name distinct, so test processes running in parallel don't end each other's
  // children.
  const std::string name = "kbp-single-" + std::to_string(getpid());
  g_applicationName_ = name;

  // The directory part makes this pass only if base names are compared, not the whole argv[0].
  ChildProcess sameName(sleeper("/some/dir/" + name));
  ChildProcess nameInArguments([&] {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", "sleep 60 # " + name};
    options.captureStdout = false;
    return options;
  }());
  ChildProcess otherName(sleeper(name + "-other"));
  // Drops the last character, which catches a comparison that accepts a mere prefix of the name.
  ChildProcess prefixOnly(sleeper(name.substr(0, name.size() - 1)));

  std::unique_ptr<ChildProcess> otherUser;
  // Starting a child under another uid needs root; without it the pointer stays null and the
  // checks on another user's process are left out.
  if (geteuid() == 0) {
    ProcessOptions options = sleeper(name);
    options.runAsUid = 65534;
    options.runAsGid = 65534;
    otherUser = std::make_unique<ChildProcess>(options);
  }
  std::vector<ChildProcess*> children{&sameName, &nameInArguments, &otherName, &prefixOnly};
  if (otherUser) children.push_back(otherUser.get());
  // A child that has not reached exec would not show its chosen argv[0] yet, and the outcome would
  // depend on timing.
  ASSERT_TRUE(execed(children));

  EXPECT_TRUE(singleInstance());

  EXPECT_TRUE(endsWithin(sameName, 5000)) << "a copy with the exact name must be ended";
  EXPECT_EQ(sameName.exitCode(), -1) << "ended by a signal";
  // A false result means the child was still running when the wait ran out. The first wait is the
  // longest, giving a late signal time to arrive before the remaining survivors are checked.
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
  // The child's argv[0] is empty as well, so a bare equality test against the empty agent name
  // would match it and end it.
  ChildProcess child(sleeper(""));
  ASSERT_TRUE(execed({&child}));
  EXPECT_TRUE(singleInstance());
  EXPECT_FALSE(child.wait(200));
}
