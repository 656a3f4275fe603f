// The benchmarks' readings of a running agent: which full scans its log
// shows (reconciliations among them, stopped ones told apart, other folders'
// lines left out), the status report's times, and the CPU over a stretch.
#include "bench/AgentReadings.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bench::LoggedScan;
using bench::SystemTime;

// A line as the agent's logger writes it, at 10:00 plus `ms` (local time).
std::string logLine(int ms, const std::string& message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[2026-01-03 10:%02d:%02d.%03d] [KelvraBackupProvider] [info] ", ms / 60000,
                ms / 1000 % 60, ms % 1000);
  return stamp + message + "\n";
}

SystemTime at(int ms) {
  std::tm parts{};
  parts.tm_year = 2026 - 1900;
  parts.tm_mon = 0;
  parts.tm_mday = 3;
  parts.tm_hour = 10;
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts)) + std::chrono::milliseconds(ms);
}

std::string opening(const std::string& folder) { return "[静态备份线程] 开始检索文件夹：" + folder; }
std::string closing(const std::string& folder, const char* seconds) {
  return std::string("[静态备份线程] 检索备份结束. 文件数量:10 检索时间:") + seconds + "s 路径:" + folder;
}
std::string reconciling(const std::string& folder) {
  return "reconciling the folder with what the upload worker holds (1 s since its last full scan): " + folder;
}
std::string reconciled(const std::string& folder, int missed) {
  return "[静态备份线程] reconciled: " + std::to_string(missed) +
         " entries sent that no change event had reported: " + folder;
}

TEST(LoggedScans, EachFullScanOfTheFolderWithItsKindTimesAndEnd) {
  const std::string folder = "/a/Pictures";
  // A folder whose path ends in the first one's: its lines are not the
  // first folder's.
  const std::string other = "/b/a/Pictures";
  std::string log;
  log += logLine(0, "agent started");
  log += logLine(100, opening(folder));
  log += logLine(1600, closing(folder, "1.500000"));
  log += logLine(2000, reconciling(other));
  log += logLine(2001, opening(other));
  log += logLine(2500, reconciled(other, 9));
  log += logLine(2501, closing(other, "0.500000"));
  log += logLine(3000, reconciling(folder));
  log += logLine(3002, opening(folder));
  log += logLine(3200, reconciled(folder, 7));
  log += logLine(3201, closing(folder, "0.199000"));
  // A reconciliation that a pause stopped part way.
  log += logLine(5000, reconciling(folder));
  log += logLine(5001, opening(folder));
  log += logLine(5050, "[静态备份线程] 备份终止. " + other);
  log += logLine(5100, "[静态备份线程] 备份终止. " + folder);
  log += logLine(5101, closing(folder, "0.100000"));
  // The full scan that start asks for: not a reconciliation, though the
  // other folder's reconciliation begins right before it.
  log += logLine(5900, reconciling(other));
  log += logLine(6000, opening(folder));
  log += "a line without a time: " + reconciled(folder, 3) + "\n";
  log += logLine(6300, closing(folder, "0.300000"));
  // A full scan that a pause stopped.
  log += logLine(7000, opening(folder));
  log += logLine(7100, "[静态备份线程] 备份终止. " + folder);
  log += logLine(7101, closing(folder, "0.100000"));
  // One still running when the log was read.
  log += logLine(8000, reconciling(folder));
  log += logLine(8001, opening(folder));

  const std::vector<LoggedScan> scans = bench::scansIn(log, folder);
  ASSERT_EQ(scans.size(), 6u);
  struct Expected {
    bool reconciling;
    bool ended;
    int startMs, endMs, threadEndMs;
    long long missed;
    double scanSeconds;
  };
  const Expected expected[] = {
      {false, true, 100, 1600, 1600, 0, 1.5},    //
      {true, true, 3000, 3200, 3201, 7, 0.199},  //
      {true, false, 5000, -1, 5101, 0, 0.1},     //
      {false, true, 6000, 6300, 6300, 0, 0.3},   //
      {false, false, 7000, -1, 7101, 0, 0.1},    //
      {true, false, 8000, -1, -1, 0, 0},
  };
  for (std::size_t i = 0; i < scans.size(); ++i) {
    SCOPED_TRACE("scan " + std::to_string(i));
    const LoggedScan& scan = scans[i];
    const Expected& e = expected[i];
    EXPECT_EQ(scan.reconciling, e.reconciling);
    EXPECT_EQ(scan.ended, e.ended);
    EXPECT_EQ(scan.start, at(e.startMs));
    if (e.endMs >= 0) {
      EXPECT_EQ(scan.end, at(e.endMs));
    }
    if (e.threadEndMs >= 0) {
      EXPECT_EQ(scan.threadEnd, at(e.threadEndMs));
    }
    EXPECT_EQ(scan.reportedMissed, e.missed);
    EXPECT_DOUBLE_EQ(scan.scanSeconds, e.scanSeconds);
  }
  EXPECT_DOUBLE_EQ(scans[1].seconds(), 0.2);
}

TEST(LoggedScans, NoneInALogWithoutTheFolder) {
  const std::string log = logLine(0, opening("/b/a/Pictures")) + logLine(10, closing("/b/a/Pictures", "0.010000"));
  EXPECT_TRUE(bench::scansIn(log, "/a/Pictures").empty());
  EXPECT_TRUE(bench::scansIn("", "/a/Pictures").empty());
}

TEST(StatusTimes, UtcTextToMillisecondsOrZero) {
  struct Case {
    const char* text;
    long long ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:01.250Z", 1250},
      {"2026-12-16T21:13:13.120Z", 1797455593120LL},
      {"2026-12-16T21:13:13.120", 0},  // no zone
      {"2026-12-16 21:13:13.120Z", 0},
      {"", 0},
      {"null", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(bench::utcMillis(c.text), c.ms) << c.text;
}

TEST(CpuSampler, TheCpuOverAStretchIsTheReadingsAroundIt) {
  bench::CpuSampler sampler(getpid());
  // No reading after the stretch yet.
  EXPECT_LT(sampler.cpuOver(std::chrono::system_clock::now(), std::chrono::system_clock::now() + std::chrono::hours(1)),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const SystemTime from = std::chrono::system_clock::now();
  // 300 ms of this thread's CPU, however busy the machine is.
  timespec start{}, now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  volatile unsigned long long spin = 0;
  do {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) < 300000000LL);
  const SystemTime to = std::chrono::system_clock::now();
  // Until a reading lies after the stretch.
  double cpu = -1;
  for (int i = 0; i < 500 && cpu < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cpu = sampler.cpuOver(from, to);
  }
  // A clock tick of 10 ms at each end, and what the sampler itself took.
  EXPECT_GE(cpu, 0.28);
  EXPECT_LT(cpu, 0.30 + bench::secondsBetween(from, to) + 0.5);
  // Before the first reading there is nothing to start from.
  EXPECT_LT(sampler.cpuOver(from - std::chrono::hours(1), to), 0);
}

}  // namespace
