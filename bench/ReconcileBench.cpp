#include "bench/ReconcileBench.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/AgentReadings.h"
#include "bench/BenchAgent.h"
#include "tests/support/TestDir.h"
#include "tools/peers/RecordWriter.h"

namespace bench {

namespace {

long long unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double megabytes(long long kb) { return static_cast<double>(kb) / 1024; }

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
  std::vector<LoggedScan> measured;  // the reconciliations measured, in order
  std::vector<double> cpu;           // the agent's over each
  std::vector<LoggedScan> rescans;   // the full scans asked for by start, to resume after a job alone
  std::vector<double> rescanCpu;     // the agent's over each
  std::vector<long long> idleKb;     // resident right before each
  std::vector<long long> peakKb;     // peak during each; -1 when its reset came late
  std::vector<JobRun> jobs;
  long long requests = 0;  // after the first full scan, accepted or not
  long long tasks = 0;
  long long missedByEvents = -1;
  long long reportedMissed = 0;
  long long reconciliations = 0;
  long long stops = 0;  // full scans stopped part way (a pause that met one)
};

bool expectCodeZero(const testsupport::HttpReply& reply) {
  const nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  return reply.received && body.is_object() && body.value("code", -1) == 0;
}

// Pauses the folder and waits for the status to say so.
void pauseFolder(Agent& agent, const std::string& folder) {
  if (!expectCodeZero(agent.process().get("/backup/pause?absPath=" + folder))) {
    throw std::runtime_error("the pause was refused");
  }
  const FolderView paused = waitForStatus(
      agent, [](const FolderView& view) { return view.state == "paused"; }, 30, 20);
  if (paused.state.empty()) throw std::runtime_error("the folder did not pause");
}

// Pauses the folder early in the pause between two reconciliations, where no
// reconciliation starts for at least the interval less the half second this
// allows for the benchmark's own delay.
void pauseBetweenReconciliations(Agent& agent, const std::string& folder, double timeout) {
  const FolderView early = waitForStatus(
      agent,
      [](const FolderView& view) {
        return view.state == "idle" && view.lastReconciledMs > 0 && unixMsNow() - view.lastReconciledMs < 500;
      },
      timeout, 5);
  if (early.state.empty()) throw std::runtime_error("no reconciliation ended within " + fixed(timeout, 0) + " s");
  pauseFolder(agent, folder);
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
    if (waitForStatus(
            agent, [](const FolderView& v) { return v.scanEndedMs > 0 && v.state == "idle"; }, scanTimeout, 10)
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
      if (view.state.empty())
        throw std::runtime_error("no reconciliation ended within " + fixed(reconcileTimeout, 0) + " s");
      lastReconciled = view.lastReconciledMs;
      figures.peakKb.push_back(agent.peakKb());
      resetPeak();
      std::cout << "  reconciliation " << run + 1 << " of " << settings.runs << " ended" << std::endl;
    }

    if (settings.jobRuns > 0) {
      // Right after the last measured run: the gap before the next is the
      // interval.
      pauseFolder(agent, folder);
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
        if (waitForStatus(
                agent, [](const FolderView& v) { return v.state == "scanning"; }, reconcileTimeout, 2)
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
    const std::vector<LoggedScan> scans = scansIn(log, folder);
    if (scans.empty()) throw std::runtime_error("the log shows no full scan of the folder");
    figures.firstScanLine = scans.front().scanSeconds;
    // From the last CPU reading before a scan's start to the first after its
    // thread's closing line.
    auto cpuOf = [&](const LoggedScan& scan) {
      return sampler.cpuOver(scan.start, std::max(scan.end, scan.threadEnd) + std::chrono::milliseconds(1));
    };
    std::vector<LoggedScan> reconciliations;
    for (std::size_t i = 1; i < scans.size(); ++i) {
      const LoggedScan& scan = scans[i];
      if (!scan.ended) ++figures.stops;
      if (scan.reconciling) {
        reconciliations.push_back(scan);
        figures.reportedMissed += scan.reportedMissed;
      } else if (scan.ended) {
        figures.rescans.push_back(scan);
        figures.rescanCpu.push_back(cpuOf(scan));
      }
    }
    figures.reconciliations = static_cast<long long>(reconciliations.size());
    if (reconciliations.size() < static_cast<std::size_t>(settings.runs)) {
      throw std::runtime_error("the log shows " + std::to_string(reconciliations.size()) +
                               " reconciliations, fewer than the " + std::to_string(settings.runs) + " measured");
    }
    for (std::size_t run = 0; run < static_cast<std::size_t>(settings.runs); ++run) {
      const LoggedScan& reconciliation = reconciliations[run];
      if (!reconciliation.ended) {
        fail("reconciliation " + std::to_string(run + 1) + " did not reach its \"reconciled\" line");
        figures.peakKb[run] = -1;
        continue;
      }
      figures.measured.push_back(reconciliation);
      figures.cpu.push_back(cpuOf(reconciliation));
      // A peak reset that came after the run had started tells too little.
      if (resets[run] >= reconciliation.start) figures.peakKb[run] = -1;
    }
    for (JobRun& job : figures.jobs) {
      for (const LoggedScan& reconciliation : reconciliations) {
        const SystemTime from = std::max(job.start, reconciliation.start);
        const SystemTime to = std::min(job.end, reconciliation.ended ? reconciliation.end : reconciliation.threadEnd);
        if (to <= from) continue;
        job.covered += secondsBetween(from, to);
        ++job.reconciliations;
      }
    }
  }
  for (int i = 0; i < settings.finds; ++i) figures.finds.push_back(timeFind(folder));
  return figures;
}

std::string timeCell(const Summary& summary) { return fixed(summary.median, 3) + " (" + fixed(summary.best, 3) + ")"; }

std::string percent(double fraction) { return fixed(fraction * 100, 1) + "%"; }

// "0.75x (0.74x)": medians, then best runs.
std::string ratioCell(const Summary& value, const Summary& baseline) {
  return ratio(value.median / baseline.median) + " (" + ratio(value.best / baseline.best) + ")";
}

// The wall and CPU times of some scans, leaving out CPU figures that had no
// reading on one side.
struct ScanTimes {
  Summary wall, line, cpu;
  ScanTimes(const std::vector<LoggedScan>& scans, const std::vector<double>& cpus) {
    std::vector<double> walls, lines, known;
    for (const LoggedScan& scan : scans) {
      walls.push_back(scan.seconds());
      lines.push_back(scan.scanSeconds);
    }
    for (double c : cpus) {
      if (c >= 0) known.push_back(c);
    }
    wall = summarize(walls);
    line = summarize(lines);
    cpu = summarize(known);
  }
};

Summary findWall(const SizeFigures& f) {
  std::vector<double> walls;
  for (const Elapsed& e : f.finds) walls.push_back(e.wall);
  return summarize(walls);
}

Summary findCpu(const SizeFigures& f) {
  std::vector<double> cpus;
  for (const Elapsed& e : f.finds) cpus.push_back(e.cpu);
  return summarize(cpus);
}

void printCost(const SizeFigures& f) {
  section("One reconciliation of " + withThousands(f.entries) + " entries (medians; best runs in brackets)");
  const ScanTimes reconciliation(f.measured, f.cpu);
  const ScanTimes rescan(f.rescans, f.rescanCpu);
  const Summary find = findWall(f), findC = findCpu(f);
  Table table({"what", "runs", "wall s", "wall / find", "agent CPU s", "CPU / find CPU", "scan line s",
               "scan line / rescan's"});
  table.add({"find (baseline)", std::to_string(find.runs), timeCell(find), "1.00x", timeCell(findC), "1.00x", "", ""});
  table.add({"reconciliation", std::to_string(reconciliation.wall.runs), timeCell(reconciliation.wall),
             ratioCell(reconciliation.wall, find), timeCell(reconciliation.cpu), ratioCell(reconciliation.cpu, findC),
             timeCell(reconciliation.line),
             f.rescans.empty() ? std::string("-") : ratioCell(reconciliation.line, rescan.line)});
  if (!f.rescans.empty()) {
    table.add({"full scan asked by start", std::to_string(rescan.wall.runs), timeCell(rescan.wall),
               ratioCell(rescan.wall, find), timeCell(rescan.cpu), ratioCell(rescan.cpu, findC), timeCell(rescan.line),
               "1.00x"});
  }
  table.print();
  std::cout
      << "  find: `find TREE -printf '%p %T@\\n' > /dev/null`, warm cache, run before and after the agent.\n"
         "  reconciliation: wall from the \"reconciling\" line to the \"reconciled\" line (log timestamps, ms);\n"
         "  agent CPU: its utime+stime from the last reading before that to the first after the scan's\n"
         "  closing line (read every 10 ms, counted in 10 ms ticks); scan line: the closing line's \"检索时间\".\n"
         "  full scan asked by start: the rescans that resume the folder after each job run alone, also\n"
         "  through the record snapshot, without placing every watch again (wall: opening to closing line).\n"
         "  The first full scan, the worker recording every entry: "
      << fixed(f.firstScanCaller, 2) << " s from addPath until the worker held every entry (scan line "
      << fixed(f.firstScanLine, 2) << " s); tree made in " << fixed(f.treeSeconds, 1) << " s.\n";
}

void printMemory(const std::vector<SizeFigures>& all) {
  section("Memory, and what the reconciliations sent");
  Table table({"entries", "idle RSS MB", "peak during MB", "peak / idle", "after the first full scan MB",
               "reconciliations", "upload requests", "entries sent", "missedByEvents", "stopped scans"});
  for (const SizeFigures& f : all) {
    std::vector<double> idle, peak;
    for (std::size_t i = 0; i < f.peakKb.size(); ++i) {
      if (f.peakKb[i] < 0) continue;
      idle.push_back(megabytes(f.idleKb[i]));
      peak.push_back(megabytes(f.peakKb[i]));
    }
    const Summary idleMb = summarize(idle), peakMb = summarize(peak);
    table.add({withThousands(f.entries), idle.empty() ? "-" : fixed(idleMb.median, 1),
               idle.empty() ? "-" : fixed(peakMb.median, 1) + " (most " + fixed(peakMb.worst, 1) + ")",
               idle.empty() ? "-" : ratio(peakMb.median / idleMb.median), fixed(megabytes(f.firstScanKb), 1),
               withThousands(f.reconciliations), withThousands(f.requests), withThousands(f.tasks),
               std::to_string(f.missedByEvents), std::to_string(f.stops)});
  }
  table.print();
  std::cout
      << "  idle RSS: the agent's resident memory (VmRSS) right before a measured reconciliation; peak during:\n"
         "  its VmHWM, reset then (clear_refs) and read once the reconciliation had ended (runs whose reset came\n"
         "  after their start are left out). After the first full scan: VmHWM since the start. Requests and\n"
         "  entries: what the worker received after the first full scan (reconciliations and rescans);\n"
         "  missedByEvents: the status's at the end; stopped scans: full scans stopped part way (a pause).\n";
}

void printJob(const std::vector<SizeFigures>& all, const std::string& command) {
  section("A foreground job beside reconciliations (medians; best runs in brackets)");
  std::cout << "  job: " << command << "\n";
  Table table({"entries", "job alone s", "job beside s", "slowdown", "reconciliation cover", "slowdown while covered",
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
    // Under half covered, the job's own spread divided by the cover says
    // nothing.
    const bool covered = !whileCovered.empty() && c.median >= 0.5;
    table.add({withThousands(f.entries), timeCell(a), timeCell(d),
               percent(d.median / a.median - 1) + " (" + percent(d.best / a.best - 1) + ")", percent(c.median),
               covered ? percent(summarize(whileCovered).median) : std::string("- (under half)"),
               fixed(summarize(count).median, 0), fixed(agentCpu / window, 2) + " cores"});
  }
  table.print();
  std::cout << "  alone: with the folder paused (the agent idle). beside: started as a reconciliation started, each\n"
               "  next one following the last by the interval. cover: the share of the job's time during which a\n"
               "  reconciliation ran (log timestamps); slowdown while covered: per run, the job's extra time over\n"
               "  the time it was covered, shown where the cover is at least half. agent CPU: its utime+stime over\n"
               "  the job, per second of the job.\n";
}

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

  for (const SizeFigures& f : all) printCost(f);
  printMemory(all);
  if (settings.jobRuns > 0) printJob(all, settings.job);

  section("Targets");
  for (const SizeFigures& f : all) {
    const ScanTimes reconciliation(f.measured, f.cpu);
    std::cout << "  " << withThousands(f.entries) << " entries: one reconciliation costs "
              << ratio(reconciliation.wall.median / findWall(f).median) << " find's wall time and "
              << ratio(reconciliation.cpu.median / findCpu(f).median)
              << " its CPU (what it costs, as a ratio to find: measured, no numeric target)"
              << "; nothing sent: " << (f.tasks == 0 && f.requests == 0 ? "met" : "NOT MET") << " (" << f.requests
              << " requests, " << f.tasks << " entries)"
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
  return anyFailed() ? 1 : 0;
}

}  // namespace bench
