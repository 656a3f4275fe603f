/*
 * Measures what an idle agent spends while the mount table keeps changing, and checks that it
 * still notices a file system arriving in its folder. The run enters a private mount namespace,
 * fills it with extra mounts, starts an agent on a small folder and lets the first scan end. It
 * then samples the agent's counters over a quiet window and over an equal one with a churn thread
 * mounting and unmounting elsewhere. With the churn still going, a filled tmpfs is moved into the
 * folder and the worker must receive its files. The order matters: the namespace comes before any
 * mount, and the quiet window before the churn.
 */
#include "bench/MountsBench.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ErrnoText.h"
#include "bench/BenchAgent.h"
#include "tests/support/TestDir.h"

namespace bench {

namespace {

std::string seconds(double value) { return fixed(value, 3) + " s"; }

// The mounts of the benchmark's own namespace, unmounted when it goes (the
// namespace goes with the process anyway; this lets the tree be removed).
class Mounts {
 public:
  // Unmounts in reverse order of mounting, so a mount made on top of another goes first.
  // MNT_DETACH takes a mount out of the tree even when something still uses it.
  ~Mounts() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  // A point is recorded only once its mount succeeded, so the destructor never unmounts something
  // this object did not mount. On failure errno is left for the caller to report.
  bool tmpfs(const std::string& at) {
    if (::mount("kelvra-bench", at.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    points_.push_back(at);
    return true;
  }
  // Moves the mount at `from` to `to`, as a whole file system arriving.
  bool move(const std::string& from, const std::string& to) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_MOVE, nullptr) != 0) return false;
    // The record has to follow the move, or the destructor would unmount the old, now empty place
    // and leave the file system at `to`.
    for (std::string& point : points_) {
      if (point == from) point = to;
    }
    return true;
  }

