// What a benchmark reads of a running agent besides its replies: the full
// scans of a folder as its log tells them (reconciliations among them), a
// folder's row of its status report, and its CPU time sampled over a stretch
// that the log tells only afterwards. Also the CPUs a benchmark keeps itself
// and what it starts to.
//
// scansIn and utcMillis are plain functions of their text. folderStatus and
// waitForStatus send requests from the calling thread. CpuSampler reads
// /proc on a thread of its own; cpuOver may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/BenchAgent.h"

namespace bench {

using SystemTime = std::chrono::system_clock::time_point;

inline const char* const kReconciling = "reconciling the folder with what the upload worker holds (";
inline const char* const kReconciled = "[静态备份线程] reconciled: ";
inline const char* const kScanStopped = "[静态备份线程] 备份终止. ";

double secondsBetween(SystemTime from, SystemTime to);

// One full scan of a folder as the agent's log tells it: a reconciliation
// from its "reconciling" line to its "reconciled" line, any other from its
// opening line to its closing line.
struct LoggedScan {
  bool reconciling = false;
  SystemTime start;              // the "reconciling" line, else the opening line
  SystemTime end;                // the "reconciled" line, else the closing line
  SystemTime threadEnd;          // the closing line of its scan thread
  bool ended = false;            // false: stopped (a pause) before it reached every directory
  long long reportedMissed = 0;  // a reconciliation's "N entries sent that no change event had reported"
  double scanSeconds = 0;        // the closing line's "检索时间"
  double seconds() const { return secondsBetween(start, end); }
};

// Every full scan of `folder` in the agent's log, in order. A scan still
// running has no threadEnd (and, unless it is a reconciliation past its
// "reconciled" line, is not ended).
std::vector<LoggedScan> scansIn(const std::string& log, const std::string& folder);

// "2026-12-16T21:13:13.120Z", as the status report gives times, in
// milliseconds since the epoch; 0 for anything else (null: never).
long long utcMillis(const std::string& text);

// The first folder's row of the agent's status report; `state` is empty when
// there is none (no reply, no folder).
struct FolderView {
  std::string state;
  long long lastReconciledMs = 0;
  long long scanStartedMs = 0;
  long long scanEndedMs = 0;
  long long missedByEvents = -1;
};
FolderView folderStatus(Agent& agent);
// Asks for the status every `pollMs` until `condition` holds; the last row
// read, its state empty when the time ran out.
FolderView waitForStatus(Agent& agent, const std::function<bool(const FolderView&)>& condition, double timeoutSeconds,
                         int pollMs);

// The CPU time (utime + stime) of a process, read every 10 ms, so that the
// CPU over a stretch told afterwards can be looked up: from the last reading
// at or before its start to the first at or after its end. The kernel counts
// in clock ticks (10 ms), which each figure carries.
class CpuSampler {
 public:
  explicit CpuSampler(pid_t pid);
  ~CpuSampler();
  CpuSampler(const CpuSampler&) = delete;
  CpuSampler& operator=(const CpuSampler&) = delete;

  // Negative when no reading lies on one side.
  double cpuOver(SystemTime from, SystemTime to) const;

 private:
  void run();

  const pid_t pid_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::pair<SystemTime, double>> samples_;  // guarded by mutex_, in time order
  std::thread thread_;                                  // last: started once the rest exists
};

// Keeps the calling thread, and every thread and process started from it
// from now on, on the first `count` CPUs it may use; their numbers ("0,1").
// Throws when the affinity cannot be read or set.
std::string confineToCpus(long long count);

}  // namespace bench
