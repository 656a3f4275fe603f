// The watcher across mounts: a mount table that changes many times a
// second. Real mounts, so root only; the tests skip elsewhere.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TestDir.h"
#include "tests/support/TmpfsMount.h"
#include "tests/watch/WatchTestSupport.h"
#include "watch/FileWatcherInotify.h"

using testsupport::makeDirs;
using testsupport::TestDir;
using testsupport::TmpfsMount;
using watchtest::eventually;
using watchtest::folder;
using watchtest::kernelWatchCount;
using watchtest::walkAndWatch;

namespace {

class WatcherMountsTest : public ::testing::Test {
 public:
  std::string at(const std::string& relative) const { return dir_ / relative; }

 protected:
  void SetUp() override {
    FileWatcherImpl::exitWatcherThread_.store(false);
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  }
  void TearDown() override {
    watcher_.reset();
    FileWatcherImpl::exitWatcherThread_.store(false);
  }

  FileWatcherInotify& makeWatcher(std::chrono::milliseconds mountReadInterval = std::chrono::milliseconds(20)) {
    FileWatcherInotify::Options options;
    options.mountReadInterval = mountReadInterval;
    watcher_ = std::make_unique<FileWatcherInotify>(recorder_.changeSink(), recorder_.rescanSink(), options);
    return *watcher_;
  }
  // Registers the folder at `relative` and watches its tree, and waits for
  // the reader's first reading of the mount table, from which it tells what
  // changes.
  void watchFolder(FileWatcherInotify& watcher, const std::string& relative) {
    ASSERT_TRUE(watchtest::watchTree(watcher, folder(at(relative))));
    ASSERT_TRUE(eventually([&] { return watcher.mountTableReads() >= 1; }));
  }

  TestDir dir_{"watch-mounts"};
  watchtest::Recorder recorder_;
  std::unique_ptr<FileWatcherInotify> watcher_;
};

// A mount table that changes many times a second (mounts outside every
// folder) is read at most once per interval; a change inside a folder that
// comes within an interval is still followed, once the interval has passed.
TEST_F(WatcherMountsTest, AMountTableChangingManyTimesASecondIsReadOncePerIntervalAndNothingIsLost) {
  constexpr std::chrono::milliseconds kInterval{100};
  TestDir outside("watch-mounts-churn");
  const std::string churn = outside / "churn";
  makeDirs(churn);
  makeDirs(at("F/inside"));
  testsupport::LogCapture log;
  FileWatcherInotify& watcher = makeWatcher(kInterval);
  watchFolder(watcher, "F");
  {
    TmpfsMount probe(churn);
    if (!probe.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << probe.why();
  }

  const std::size_t readsBefore = watcher.mountTableReads();
  const auto start = std::chrono::steady_clock::now();
  int changes = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(600)) {
    TmpfsMount mount(churn);
    ASSERT_TRUE(mount.mounted()) << mount.why();
    changes += 2;
    mount.unmount();
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  // Right after the churn, inside the folder: most likely within the
  // interval of the last reading.
  const std::size_t mark = recorder_.size();
  TmpfsMount inside(at("F/inside"));
  ASSERT_TRUE(inside.mounted()) << inside.why();
  ASSERT_TRUE(recorder_.waitFor(at("F/inside"), mark));
  const double elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::size_t reads = watcher.mountTableReads() - readsBefore;
  EXPECT_GE(reads, 2u) << "the churn was read at all";
  EXPECT_LE(static_cast<double>(reads), elapsedMs / static_cast<double>(kInterval.count()) + 3)
      << reads << " readings for " << changes << " changes in " << elapsedMs << " ms";
  EXPECT_EQ(log.countContaining("walking it"), 1) << "only the mount inside the folder is followed";
  walkAndWatch(watcher, at("F/inside"));
  EXPECT_EQ(watcher.watchCount(), 2u);
  EXPECT_EQ(kernelWatchCount(), 2);
}

}  // namespace
