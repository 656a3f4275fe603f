#include "base/BackgroundPriority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/Wait.h"

namespace {

int niceOf(pid_t tid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// A lowered thread that is still there when the process ends (blocked in a
// file system, say) gets the main thread's priority back, so the kernel
// ends it as fast as the rest; threads already at that priority are left.
TEST(BackgroundPriority, ExitRaisesTheLoweredThreadsToTheMainThreadsPriority) {
  if (geteuid() != 0) GTEST_SKIP() << "raising a thread's priority needs root";
  if (background::mode() != background::Mode::Nice) GTEST_SKIP() << "KELVRA_BACKGROUND_PRIORITY is not nice";
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread lowered([&] {
    background::lowerThisThread();
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done) sched_yield();
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return tid != 0; }, 10000));
  EXPECT_EQ(niceOf(tid), 19);
  const int normal = niceOf(getpid());

  EXPECT_EQ(background::raiseEveryThreadForExit(), 1) << "the lowered thread only";
  EXPECT_EQ(niceOf(tid), normal);
  EXPECT_EQ(background::raiseEveryThreadForExit(), 0);
  done = true;
  lowered.join();
}

}  // namespace
