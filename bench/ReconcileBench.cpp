#include "bench/ReconcileBench.h"

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchAgent.h"
#include "tests/support/TestDir.h"
#include "tools/peers/RecordWriter.h"

namespace bench {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

const char* const kReconciling = "reconciling the folder with what the upload worker holds (";
const char* const kReconciled = "[静态备份线程] reconciled: ";
const char* const kStopped = "[静态备份线程] 备份终止. ";

bool failed = false;
void fail(const std::string& message) {
  failed = true;
  std::cerr << "FAILED: " << message << "\n";
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

double secondsBetween(SystemTime from, SystemTime to) { return std::chrono::duration<double>(to - from).count(); }

long long unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double megabytes(long long kb) { return static_cast<double>(kb) / 1024; }

// One reconciliation as the agent's log tells it.
struct Reconciliation {
  SystemTime start;      // the "reconciling" line
  SystemTime end;        // the "reconciled" line
  SystemTime threadEnd;  // the closing line of its scan thread, right after
  bool ended = false;    // false: stopped (a pause) before it reached every directory
  long long reportedMissed = 0;
  double scanSeconds = 0;  // the closing line's "检索时间"
  double seconds() const { return secondsBetween(start, end); }
};

// Every reconciliation of `folder` in the log, in order; *stops counts the
// full scans of the folder that were stopped part way.
std::vector<Reconciliation> reconciliationsIn(const std::string& log, const std::string& folder, long long* stops) {
  std::vector<Reconciliation> found;
  bool open = false;         // the last one has not reached its "reconciled" line
  bool closingLine = false;  // the last one's scan thread has not written its closing line
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = logTime(line);
    if (!at) continue;
    if (line.find(kStopped) != std::string::npos && endsWith(line, folder)) ++*stops;
    if (line.find(kReconciling) != std::string::npos && endsWith(line, ": " + folder)) {
      found.emplace_back();
      found.back().start = *at;
      open = true;
      closingLine = false;
      continue;
    }
    if (found.empty()) continue;
    Reconciliation& last = found.back();
    const std::size_t reconciled = line.find(kReconciled);
    if (open && reconciled != std::string::npos && endsWith(line, ": " + folder)) {
      last.end = *at;
      last.ended = true;
      last.reportedMissed = std::atoll(line.c_str() + reconciled + std::string(kReconciled).size());
      open = false;
      closingLine = true;
    } else if (line.find(kScanEnd) != std::string::npos && endsWith(line, "路径:" + folder)) {
      if (closingLine) {
        last.threadEnd = *at;
        last.scanSeconds = scanSecondsOf(line).value_or(0);
      }
      // A scan that closes without the "reconciled" line was stopped.
      open = false;
      closingLine = false;
    }
  }
  return found;
}

// "2026-12-16T21:13:13.120Z" in milliseconds since the epoch; 0 for null.
long long utcMillis(const nlohmann::json& value) {
  if (!value.is_string()) return 0;
  std::tm parts{};
  int millis = 0;
  if (std::sscanf(value.get<std::string>().c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7) {
    return 0;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<long long>(timegm(&parts)) * 1000 + millis;
}

// The folder's row of the agent's status report.
struct FolderView {
  std::string state;
  long long lastReconciledMs = 0;
  long long scanStartedMs = 0;
  long long scanEndedMs = 0;
  long long missedByEvents = -1;
};

FolderView folderStatus(Agent& agent) {
  const testsupport::HttpReply reply = agent.process().get("/backup/status", {}, 10000);
  const nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  FolderView view;
  if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) return view;
  const nlohmann::json& folders = body["data"].value("folders", nlohmann::json::array());
  if (!folders.is_array() || folders.empty() || !folders[0].is_object()) return view;
  const nlohmann::json& folder = folders[0];
  view.state = folder.value("state", "");
  view.lastReconciledMs = utcMillis(folder.value("lastReconciled", nlohmann::json()));
  view.scanStartedMs = utcMillis(folder.value("scanStarted", nlohmann::json()));
  view.scanEndedMs = utcMillis(folder.value("scanEnded", nlohmann::json()));
  view.missedByEvents = folder.value("missedByEvents", -1LL);
  return view;
}

// Polls the folder's status every `pollMs` until `condition` holds; the last
// status read (its state empty when the time ran out).
FolderView waitForStatus(Agent& agent, const std::function<bool(const FolderView&)>& condition,
                         double timeoutSeconds, int pollMs) {
  FolderView view;
  const bool held = waitFor(
      [&] {
        view = folderStatus(agent);
        return condition(view);
      },
      timeoutSeconds, pollMs);
  if (!held) view.state.clear();
  return view;
}

// The agent's CPU time (utime + stime), read every 10 ms on a thread of its
// own, so that the CPU over a stretch the log tells afterwards can be looked
// up: from the last reading before its start to the first after its end.
// The kernel counts in clock ticks (10 ms), which each figure carries.
class CpuSampler {
 public:
  explicit CpuSampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~CpuSampler() {
    stop_.store(true);
    thread_.join();
  }
  CpuSampler(const CpuSampler&) = delete;
  CpuSampler& operator=(const CpuSampler&) = delete;

  // Negative when no reading lies on one side.
  double cpuOver(SystemTime from, SystemTime to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    double before = -1;
    for (const auto& [at, cpu] : samples_) {
      if (at <= from) before = cpu;
      if (at >= to) return before < 0 ? -1 : cpu - before;
    }
    return -1;
  }

 private:
  void run() {
    while (!stop_.load()) {
      const double cpu = cpuSeconds(pid_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.emplace_back(std::chrono::system_clock::now(), cpu);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const pid_t pid_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::pair<SystemTime, double>> samples_;  // guarded by mutex_
  std::thread thread_;                                  // last: started once the rest exists
};

// Keeps this thread, and every thread and process started from it from now
// on (the worker, the agent, find, the job), on the first `count` CPUs it
// may use; their numbers.
std::string confineToCpus(long long count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("sched_getaffinity failed");
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::string list;
  long long taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &chosen);
    list += (taken++ > 0 ? "," : "") + std::to_string(cpu);
  }
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) throw std::runtime_error("sched_setaffinity failed");
  return list;
}

struct Settings {
  int runs = 5;
  int finds = 5;
  int jobRuns = 5;
  long long interval = 1;
  std::string job;  // the foreground job's command
};

// One job run: alone with the folder paused, then from a reconciliation's
// start on.
struct JobRun {
  double alone = 0;
  double during = 0;
  SystemTime start, end;  // of the run beside the reconciliations
  double agentCpu = 0;    // over it
  double covered = 0;     // seconds of it during which a reconciliation ran
  int reconciliations = 0;
};

struct SizeFigures {
  long long entries = 0;
  double treeSeconds = 0;
  std::vector<Elapsed> finds;
  double firstScanCaller = 0;  // addPath sent until the worker holds every entry
  double firstScanLine = 0;
  long long firstScanKb = 0;
  std::vector<Reconciliation> measured;  // the runs, in order
  std::vector<double> cpu;               // the agent's over each
  std::vector<long long> idleKb;         // resident right before each
  std::vector<long long> peakKb;         // peak during each; -1 when its reset came late
  std::vector<JobRun> jobs;
  long long requests = 0;  // after the first full scan, accepted or not
  long long tasks = 0;
  long long missedByEvents = -1;
  long long reportedMissed = 0;
  long long reconciliations = 0;
  long long stops = 0;
};

bool expectCodeZero(const testsupport::HttpReply& reply) {
  const nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  return reply.received && body.is_object() && body.value("code", -1) == 0;
}

// Pauses the folder early in the pause between two reconciliations, where no
// reconciliation runs for at least the interval (less the half second this
// allows for the bench's own delay), and waits for the pause to hold.
void pauseBetweenReconciliations(Agent& agent, const std::string& folder, double timeout) {
  const FolderView early = waitForStatus(
      agent,
      [](const FolderView& view) {
        return view.state == "idle" && view.lastReconciledMs > 0 && unixMsNow() - view.lastReconciledMs < 500;
      },
      timeout, 5);
  if (early.state.empty()) throw std::runtime_error("no reconciliation ended within " + fixed(timeout, 0) + " s");
  if (!expectCodeZero(agent.process().get("/backup/pause?absPath=" + folder))) {
    throw std::runtime_error("the pause was refused");
  }
  if (waitForStatus(agent, [](const FolderView& view) { return view.state == "paused"; }, 30, 20).state.empty()) {
    throw std::runtime_error("the folder did not pause");
  }
}

SizeFigures measureSize(long long size, const Settings& settings) {
  SizeFigures figures;
  testsupport::TestDir treeDir("kelvra-bench-reconcile");
  const std::string folder = treeDir / "Pictures";
  const auto treeStart = Clock::now();
  figures.entries = makeTree(folder, size).entries();
  figures.treeSeconds = secondsSince(treeStart);
  std::cout << "  tree of " << withThousands(figures.entries) << " entries made in " << fixed(figures.treeSeconds, 1)
            << " s: " << folder << std::endl;
  timeFind(folder);  // warms the page cache and the dentry cache
  for (int i = 0; i < settings.finds; ++i) figures.finds.push_back(timeFind(folder));

  const double scanTimeout = 120 + static_cast<double>(figures.entries) / 2000;
  // A reconciliation is due `interval` after the last one ended and starts
  // within the maintenance thread's next second.
  const double reconcileTimeout = static_cast<double>(settings.interval) + 5 + scanTimeout;
  {
    // The agent logs in to a plain worker first, to be told where its record
    // database lies; the recording worker on that database takes its place.
    auto plain = std::make_unique<BenchWorker>(false);
    const std::string interval = std::to_string(settings.interval);
    Agent agent(plain->baseUrl(), 1,
                {{"KELVRA_RECONCILE_SECONDS", interval}, {"KELVRA_RECONCILE_REMOTE_SECONDS", interval}});
    std::string error;
    const std::unique_ptr<peers::RecordWriter> writer = peers::RecordWriter::open(agent.databasePath(), &error);
    if (writer == nullptr) throw std::runtime_error("cannot open the record database: " + error);
    BenchWorker worker(false, writer.get());  // after the writer: ended before it
    agent.login(worker.baseUrl());
    plain.reset();

    const auto sent = Clock::now();
    agent.addFolders({folder});
    if (!waitFor([&] { return worker.tasks() >= figures.entries; }, scanTimeout, 5)) {
      throw std::runtime_error("the first full scan sent " + std::to_string(worker.tasks()) + " of " +
                               std::to_string(figures.entries) + " entries within " + fixed(scanTimeout, 0) + " s");
    }
    figures.firstScanCaller = secondsSince(sent);
    // Its end, as the status tells it at once: the first reconciliation is
    // due `interval` later, and the peak memory is reset before it.
    if (waitForStatus(agent, [](const FolderView& v) { return v.scanEndedMs > 0 && v.state == "idle"; }, scanTimeout,
                      10)
            .state.empty()) {
      throw std::runtime_error("the first full scan did not end");
    }
    figures.firstScanKb = agent.peakKb();
    if (worker.tasks() != figures.entries) {
      fail("the first full scan sent " + std::to_string(worker.tasks()) + " entries, expected " +
           std::to_string(figures.entries));
    }
    const long long requestsBefore = worker.requests() + worker.failedRequests();
    const long long tasksBefore = worker.tasks();

    CpuSampler sampler(agent.pid());
    std::vector<SystemTime> resets;
    auto resetPeak = [&] {
      resetPeakRss(agent.pid());
      resets.push_back(std::chrono::system_clock::now());
      figures.idleKb.push_back(agent.residentKb());
    };
    resetPeak();
    long long lastReconciled = 0;
    for (int run = 0; run < settings.runs; ++run) {
      const FolderView view = waitForStatus(
          agent, [&](const FolderView& v) { return v.lastReconciledMs > lastReconciled && v.state == "idle"; },
          reconcileTimeout, 20);
      if (view.state.empty()) throw std::runtime_error("no reconciliation ended within " + fixed(reconcileTimeout, 0) + " s");
      lastReconciled = view.lastReconciledMs;
      figures.peakKb.push_back(agent.peakKb());
      resetPeak();
      std::cout << "  reconciliation " << run + 1 << " of " << settings.runs << " ended" << std::endl;
    }

    if (settings.jobRuns > 0) {
      // Right after the last measured run: the gap before the next is the
      // interval.
      if (!expectCodeZero(agent.process().get("/backup/pause?absPath=" + folder)) ||
          waitForStatus(agent, [](const FolderView& v) { return v.state == "paused"; }, 30, 20).state.empty()) {
        throw std::runtime_error("the folder did not pause");
      }
      timeCommand(settings.job);  // warm-up: its input in the page cache
      for (int run = 0; run < settings.jobRuns; ++run) {
        JobRun job;
        job.alone = timeCommand(settings.job);
        // The folder resumes with a full scan, which sends nothing either;
        // the reconciliation follows it by the interval.
        const FolderView before = folderStatus(agent);
        agent.startScan(folder);
        if (waitForStatus(
                agent,
                [&](const FolderView& v) {
                  return v.scanStartedMs > before.scanStartedMs && v.scanEndedMs >= v.scanStartedMs &&
                         v.state == "idle";
                },
                scanTimeout, 10)
                .state.empty()) {
          throw std::runtime_error("the full scan after the pause did not end");
        }
        if (waitForStatus(agent, [](const FolderView& v) { return v.state == "scanning"; }, reconcileTimeout, 2)
                .state.empty()) {
          throw std::runtime_error("no reconciliation started within " + fixed(reconcileTimeout, 0) + " s");
        }
        const double cpuBefore = cpuSeconds(agent.pid());
        job.start = std::chrono::system_clock::now();
        job.during = timeCommand(settings.job);
        job.end = std::chrono::system_clock::now();
        job.agentCpu = cpuSeconds(agent.pid()) - cpuBefore;
        figures.jobs.push_back(job);
        pauseBetweenReconciliations(agent, folder, reconcileTimeout);
        std::cout << "  job run " << run + 1 << " of " << settings.jobRuns << ": alone " << fixed(job.alone, 3)
                  << " s, beside reconciliations " << fixed(job.during, 3) << " s" << std::endl;
      }
    }

    figures.missedByEvents = folderStatus(agent).missedByEvents;
    figures.requests = worker.requests() + worker.failedRequests() - requestsBefore;
    figures.tasks = worker.tasks() - tasksBefore;
    const std::string log = agent.process().logThroughNow();
    const std::vector<Reconciliation> all = reconciliationsIn(log, folder, &figures.stops);
    const std::vector<std::string> scanEnds = linesWith(log, kScanEnd);
    if (!scanEnds.empty()) figures.firstScanLine = scanSecondsOf(scanEnds.front()).value_or(0);
    figures.reconciliations = static_cast<long long>(all.size());
    for (const Reconciliation& reconciliation : all) figures.reportedMissed += reconciliation.reportedMissed;
    if (all.size() < static_cast<std::size_t>(settings.runs)) {
      throw std::runtime_error("the log shows " + std::to_string(all.size()) + " reconciliations, fewer than the " +
                               std::to_string(settings.runs) + " measured");
    }
    for (std::size_t run = 0; run < static_cast<std::size_t>(settings.runs); ++run) {
      const Reconciliation& reconciliation = all[run];
      if (!reconciliation.ended) {
        fail("reconciliation " + std::to_string(run + 1) + " did not reach its \"reconciled\" line");
        continue;
      }
      figures.measured.push_back(reconciliation);
      const SystemTime end = std::max(reconciliation.end, reconciliation.threadEnd) + std::chrono::milliseconds(1);
      figures.cpu.push_back(sampler.cpuOver(reconciliation.start, end));
      // A peak reset that came after the run had started tells too little.
      if (resets[run] >= reconciliation.start) figures.peakKb[run] = -1;
    }
    for (JobRun& job : figures.jobs) {
      for (const Reconciliation& reconciliation : all) {
        const SystemTime end = reconciliation.ended ? reconciliation.end : reconciliation.threadEnd;
        const SystemTime from = std::max(job.start, reconciliation.start);
        const SystemTime to = std::min(job.end, end);
        if (to <= from) continue;
        job.covered += secondsBetween(from, to);
        ++job.reconciliations;
      }
    }
  }
  for (int i = 0; i < settings.finds; ++i) figures.finds.push_back(timeFind(folder));
  return figures;
}

std::string timeCell(const Summary& summary) {
  return fixed(summary.median, 3) + " (" + fixed(summary.best, 3) + ")";
}

std::string percent(double fraction) { return fixed(fraction * 100, 1) + "%"; }

}  // namespace

int runReconcileBench(const Options& options) {
  const std::vector<long long> sizes = options.numbers(
      "sizes", options.flag("large") ? std::vector<long long>{100000, 1000000} : std::vector<long long>{100000});
  Settings settings;
  settings.runs = static_cast<int>(std::max<long long>(1, options.number("runs", 5)));
  settings.finds = static_cast<int>(std::max<long long>(1, options.number("finds", 5)));
  settings.jobRuns = static_cast<int>(std::max<long long>(0, options.number("job-runs", 5)));
  settings.interval = std::max<long long>(1, options.number("interval", 1));
  const long long jobMb = std::max<long long>(1, options.number("job-mb", 48));
  const long long cpus = std::max<long long>(0, options.number("cpus", 0));
  const std::string confined = cpus > 0 ? confineToCpus(cpus) : std::string();

  testsupport::TestDir jobDir("kelvra-bench-reconcile-job");
  const std::string input = jobDir / "job-input.txt";
  if (settings.jobRuns > 0) writeJobInput(input, jobMb);
  settings.job = "gzip -6 -c '" + input + "' > /dev/null";

  std::cout << "Reconciliation of an idle folder whose every entry is recorded; layout: albums of 99 folders of "
               "100 empty files; "
            << settings.runs << " reconciliations measured, " << settings.finds << " find runs before and after, "
            << settings.jobRuns << " job runs; reconciliation interval " << settings.interval << " s\n"
            << (confined.empty() ? "all CPUs (" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + ")"
                                 : "confined to CPUs " + confined)
            << "; load average at start: " << loadAverage() << std::endl;
  std::vector<SizeFigures> all;
  for (long long size : sizes) all.push_back(measureSize(size, settings));

  section("One reconciliation against find (medians; best runs in brackets)");
  Table cost({"entries", "find s", "find CPU s", "reconciliation s", "/ find", "scan line s", "agent CPU s",
              "CPU / find CPU", "first full scan s"});
  for (const SizeFigures& f : all) {
    std::vector<double> findWall, findCpu, walls, lines;
    for (const Elapsed& e : f.finds) {
      findWall.push_back(e.wall);
      findCpu.push_back(e.cpu);
    }
    for (const Reconciliation& r : f.measured) {
      walls.push_back(r.seconds());
      lines.push_back(r.scanSeconds);
    }
    std::vector<double> cpu;
    for (double c : f.cpu) {
      if (c >= 0) cpu.push_back(c);
    }
    const Summary find = summarize(findWall), findC = summarize(findCpu), wall = summarize(walls);
    const Summary line = summarize(lines), agentCpu = summarize(cpu);
    cost.add({withThousands(f.entries), timeCell(find), timeCell(findC), timeCell(wall),
              ratio(wall.median / find.median) + " (" + ratio(wall.best / find.best) + ")", timeCell(line),
              timeCell(agentCpu), ratio(agentCpu.median / findC.median) + " (" + ratio(agentCpu.best / findC.best) + ")",
              fixed(f.firstScanCaller, 2) + " (line " + fixed(f.firstScanLine, 2) + ")"});
  }
  cost.print();
  std::cout << "  find: `find TREE -printf '%p %T@\\n' > /dev/null`, warm cache, run before and after. reconciliation:\n"
               "  the \"reconciling\" line to the \"reconciled\" line (log timestamps, ms); scan line: the \"检索时间\" of\n"
               "  its full scan's closing line. agent CPU: utime+stime of the agent from the last reading before the\n"
               "  \"reconciling\" line to the first after the closing line (read every 10 ms, counted in 10 ms ticks).\n"
               "  first full scan: addPath sent until the worker, recording every entry, held them all.\n";

  section("Memory and what the reconciliations sent");
  Table memory({"entries", "idle RSS MB", "peak during MB", "peak / idle", "after the first full scan MB",
                "reconciliations", "upload requests", "entries sent", "missedByEvents", "stopped scans"});
  for (const SizeFigures& f : all) {
    std::vector<double> idle, peak;
    for (std::size_t i = 0; i < f.peakKb.size(); ++i) {
      if (f.peakKb[i] < 0) continue;
      idle.push_back(megabytes(f.idleKb[i]));
      peak.push_back(megabytes(f.peakKb[i]));
    }
    const Summary idleMb = summarize(idle), peakMb = summarize(peak);
    memory.add({withThousands(f.entries), fixed(idleMb.median, 1),
                fixed(peakMb.median, 1) + " (most " + fixed(peakMb.worst, 1) + ")",
                idle.empty() ? "-" : ratio(peakMb.median / idleMb.median), fixed(megabytes(f.firstScanKb), 1),
                withThousands(f.reconciliations), withThousands(f.requests), withThousands(f.tasks),
                std::to_string(f.missedByEvents), std::to_string(f.stops)});
  }
  memory.print();
  std::cout << "  idle RSS: the agent's resident memory right after the run before (VmRSS); peak during: VmHWM reset\n"
               "  then (clear_refs) and read once the run had ended; runs whose reset came after their start are\n"
               "  left out. Requests and entries: what the worker received after the first full scan, all runs and\n"
               "  the job's included; missedByEvents: the status's; stopped scans: the log's \"备份终止\" lines of\n"
               "  the folder (a pause that met a reconciliation).\n";

  if (settings.jobRuns > 0) {
    section("A foreground job beside reconciliations (medians; best runs in brackets)");
    std::cout << "  job: " << settings.job << "\n";
    Table job({"entries", "job alone s", "job beside s", "slowdown", "reconciliation cover", "slowdown while covered",
               "reconciliations per job", "agent CPU beside the job"});
    for (const SizeFigures& f : all) {
      std::vector<double> alone, during, cover, whileCovered, count;
      double agentCpu = 0, window = 0;
      for (const JobRun& run : f.jobs) {
        alone.push_back(run.alone);
        during.push_back(run.during);
        cover.push_back(run.covered / run.during);
        if (run.covered > 0) whileCovered.push_back((run.during - run.alone) / run.covered);
        count.push_back(run.reconciliations);
        agentCpu += run.agentCpu;
        window += run.during;
      }
      const Summary a = summarize(alone), d = summarize(during), c = summarize(cover);
      job.add({withThousands(f.entries), timeCell(a), timeCell(d),
               percent(d.median / a.median - 1) + " (" + percent(d.best / a.best - 1) + ")", percent(c.median),
               whileCovered.empty() ? "-" : percent(summarize(whileCovered).median), fixed(summarize(count).median, 0),
               fixed(agentCpu / window, 2) + " cores"});
    }
    job.print();
    std::cout << "  alone: with the folder paused (the agent idle). beside: started as a reconciliation started, the\n"
                 "  next following each one by the interval. cover: the share of the job's time during which one\n"
                 "  ran (log timestamps); slowdown while covered: per run, the job's extra time over the time it\n"
                 "  was covered. agent CPU: its utime+stime over the job, per second of it.\n";
  }

  section("Targets");
  for (const SizeFigures& f : all) {
    std::vector<double> findWall, walls;
    for (const Elapsed& e : f.finds) findWall.push_back(e.wall);
    for (const Reconciliation& r : f.measured) walls.push_back(r.seconds());
    const double costRatio = summarize(walls).median / summarize(findWall).median;
    std::cout << "  " << withThousands(f.entries) << " entries: one reconciliation costs " << ratio(costRatio)
              << " find's wall time (what it costs, as a ratio to find: measured, no numeric target)"
              << "; nothing sent: " << (f.tasks == 0 && f.requests == 0 ? "met" : "NOT MET") << " ("
              << f.requests << " requests, " << f.tasks << " entries)"
              << "; missedByEvents = 0: " << (f.missedByEvents == 0 && f.reportedMissed == 0 ? "met" : "NOT MET")
              << " (" << f.missedByEvents << ", logged " << f.reportedMissed << ")\n";
    if (f.tasks != 0 || f.requests != 0) {
      fail(withThousands(f.entries) + " entries: the reconciliations of a recorded folder sent " +
           std::to_string(f.requests) + " requests with " + std::to_string(f.tasks) + " entries");
    }
    if (f.missedByEvents != 0 || f.reportedMissed != 0) {
      fail(withThousands(f.entries) + " entries: missedByEvents is " + std::to_string(f.missedByEvents) +
           " (the log's reconciled lines: " + std::to_string(f.reportedMissed) + ")");
    }
  }
  std::cout << "load average at end: " << loadAverage() << "\n";
  return failed ? 1 : 0;
}

}  // namespace bench