 private:
  std::vector<std::string> points_;
};

// mountinfo has one line per mount visible in this process's namespace, so the inherited mounts
// count along with the benchmark's own.
long long mountCount() {
  std::ifstream table("/proc/self/mountinfo");
  long long lines = 0;
  for (std::string line; std::getline(table, line);) ++lines;
  return lines;
}

// CPU seconds and wake-ups of the agent over one window.
struct IdleWindow {
  double seconds = 0;
  double cpu = 0;  // utime + stime, in clock ticks
  double run = 0;  // on-CPU time of its threads (schedstat, nanoseconds)
  long long switches = 0;
  // Scales to a minute so that windows of different length compare: 0.5 over 30 seconds gives 1.0.
  // An unmeasured window gives 0 instead of dividing by zero.
  double perMinute(double value) const { return seconds > 0 ? value * 60 / seconds : 0; }
};

// The counters are running totals, so each is read before and after the sleep and the difference
// kept. The length is the measured time, not the requested one, since a sleep may overrun.
IdleWindow measureIdle(Agent& agent, long long windowSeconds) {
  IdleWindow window;
  const double cpuBefore = cpuSeconds(agent.pid());
  const double runBefore = threadRunSeconds(agent.pid());
  const long long switchesBefore = contextSwitches(agent.pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(windowSeconds));
  window.seconds = secondsSince(start);
  window.cpu = cpuSeconds(agent.pid()) - cpuBefore;
  window.run = threadRunSeconds(agent.pid()) - runBefore;
  window.switches = contextSwitches(agent.pid()) - switchesBefore;
  return window;
}

// A file system mounted and unmounted `rate` times a second at `point`,
// from a thread of its own, until stopped.
class MountChurn {
 public:
  // `rate` must be at least 1, as the period is a second divided by it; the caller clamps it. At
  // 15 the period is 66,666,666 ns.
  MountChurn(std::string point, long long rate) : point_(std::move(point)), rate_(rate) {}
  ~MountChurn() { stop(); }
  // Good for one run: stop() leaves stopping_ set, so a thread started afterwards would end at
  // once. The thread uses this object's members, so the object must stay in place until stop() has
  // joined it.
  void start() {
    thread_ = std::thread([this] {
      const auto period = std::chrono::nanoseconds(1000000000LL / rate_);
      auto next = Clock::now();
      while (!stopping_.load()) {
        if (::mount("kelvra-churn", point_.c_str(), "tmpfs", 0, "size=64k") == 0) {
          ::umount2(point_.c_str(), MNT_DETACH);
          cycles_.fetch_add(1);
        } else {
          failures_.fetch_add(1);
        }
        // The deadline advances from the previous deadline, not from now, so the time the mount
        // calls take does not lower the rate. After a delay the loop runs without sleeping until
        // it has caught up.
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // May be called twice, as happens when the destructor follows an explicit stop: the second call
  // finds nothing to join. It waits for the current cycle to finish, including its sleep.
  void stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  long long cycles() const { return cycles_.load(); }
  long long failures() const { return failures_.load(); }

 private:
  const std::string point_;
  const long long rate_;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> cycles_{0};
  std::atomic<long long> failures_{0};
  std::thread thread_;
};

}  // namespace

// Returns 1 on a failed setup step or check, and 0 otherwise, also when skipped for lack of root.
// The cost ratios are only printed and do not affect the result.
int runMountsBench(const Options& options) {
  const long long windowSeconds = std::max<long long>(5, options.number("seconds", 60));
  const long long extraMounts = std::max<long long>(0, options.number("mounts", 500));
  const long long rate = std::max<long long>(1, options.number("rate", 15));
  const char* agentBinary = std::getenv("KELVRA_AGENT_BINARY");
  section("The idle agent beside a mount table that changes " + std::to_string(rate) + " times a second");
  if (geteuid() != 0) {
    std::cout << "skipped: mounting needs root (the benchmark mounts in a mount namespace of its own)\n";
    return 0;
  }
  // Everything mounted from here on stays in this process's namespace and
  // goes with it; nothing reaches the machine's mounts.
  if (::unshare(CLONE_NEWNS) != 0) {
    fail("unshare(CLONE_NEWNS): " + errnoText(errno));
    return 1;
  }
  // A new namespace starts as a copy whose mounts may still be shared with the old one, and
  // changes would propagate there. Private mounts stop that; MS_MOVE also refuses a source whose
  // parent mount is shared.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail("making the mount tree private: " + errnoText(errno));
    return 1;
  }

  testsupport::TestDir tree("kelvra-bench-mounts");
  const std::string folder = tree / "Documents";
  const std::string arrives = folder + "/arrives";
  const std::string staging = tree / "staging";
  // Staging, churn and the extra mounts lie beside the watched folder, so the churn reaches the
  // agent only as changes to the mount table.
  const std::string churnPoint = tree / "churn";
  testsupport::makeDirs(folder + "/notes");
  testsupport::makeDirs(arrives);
  testsupport::makeDirs(staging);
  testsupport::makeDirs(churnPoint);
  for (int i = 0; i < 50; ++i) testsupport::writeFile(folder + "/notes/n" + std::to_string(i) + ".txt", "note");
  // Declared after `tree`, so it is destroyed first and the directories are no longer mount points
  // when the tree is removed.
  Mounts mounts;
  for (long long i = 0; i < extraMounts; ++i) {
    const std::string point = tree / ("mounts/m" + std::to_string(i));
    testsupport::makeDirs(point);
    if (!mounts.tmpfs(point)) {
      fail("mounting a tmpfs at " + point + ": " + errnoText(errno));
      return 1;
    }
  }
  const long long tableLines = mountCount();

  BenchWorker worker(true);
  // The agent's own log flush interval: an idle agent is measured as it runs.
  Agent agent(worker.baseUrl(), 3);
  agent.createTable(folder);
  agent.addFolders({folder});
  if (!agent.waitForScanEnds(1, 120)) {
    fail("the full scan did not end");
    return 1;
  }
  // Settle: the scan thread ends, the log flushes.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // The same agent with the same extra mounts serves as its own baseline, so the ratio shows the
  // churn and not the size of the table.
  const IdleWindow quiet = measureIdle(agent, windowSeconds);

  MountChurn churn(churnPoint, rate);
  churn.start();
  const IdleWindow busy = measureIdle(agent, windowSeconds);

  // Still during the churn: a file system whose files are there before it
  // arrives in the folder (no file event tells of them; only the mount
  // table does).
  std::unordered_set<std::string> expected;
  if (!mounts.tmpfs(staging)) {
    fail("mounting the arriving tmpfs: " + errnoText(errno));
    return 1;
  }
  for (int i = 0; i < 20; ++i) {
    const std::string name = "/arrived-" + std::to_string(i) + ".txt";
    testsupport::writeFile(staging + name, "new");
    // The files are written under staging but expected under the path they will have after the
    // move.
    expected.insert(arrives + name);
  }
  // Registered before the move, so that no submission can come in ahead of the expectation.
  worker.expect(expected);
  const auto moved = Clock::now();
  if (!mounts.move(staging, arrives)) {
    fail("moving the tmpfs into the folder: " + errnoText(errno));
    return 1;
  }
  const bool arrived = waitFor([&] { return worker.matched() == expected.size(); }, 60, 20);
  const double arrivalSeconds = secondsSince(moved);
  // Joins the churn thread, so the counts printed below are final. They run from start to stop and
  // so include the wait for the arrival.
  churn.stop();

  std::cout << "agent " << (agentBinary != nullptr ? agentBinary : "(built beside the benchmarks)") << "\n"
            << "mount table: " << withThousands(tableLines) << " mounts (" << withThousands(extraMounts)
            << " tmpfs of the benchmark's own); churn at " << churnPoint << ", outside the folder\n";
  Table table({"what", "quiet", "churn", "ratio"});
  table.add({"window", seconds(quiet.seconds), seconds(busy.seconds), ""});
  // A quiet window can measure zero CPU time, which leaves nothing to divide by. Otherwise 0.03
  // against 0.02 gives a ratio of 1.5.
  const auto share = [](double value, double base) { return base > 0 ? ratio(value / base) : "(quiet used none)"; };
  table.add({"agent CPU time in the window (utime+stime)", seconds(quiet.cpu), seconds(busy.cpu),
             share(busy.cpu, quiet.cpu)});
  table.add({"agent CPU seconds per minute (utime+stime)", fixed(quiet.perMinute(quiet.cpu), 3),
             fixed(busy.perMinute(busy.cpu), 3), share(busy.perMinute(busy.cpu), quiet.perMinute(quiet.cpu))});
  table.add({"on-CPU seconds per minute of its threads (schedstat)", fixed(quiet.perMinute(quiet.run), 4),
             fixed(busy.perMinute(busy.run), 4), share(busy.perMinute(busy.run), quiet.perMinute(quiet.run))});
  table.add({"wake-ups (context switches) per second", fixed(static_cast<double>(quiet.switches) / quiet.seconds, 1),
             fixed(static_cast<double>(busy.switches) / busy.seconds, 1), ""});
  // Each cycle is a mount and an unmount, hence two changes: 900 cycles, a minute at 15 a second,
  // show as 1,800.
  table.add({"mount table changes made", "0",
             withThousands(2 * churn.cycles()) +
                 (churn.failures() > 0 ? " (" + withThousands(churn.failures()) + " mounts failed)" : std::string()),
             ""});
  table.print();
  std::cout << "correctness: a tmpfs holding " << expected.size()
            << " files moved into the folder during the churn: " << worker.matched() << " of " << expected.size()
            << " submitted" << (arrived ? " " + seconds(arrivalSeconds) + " after the move" : " (NOT all, after 60 s)")
            << "\n";
  if (!arrived) fail("the files of the file system moved into the folder were not all submitted");
  section("Targets");
  std::cout << "  a file system mounted in the folder during the churn is walked: " << (arrived ? "met" : "NOT MET")
            << "\n  the churn's cost, as a ratio of the quiet agent's CPU: "
            << share(busy.perMinute(busy.cpu), quiet.perMinute(quiet.cpu)) << " (utime+stime), "
            << share(busy.perMinute(busy.run), quiet.perMinute(quiet.run)) << " (schedstat)"
            << "\nload average at end: " << loadAverage() << "\n";
  return anyFailed() ? 1 : 0;
}

}  // namespace bench
