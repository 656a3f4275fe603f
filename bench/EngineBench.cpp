// Benchmarks of the backup engine, against the peer kit's upload worker,
// answering at once:
//
//   scan   full scan and rescan of a tree, in process (BackupDir) and with
//          the real agent binary, against `find` on the same tree, and the
//          agent's peak resident memory;
//   burst  the real agent with one scanned folder, 50,000 new files written
//          into it as fast as possible: how long until every one is
//          submitted, and whether the inotify queue overflowed;
//   idle   the real agent with ten scanned folders and no changes: CPU time
//          over the idle window;
//   cold   full scans from the caller with the page cache dropped before
//          each, alternating with find on a cold cache (needs root);
//   reconcile  what one reconciliation of an idle, recorded folder costs
//          (bench/ReconcileBench.cpp).
//
// Trees, homes and databases lie below $KELVRA_BENCH_ROOT (default /var/tmp)
// and are removed at the end; the agent processes are ended by their pid.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/HttpServer.h"
#include "backup/BackupDir.h"
#include "backup/UploadRecordSchema.h"
#include "backup/UploadRecords.h"
#include "base/Globals.h"
#include "base/SingletonInstance.h"
#include "bench/BenchAgent.h"
#include "bench/BenchSupport.h"
#include "bench/ReconcileBench.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/Process.h"
#include "tests/support/TestDir.h"
#include "tools/peerkit/LocalHttpServer.h"

namespace {

using bench::anyFailed;
using bench::fail;
using bench::fixed;
using bench::ratio;
using bench::withThousands;

// The options named here are listed again in main's table and their defaults sit in the run
// functions, so a new or changed option has to be edited in all three places.
const char* const kUsage =
    "usage: kelvra_bench_engine scan|burst|idle|neighbour|cold|reconcile [options]\n"
    "  scan   [--sizes N,N] [--large] [--runs N] [--finds N] [--no-agent] [--no-inprocess] [--mtime S]\n"
    "         tree sizes in entries (default 100000; --large: 100000,1000000); runs per mode (default 3);\n"
    "         every entry dated S seconds since 1970 (--mtime=-1: a tree dated before 1970)\n"
    "  burst  [--files N] [--dirs N] [--timeout S] [--rate FILES_PER_S]\n"
    "         (default 50000 files, 300 new directories, 120 s, as fast as possible)\n"
    "  idle   [--seconds S] [--folders N]            (default 60 s, 10 folders; the target is for 300 s)\n"
    "  neighbour [--entries N] [--large] [--runs N] [--job-mb N]\n"
    "         a CPU-bound foreground job alone and during full scans, per priority of the scans\n"
    "         (default 100000 entries, --large 1000000; 5 runs; a 48 MB file compressed by gzip -6)\n"
    "  cold   [--sizes N,N] [--large] [--runs N]\n"
    "         full scans and find, each after the page cache was dropped (root only; default 100000 entries,\n"
    "         --large 100000,1000000; 3 runs each)\n"
    "  reconcile [--sizes N,N] [--large] [--runs N] [--finds N] [--job-runs N] [--job-mb N] [--interval S] [--cpus N]\n"
    "         reconciliations of a recorded folder against find, and a job beside them (default 100000 entries,\n"
    "         --large 100000,1000000; 5 runs, 5 finds, 5 job runs of gzip -6 on 48 MB; interval 1 s; all CPUs)\n";

// Searched for in the agent's log after the burst. The text has to match the agent's own wording,
// because a log without it is reported as no overflow.
const char* const kOverflow = "inotify event queue overflowed";

using bench::Agent;
using bench::BenchWorker;
using bench::kClientSecret;
using bench::kScanEnd;
using bench::kUid;
using bench::linesWith;
using bench::scanSecondsOf;
using bench::waitFor;

// The in-process log: keeps the scan's closing lines, counts errors.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy taken under the sink's lock, since scan threads may log while the bench reads.
  // The mutex is the one base_sink holds around sink_it_, and it is not recursive, so sink_it_
  // must not call these getters.
  std::vector<std::string> scanEnds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return scanEnds_;
  }
  long long errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::string lastError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
  }

 protected:
  // Runs with mutex_ already held by base_sink, which is why the members are changed here without
  // a lock of their own. The payload is a view without a terminating zero, so the string is built
  // from pointer and length.
  void sink_it_(const spdlog::details::log_msg& message) override {
    const std::string text(message.payload.data(), message.payload.size());
    if (text.find(kScanEnd) != std::string::npos) scanEnds_.push_back(text);
    // The worker's accepting replies are logged at critical level: not errors.
    if (message.level == spdlog::level::err || message.level == spdlog::level::warn) {
      // Warnings count as well as errors, so a single warning during the in-process scans is
      // enough for scanInProcess to report a failure.
      ++errors_;
      lastError_ = text;
    }
  }
  // Lines are kept in memory as they arrive, so there is nothing to flush.
  void flush_() override {}

 private:
  std::vector<std::string> scanEnds_;
  long long errors_ = 0;
  std::string lastError_;
};

// The scans and the direct upload requests build their folder description here, so both speak of
// the same folder id and cloud name.
backupDirInfo_t folderInfo(const std::string& folder) {
  backupDirInfo_t info;
  info.dirId = 1;
  info.backupDir = folder;
  info.cloudDirName = "bench";
  return info;
}

// ---------------------------------------------------------------- scan

// On-CPU time of the threads of this process that appear after start(): the
// full-scan thread is the one that ran longest (the worker's connection
// threads are short). Polled, because the scan thread is gone at its end.
class NewThreadCpu {
 public:
  // Takes the list of threads that must not be counted. It has to run before the scan starts: a
  // scan thread already alive at this moment would be taken for an old one and skipped by poll().
  void start() {
    before_ = tids();
    seen_.clear();
  }
  // The first number in schedstat is the thread's time on a CPU in nanoseconds. A thread that ends
  // between the listing and the read makes the read fail, and its last good value stays in seen_.
  // What a thread runs after the last poll before its end is therefore missing from the figure.
  void poll() {
    for (const std::string& tid : tids()) {
      if (std::find(before_.begin(), before_.end(), tid) != before_.end()) continue;
      std::ifstream in("/proc/self/task/" + tid + "/schedstat");
      unsigned long long ns = 0;
      if (in >> ns) seen_[tid] = std::max(seen_[tid], ns);
    }
  }
  // Gives the largest value that poll() saw, in seconds, so 1,250,000,000 ns becomes 1.25. With no
  // new thread seen the result is 0.
  double longestSeconds() const {
    unsigned long long longest = 0;
    for (const auto& [tid, ns] : seen_) longest = std::max(longest, ns);
    return static_cast<double>(longest) / 1e9;
  }

 private:
  // Each entry of the directory is one thread id of this process; names starting with a dot are
  // the directory links. An empty list comes back when the directory cannot be opened.
  static std::vector<std::string> tids() {
    std::vector<std::string> out;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') out.emplace_back(entry->d_name);
    }
    closedir(dir);
    return out;
  }
  std::vector<std::string> before_;
  std::map<std::string, unsigned long long> seen_;
};

// Wall and CPU times of the runs of one mode.
struct Measured {
  // Both summaries are worked out anew on each add(), so they can be read at any time between
  // runs. They are results only: writing to them is undone by the next add().
  bench::Summary wall;
  bench::Summary cpu;
  void add(const bench::Elapsed& elapsed) {
    walls_.push_back(elapsed.wall);
    cpus_.push_back(elapsed.cpu);
    wall = bench::summarize(walls_);
    cpu = bench::summarize(cpus_);
  }
  // Adds the other side's single runs rather than its summary, so the median is that of all runs
  // together. Five finds before and five after the scans give one median over ten values, not a
  // median of two medians.
  void merge(const Measured& other) {
    for (std::size_t i = 0; i < other.walls_.size(); ++i) add({other.walls_[i], other.cpus_[i]});
  }
  // Tells a mode that did not run from one that took no time, which cpuCell needs to leave its
  // cell blank.
  bool empty() const { return walls_.empty(); }

 private:
  // The two lists run in parallel: the same index is the same run. merge() relies on that, so they
  // may only grow together, through add().
  std::vector<double> walls_, cpus_;
};

// The results for one tree size. scanInProcess and scanWithAgent each fill their own part, and a
// part whose mode was left out keeps its initial values, so the report checks which modes ran
// before it prints them.
struct ScanFigures {
  long long entries = 0;
  double treeSeconds = 0;
  Measured find, walkOne, walkTwo;
  Measured inFull, inRescan;
  bench::Summary inFullWall;
  bench::Summary uploadMs;  // one upload-task request of 800 entries, in process
  Measured agentFull, agentRescan;
  // From the caller's side: the command sent until the worker holds every
  // entry (full scan), or until the scan's closing line (rescan).
  Measured agentFullCaller, agentRescanCaller;
  bench::Summary addPathReplyMs;      // the addPath reply, sent until read
  double verifyWorstMs = 0;           // the slowest verify sent while a scan ran
  double statusWorstMs = 0;           // the slowest status request sent while a scan ran
  bench::Summary statusMs, verifyMs;  // all of them
  bool statusAgreed = true;           // the status's submitted count was the worker's after every full scan
  long long agentStartKb = 0, agentFullKb = 0, agentRescanKb = 0;
  double recordSeconds = 0;
};

// Full scans and rescans in this process: a BackupDir with the agent's own
// timing against the worker; the record database in a home of its own.
void scanInProcess(const std::string& folder, long long entries, int runs, ScanFigures& figures, CaptureSink& sink) {
  // The home is named in the environment before the database path is asked for below, which keeps
  // the bench's records out of the user's own. The directory goes away when this object leaves
  // scope.
  testsupport::TestDir home("kelvra-bench-home");
  setenv("KELVRA_BACKUP_HOME", home.path().c_str(), 1);
  // The same user id goes into the name of the record table below; with another one the scans and
  // the recorded rows would not belong together.
  g_uid.store(kUid);
  g_logout_.store(false);
  // A fresh worker for every run, so its counts are the run's.
  std::unique_ptr<BenchWorker> worker;
  // The client belongs to the singleton and outlives the workers made here, so it has to be told
  // the new address each time a worker is replaced.
  UploadClient* client = &SingletonInstance<HttpServer>::instance()->uploadClient();
  // The old worker is destroyed before the next one is made, so two never run side by side. The
  // client is pointed at the new address last, when there is a worker behind it.
  auto freshWorker = [&] {
    worker.reset();
    worker = std::make_unique<BenchWorker>(false);
    client->setWorkerPort(worker->baseUrl());
  };
  client->setPlatform("linux");
  client->setVersion(1);

  const std::string dbPath = records::databasePath();
  // The directory is the path up to its last slash and has to exist before the database is opened,
  // since SQLite creates a file but not the folders above it.
  testsupport::makeDirs(dbPath.substr(0, dbPath.rfind('/')));
  SqliteDb writer = bench::openRecordWriter(dbPath);
  const std::string table = records::tableName(kUid, folder);
  records::createRecordTable(writer.get(), table, true);

  // One scan from start to checks. expectedTasks is the number of entries the worker has to
  // receive: all of them while the record table is empty, none once the tree is recorded. wall is
  // null for rescans, whose outer time is not reported.
  auto runScan = [&](long long expectedTasks, Measured& measured, std::vector<double>* wall) {
    freshWorker();
    // The sink keeps the closing lines of all earlier scans, so this run is recognised by the
    // count rising by exactly one.
    const std::size_t endsBefore = sink.scanEnds().size();
    BackupDir::Services services;
    services.uploader = client;  // the real road: signed requests over HTTP
    BackupDir dir(folderInfo(folder), BackupDir::Timing(), services);
    // The list of old threads is taken after the worker and the BackupDir were made, so threads
    // they have already started do not compete for the longest time.
    NewThreadCpu threads;
    threads.start();
    const auto start = bench::Clock::now();
    dir.traversalDir(folder);
    // Each round also reads the thread times, because they cannot be read once the scan thread has
    // gone. The pause sets the grain of the outer wall time: the end is noticed up to about 5 ms
    // late.
    while (dir.traversalRunning()) {
      threads.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = bench::secondsSince(start);
    if (wall != nullptr) wall->push_back(seconds);
    const std::vector<std::string> ends = sink.scanEnds();
    // A run without its closing line has no time to report, so it returns before anything is added
    // to measured. The outer wall time was already kept above.
    if (ends.size() != endsBefore + 1) {
      fail("in-process scan wrote no closing line");
      return;
    }
    // The wall time is the scan's own figure from its closing line, not that of the polling loop,
    // and the CPU time is that of the busiest new thread. A line without a readable time counts as
    // 0.
    measured.add({scanSecondsOf(ends.back()).value_or(0), threads.longestSeconds()});
    const long long sent = worker->tasks();
    if (sent != expectedTasks) {
      fail("in-process scan submitted " + std::to_string(sent) + " entries, expected " + std::to_string(expectedTasks));
    }
  };

  std::vector<double> fullWall;
  // All full scans have to come before recordTree. Until then the table is empty and each scan
  // submits every entry; afterwards each entry has its row and the same scan must submit none.
  for (int r = 0; r < runs; ++r) runScan(entries, figures.inFull, &fullWall);
  const auto recordStart = bench::Clock::now();
  // The rows are written straight into the database rather than through the worker's replies, so
  // the rescans do not depend on what the full scans left behind. The row count is then held
  // against the tree.
  const long long rows = bench::recordTree(writer.get(), table, folder);
  figures.recordSeconds = bench::secondsSince(recordStart);
  if (rows != entries) fail("recorded " + std::to_string(rows) + " rows for " + std::to_string(entries) + " entries");
  for (int r = 0; r < runs; ++r) runScan(0, figures.inRescan, nullptr);

  // The cost of the requests on their own: full batches of the tree's paths.
  FileBatch batch;
  bench::walkTree(folder, [&](const std::string& path, long long mtime) {
    // The walk still visits the whole tree; only the first 800 paths are kept. A tree with fewer
    // entries gives a smaller batch, and uploadMs is then the time of that smaller request.
    if (batch.size() < 800) batch[path] = static_cast<unsigned long long>(mtime);
  });
  std::vector<double> uploads;
  freshWorker();
  // The same batch goes out thirty times, so the median covers the signing, the HTTP exchange and
  // the reply without any walking or record lookups.
  for (int i = 0; i < 30; ++i) {
    const auto start = bench::Clock::now();
    const UploadResult result = client->requestUpload(folderInfo(folder), batch);
    uploads.push_back(bench::millisecondsSince(start));
    if (result != UploadResult::Accepted) fail("an upload request was not accepted");
  }
  figures.uploadMs = bench::summarize(uploads);
  figures.inFullWall = bench::summarize(fullWall);
  worker.reset();
  if (sink.errors() > 0)
    fail("in-process scans logged " + std::to_string(sink.errors()) + " errors, last: " + sink.lastError());
  // Taken back before the home directory is removed at the return, so later code in this process
  // does not find a home that no longer exists.
  unsetenv("KELVRA_BACKUP_HOME");
}

// The same with the real agent binary, steered over its control endpoint.
// beforeFull, when given, runs before each full scan (the cold bench drops
// the caches there); then the rescans are left out.
void scanWithAgent(const std::string& folder, long long entries, int runs, ScanFigures& figures,
                   const std::function<void()>& beforeFull = {}) {
  // A fresh worker for every run, so its counts are the run's, named to the
  // agent by a new login.
  auto worker = std::make_unique<BenchWorker>(false);
  // Declared after the worker, so it is destroyed first: the agent is gone before the worker it
  // talks to.
  Agent agent(worker->baseUrl());
  agent.createTable(folder);
  // Read before the first scan as the base value. Peak memory is a high-water mark that does not
  // fall, so each stage has to be read before the next one starts.
  figures.agentStartKb = agent.peakKb();
  // The number of scans asked for so far, and with it the number of closing lines the agent's log
  // must hold. Zero also means that the folder has not been added yet.
  std::size_t ends = 0;
  // The limit grows with the tree: 100,000 entries give 120 + 50 = 170 s, and 1,000,000 give 120 +
  // 500 = 620 s.
  const double timeout = 120 + static_cast<double>(entries) / 2000;
  // Verify requests every 50 ms while a scan runs: the endpoint must answer
  // them at once.
  std::atomic<bool> scanning{false};
  // Ends the prober. It has to be set and the thread joined on each way out of this function,
  // because destroying a std::thread that is still joinable terminates the process.
  std::atomic<bool> done{false};
  std::atomic<long long> worstVerifyUs{0};
  std::atomic<long long> worstStatusUs{0};
  // Plain vectors without a lock: the prober alone writes them, and they are read only after
  // join().
  std::vector<double> statusMs, verifyMs;  // the prober's own
  // Sends one verify and one status request per round, one after the other, so the real interval
  // is 50 ms plus the time both take. The worst values need no compare-and-swap because this
  // thread is their only writer. Times are cut to whole microseconds, so 1.2345 ms is kept as
  // 1.234 ms.
  std::thread prober([&] {
    while (!done.load()) {
      if (scanning.load()) {
        auto sent = bench::Clock::now();
        agent.process().get("/backup/verify?absPath=/", {}, 30000);
        auto us = static_cast<long long>(bench::millisecondsSince(sent) * 1000);
        if (us > worstVerifyUs.load()) worstVerifyUs.store(us);
        verifyMs.push_back(static_cast<double>(us) / 1000);
        // The status command, as kelvra-ctl status --watch asks it.
        sent = bench::Clock::now();
        agent.process().get("/backup/status", {}, 30000);
        us = static_cast<long long>(bench::millisecondsSince(sent) * 1000);
        if (us > worstStatusUs.load()) worstStatusUs.store(us);
        statusMs.push_back(static_cast<double>(us) / 1000);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<double> replies;
  // Runs one scan and takes its time twice: into measured from the agent's closing line, into
  // fromCaller as seen from outside. An expectedTasks of 0 marks a rescan, which changes how the
  // outside time is taken.
  auto runScan = [&](long long expectedTasks, Measured& measured, Measured& fromCaller) {
    // The first scan uses the worker the agent was started with. Later ones get a new worker, and
    // the login has to follow before the scan is started, or the agent would still send to the old
    // address.
    if (ends > 0) {
      worker.reset();
      worker = std::make_unique<BenchWorker>(false);
      agent.login(worker->baseUrl());
    }
    const double cpuBefore = bench::cpuSeconds(agent.pid());
    // Two clocks for the same moment: the log's timestamps can only be compared with the system
    // clock, while the times taken in this process use the bench clock.
    const auto sentAt = std::chrono::system_clock::now();
    const auto sent = bench::Clock::now();
    // Raised before the command goes out, so the probes also cover the start of the scan.
    scanning.store(true);
    // Adding the folder starts its first scan, and the folder is added only once per agent. So
    // replies gets a single value for each tree, and its median and worst are the same number.
    if (ends == 0) {
      agent.addFolders({folder});
      replies.push_back(bench::millisecondsSince(sent));
    } else {
      agent.startScan(folder);
    }
    ++ends;
    double callerSeconds = 0;
    // For a full scan the clock stops when the worker has counted the last entry, which may be
    // before the agent writes its closing line. A rescan sends nothing the worker could count, so
    // its time is taken from the log further down.
    if (expectedTasks > 0) {
      waitFor([&] { return worker->tasks() >= expectedTasks; }, timeout, 1);
      callerSeconds = bench::secondsSince(sent);
    }
    // Waits for the closing line in both cases, since the CPU time and the scan's own duration are
    // read only once the scan is over.
    const bool ended = agent.waitForScanEnds(ends, timeout);
    scanning.store(false);
    if (!ended) {
      fail("the agent's scan did not end within " + fixed(timeout, 0) + " s");
      return;
    }
    const std::string endLine = agent.scanEnds().at(ends - 1);
    // The line's own timestamp is used rather than the moment it was noticed, which would add the
    // delay until the log was flushed and read. A scan sent at 10:00:00.000 with a line stamped
    // 10:00:00.150 counts as 0.15 s.
    if (expectedTasks == 0) {
      const auto endAt = bench::logTime(endLine);
      callerSeconds = endAt ? std::chrono::duration<double>(*endAt - sentAt).count() : 0;
    }
    // The agent's CPU time over the scan (and the idle second until the log
    // showed its end).
    measured.add({scanSecondsOf(endLine).value_or(0), bench::cpuSeconds(agent.pid()) - cpuBefore});
    // The CPU time is already in measured. The zero only fills the slot, so CPU ratios must not be
    // worked out from the caller-side figures.
    fromCaller.add({callerSeconds, 0});
    const long long sentTasks = worker->tasks();
    if (expectedTasks > 0) {
      // The folder's submitted count, as the status command gives it,
      // against what the worker received.
      const std::string status = agent.process().get("/backup/status", {}, 30000).body;
      // Takes the digits after the first such key in the reply, so "submitted":100000 gives
      // 100000. A reply without the key gives -1, which no count of the worker can equal, and so
      // fails the comparison.
      const std::string key = "\"submitted\":";
      const std::size_t at = status.find(key);
      const long long reported = at == std::string::npos ? -1 : std::atoll(status.c_str() + at + key.size());
      if (reported != sentTasks) {
        figures.statusAgreed = false;
        fail("the status says " + std::to_string(reported) + " entries were submitted, the worker received " +
             std::to_string(sentTasks));
      }
    }
    if (sentTasks != expectedTasks) {
      fail("the agent's scan submitted " + std::to_string(sentTasks) + " entries, expected " +
           std::to_string(expectedTasks));
    }
  };
  for (int r = 0; r < runs; ++r) {
    // Empties the records before each full scan but the first, whose table was just created, so
    // that no scan finds entries it could skip.
    if (r > 0) agent.clearTable(folder);
    // Runs before the clocks in runScan are started, so the work of the hook is not part of the
    // scan's time.
    if (beforeFull) beforeFull();
    runScan(entries, figures.agentFull, figures.agentFullCaller);
  }
  figures.agentFullKb = agent.peakKb();
  // The cold bench needs only the full-scan times. The prober is still joined here, and the reply,
  // verify and status figures keep their initial values.
  if (beforeFull) {
    done.store(true);
    prober.join();
    return;
  }
  // From here on the table holds a row for each entry, so the rescans below must submit nothing.
  const long long rows = bench::recordTree(agent.records(), agent.table(folder), folder);
  if (rows != entries) fail("recorded " + std::to_string(rows) + " rows for " + std::to_string(entries) + " entries");
  for (int r = 0; r < runs; ++r) runScan(0, figures.agentRescan, figures.agentRescanCaller);
  figures.agentRescanKb = agent.peakKb();
  done.store(true);
  // The join comes before the summaries because the prober may still be adding to its two vectors
  // until then.
  prober.join();
  figures.addPathReplyMs = bench::summarize(replies);
  figures.verifyWorstMs = static_cast<double>(worstVerifyUs.load()) / 1000;
  figures.statusWorstMs = static_cast<double>(worstStatusUs.load()) / 1000;
  figures.statusMs = bench::summarize(statusMs);
  figures.verifyMs = bench::summarize(verifyMs);
}

void timeFinds(const std::string& tree, int runs, Measured& into) {
  bench::timeFind(tree);  // warms the page cache and the dentry cache
  for (int i = 0; i < runs; ++i) into.add(bench::timeFind(tree));
}

// The tree sizes of the scan and cold benches: --sizes, or 100,000 entries
// (--large: and 1,000,000).
std::vector<long long> treeSizes(const bench::Options& options) {
  // Sizes given with --sizes win over --large, which only changes the default list.
  return options.numbers(
      "sizes", options.flag("large") ? std::vector<long long>{100000, 1000000} : std::vector<long long>{100000});
}

// Drops the page, dentry and inode caches; false when not allowed (root
// only).
bool dropCaches() {
  ::sync();
  // The kernel drops only clean pages, hence the sync before this. Opening the file for writing
  // fails for an ordinary user, and that is how the caller learns that the bench cannot run.
  std::FILE* file = std::fopen("/proc/sys/vm/drop_caches", "w");
  if (file == nullptr) return false;
  const bool written = std::fputs("3\n", file) >= 0;
  // The file is closed whether or not the write worked. The text is buffered, so an error of the
  // actual write may first show in fclose, and both results have to be good.
  return std::fclose(file) == 0 && written;
}

int runColdBench(const bench::Options& options) {
  const std::vector<long long> sizes = treeSizes(options);
  const int runs = static_cast<int>(std::max<long long>(1, options.number("runs", 3)));
  // A trial run before any tree is made. Without the right to drop caches the bench is skipped
  // with exit code 0, so it does not count as a failure.
  if (!dropCaches()) {
    std::cout << "the page cache cannot be dropped here (root only): the cold bench is left out\n";
    return 0;
  }
  setenv("KELVRA_CLIENT_SECRET", kClientSecret, 1);
  std::cout << "Full scan from the caller on a cold page cache, against find on a cold cache, alternating; " << runs
            << " runs each\nload average at start: " << bench::loadAverage() << "\n";
  bench::Table table({"entries", "find (cold)", "full scan from the caller (cold)", "ratio", "best ratio"});
  for (long long size : sizes) {
    testsupport::TestDir treeDir("kelvra-bench-cold");
    const std::string folder = treeDir / "Pictures";
    ScanFigures figures;
    figures.entries = bench::makeTree(folder, size).entries();
    Measured coldFind;
    // Before each full scan: find on a cold cache, then the cache dropped
    // again for the scan.
    scanWithAgent(folder, figures.entries, runs, figures, [&] {
      // The order gives both sides the same cold start: drop, time find, drop again. Without the
      // second drop the scan would read from the caches that find has just filled.
      if (!dropCaches()) fail("the page cache could not be dropped");
      coldFind.add(bench::timeFind(folder));
      if (!dropCaches()) fail("the page cache could not be dropped");
    });
    // The caller's time is compared, from the command until the worker holds every entry, not the
    // shorter figure in the agent's closing line.
    const bench::Summary& scan = figures.agentFullCaller.wall;
    const bench::Summary& find = coldFind.wall;
    table.add({withThousands(figures.entries), fixed(find.median, 3) + " s", fixed(scan.median, 3) + " s",
               ratio(scan.median / find.median), ratio(scan.best / find.best)});
  }
  table.print();
  std::cout << "target: at most 0.8x cold find\nload average at end: " << bench::loadAverage() << "\n";
  return anyFailed() ? 1 : 0;
}

// Dates every entry below folder (links themselves) `seconds` since 1970.
void setTreeTimes(const std::string& folder, long long seconds) {
  std::vector<std::string> paths;
  // The paths are collected first and dated afterwards, so the tree is not touched while it is
  // being walked.
  bench::walkTree(folder, [&paths](const std::string& path, long long) { paths.push_back(path); });
  // The first value is the access time, the second the modification time. The flag below dates a
  // link itself; without it the link's target would be changed, or the call would fail on a
  // dangling link.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  for (const std::string& path : paths) {
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot date " + path);
  }
}

int runScanBench(const bench::Options& options) {
  const std::vector<long long> sizes = treeSizes(options);
  const int runs = static_cast<int>(std::max<long long>(1, options.number("runs", 3)));
  // Used twice per tree, before and after the scans, so the default of 5 gives ten timed finds.
  // The reference walks are repeated as often.
  const int finds = static_cast<int>(std::max<long long>(1, options.number("finds", 5)));
  const bool inProcess = !options.flag("no-inprocess");
  const bool withAgent = !options.flag("no-agent");

  auto sink = std::make_shared<CaptureSink>();
  // From here on the default log of this process goes to the sink alone. The in-process scans
  // depend on it, because their end is recognised by the lines it keeps.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("KelvraBackupProvider", sink));
  setenv("KELVRA_CLIENT_SECRET", kClientSecret, 1);

  std::cout << "Full scan and rescan; layout: albums of 99 folders of 100 empty files; " << runs << " runs per mode, "
            << finds << " find runs (after one warm-up)\n"
            << "load average at start: " << bench::loadAverage() << "\n";
  std::vector<ScanFigures> all;
  for (long long size : sizes) {
    ScanFigures figures;
    testsupport::TestDir treeDir("kelvra-bench-tree");
    const std::string folder = treeDir / "Pictures";
    const auto treeStart = bench::Clock::now();
    figures.entries = bench::makeTree(folder, size).entries();
    // Dating has to follow the making of the tree, since each entry created changes the
    // modification time of its folder. The flag is used to ask whether --mtime was given at all,
    // so that a value of 0 still counts.
    if (options.flag("mtime")) setTreeTimes(folder, options.number("mtime", 0));
    figures.treeSeconds = bench::secondsSince(treeStart);
    std::cout << "  tree of " << withThousands(figures.entries) << " entries made in " << fixed(figures.treeSeconds, 1)
              << " s: " << folder << "\n";
    // The baseline runs before and after the scans, so a drift shows.
    Measured findBefore;
    timeFinds(folder, finds, findBefore);
    for (int i = 0; i < finds; ++i) {
      // One and two threads take turns within each round, so a change in machine load touches both
      // rows alike. The count shows that the walk really covered the tree, as a shorter walk would
      // look faster.
      long long walked = 0;
      figures.walkOne.add(bench::timeWalker(folder, 1, &walked));
      if (walked != figures.entries) fail("the reference walk found " + std::to_string(walked) + " entries");
      figures.walkTwo.add(bench::timeWalker(folder, 2, &walked));
      if (walked != figures.entries) fail("the reference walk found " + std::to_string(walked) + " entries");
    }
    if (inProcess) scanInProcess(folder, figures.entries, runs, figures, *sink);
    if (withAgent) scanWithAgent(folder, figures.entries, runs, figures);
    Measured findAfter;
    timeFinds(folder, finds, findAfter);
    figures.find.merge(findBefore);
    figures.find.merge(findAfter);
    std::cout << "  find median " << fixed(findBefore.wall.median, 3) << " s before the scans, "
              << fixed(findAfter.wall.median, 3) << " s after (load " << bench::loadAverage() << ")\n";
    // Only figures are kept. The tree is removed at the end of each round, so the trees of
    // different sizes do not lie on the disk together.
    all.push_back(figures);
  }

  bench::section("Scan time against find (medians; best runs in brackets)");
  bench::Table table({"entries", "mode", "full scan s", "full / find", "CPU / find CPU", "rescan s", "rescan / find",
                      "CPU / find CPU"});
  bench::Table caller({"entries", "full scan: addPath sent until the worker holds every entry", "full / find",
                       "rescan: sent until the closing line", "rescan / find", "addPath reply", "slowest verify",
                       "slowest status"});
  // Below 1 the scan was faster than find: a scan of 0.150 s against a find of 0.200 s gives 0.75.
  // The bracket compares the best run with the best run, which other load disturbs less.
  auto wallCell = [](const Measured& scan, const Measured& find) {
    return ratio(scan.wall.median / find.wall.median) + " (" + ratio(scan.wall.best / find.wall.best) + ")";
  };
  auto cpuCell = [](const Measured& scan, const Measured& find) {
    return scan.empty() ? std::string() : ratio(scan.cpu.median / find.cpu.median);
  };
  for (const ScanFigures& f : all) {
    const std::string n = withThousands(f.entries);
    table.add({n, "find (baseline)", fixed(f.find.wall.median, 3) + " (" + fixed(f.find.wall.best, 3) + ")", "1.00x",
               "1.00x (" + fixed(f.find.cpu.median, 3) + " s)", "", "", ""});
    table.add({n, "walker, 1 thread", fixed(f.walkOne.wall.median, 3), wallCell(f.walkOne, f.find),
               cpuCell(f.walkOne, f.find), "", "", ""});
    table.add({n, "walker, 2 threads", fixed(f.walkTwo.wall.median, 3), wallCell(f.walkTwo, f.find),
               cpuCell(f.walkTwo, f.find), "", "", ""});
    if (inProcess) {
      table.add({n, "engine in process", fixed(f.inFull.wall.median, 3), wallCell(f.inFull, f.find),
                 cpuCell(f.inFull, f.find), fixed(f.inRescan.wall.median, 3), wallCell(f.inRescan, f.find),
                 cpuCell(f.inRescan, f.find)});
    }
    if (withAgent) {
      table.add({n, "agent process", fixed(f.agentFull.wall.median, 3), wallCell(f.agentFull, f.find),
                 cpuCell(f.agentFull, f.find), fixed(f.agentRescan.wall.median, 3), wallCell(f.agentRescan, f.find),
                 cpuCell(f.agentRescan, f.find)});
      caller.add({n, fixed(f.agentFullCaller.wall.median, 3) + " s", wallCell(f.agentFullCaller, f.find),
                  fixed(f.agentRescanCaller.wall.median, 3) + " s", wallCell(f.agentRescanCaller, f.find),
                  fixed(f.addPathReplyMs.median, 1) + " ms",
                  fixed(f.verifyWorstMs, 1) + " ms (median " + fixed(f.verifyMs.median, 1) + ")",
                  fixed(f.statusWorstMs, 1) + " ms (median " + fixed(f.statusMs.median, 1) + ")"});
    }
  }
  table.print();
  std::cout
      << "  find: `find TREE -printf '%p %T@\\n' > /dev/null`, page cache warm, run before and after the scans.\n"
         "  walker rows: the agent's walker in this process on one and two threads, reading and stat'ing every\n"
         "  entry and nothing else.\n"
         "  scan s = the closing log line's \"检索时间\" (walk, record filter and upload requests). CPU: find's own,\n"
         "  the walking thread's, the full-scan thread's (in process) or the agent process's; CPU ratios are\n"
         "  less disturbed by other load on the machine than wall ratios.\n";
  if (withAgent) {
    bench::section("The agent from the caller's side (medians; best runs in brackets)");
    caller.print();
    std::cout << "  The full scan's time ends when the worker holds every entry; the rescan's at the closing log\n"
                 "  line's own timestamp. Verify and status requests went out every 50 ms while the scans ran.\n";
  }
  if (inProcess && !all.empty()) {
    std::cout << "  In process, the wall time until traversalRunning() turned false: median "
              << fixed(all.front().inFullWall.median, 3) << " s for the first size.\n";
    for (const ScanFigures& f : all) {
      // Rounds up to whole requests: 100,000 entries give 125 batches, 100,001 give 126. At a
      // median of 2 ms, 125 batches account for 2 x 125 / 1000 = 0.25 s of the full scan.
      const double batches = static_cast<double>((f.entries + 799) / 800);
      std::cout << "  One upload-task request of 800 entries (requestUpload alone, in process): median "
                << fixed(f.uploadMs.median, 2) << " ms; x " << withThousands(static_cast<long long>(batches))
                << " batches = " << fixed(f.uploadMs.median * batches / 1000, 3) << " s of the full scan of "
                << withThousands(f.entries) << ".\n";
    }
  }

  if (all.size() > 1) {
    bench::section("Growth");
    bench::Table growth({"from", "to", "entries x", "find x", "in-process full x", "in-process rescan x",
                         "agent full x", "agent rescan x"});
    // Compares each size with the one listed before it. If time grows in step with the tree, the
    // factors of the modes match the factor of the entries, 10 for 100,000 to 1,000,000.
    for (std::size_t i = 1; i < all.size(); ++i) {
      const ScanFigures& a = all[i - 1];
      const ScanFigures& b = all[i];
      // A mode that was left out has no time to divide by and shows a dash.
      auto grow = [](double x, double y) { return x > 0 ? ratio(y / x) : std::string("-"); };
      growth.add({withThousands(a.entries), withThousands(b.entries),
                  ratio(static_cast<double>(b.entries) / static_cast<double>(a.entries)),
                  grow(a.find.wall.median, b.find.wall.median), grow(a.inFull.wall.median, b.inFull.wall.median),
                  grow(a.inRescan.wall.median, b.inRescan.wall.median),
                  grow(a.agentFull.wall.median, b.agentFull.wall.median),
                  grow(a.agentRescan.wall.median, b.agentRescan.wall.median)});
    }
    growth.print();
  }

  if (withAgent) {
    bench::section("Agent peak resident memory (VmHWM, MB)");
    bench::Table memory({"entries", "after login", "after full scans", "after rescans"});
    for (const ScanFigures& f : all) {
      memory.add({withThousands(f.entries), fixed(static_cast<double>(f.agentStartKb) / 1024, 1),
                  fixed(static_cast<double>(f.agentFullKb) / 1024, 1),
                  fixed(static_cast<double>(f.agentRescanKb) / 1024, 1)});
    }
    memory.print();
  }

  bench::section("Targets");
  for (const ScanFigures& f : all) {
    const std::string n = withThousands(f.entries);
    // The median decides; the best run is only printed beside it. A median of 0.170 s against a
    // find of 0.200 s is 0.85 and misses a target of 0.8.
    auto verdict = [&](const Measured& scan, double target) {
      const double median = scan.wall.median / f.find.wall.median;
      return std::string(median <= target ? "met" : "NOT MET") + " (" + ratio(median) + ", best " +
             ratio(scan.wall.best / f.find.wall.best) + ")";
    };
    if (withAgent) {
      // The higher of the two readings in KB, held against 40 x 1024 = 40,960 KB.
      const long long peak = std::max(f.agentFullKb, f.agentRescanKb);
      std::cout << "  " << n << " agent, from the caller: full scan <= 0.8x find: " << verdict(f.agentFullCaller, 0.8)
                << "; rescan <= 1.0x find: " << verdict(f.agentRescanCaller, 1.0)
                << "; addPath reply <= 20 ms: " << (f.addPathReplyMs.worst <= 20 ? "met" : "NOT MET") << " ("
                << fixed(f.addPathReplyMs.worst, 1) << " ms)"
                << "; verify during the scans <= 20 ms: " << (f.verifyWorstMs <= 20 ? "met" : "NOT MET") << " ("
                << fixed(f.verifyWorstMs, 1) << " ms)"
                << "; status during the scans <= 5 ms: " << (f.statusWorstMs <= 5 ? "met" : "NOT MET") << " ("
                << fixed(f.statusWorstMs, 1) << " ms)"
                << "; status counts = worker's: " << (f.statusAgreed ? "met" : "NOT MET")
                << "; peak memory <= 40 MB: " << (peak <= 40 * 1024 ? "met" : "NOT MET") << " ("
                << fixed(static_cast<double>(peak) / 1024, 1) << " MB)\n";
    }
  }
  if (withAgent && all.size() > 1) {
    // Compares the first and last size as given, so the order of --sizes decides which is which.
    // The verdict uses the distance without its sign, the printed figure keeps it.
    const long long first = std::max(all.front().agentFullKb, all.front().agentRescanKb);
    const long long last = std::max(all.back().agentFullKb, all.back().agentRescanKb);
    std::cout << "  peak memory " << withThousands(all.front().entries) << " vs " << withThousands(all.back().entries)
              << " entries: " << fixed(static_cast<double>(last - first) / 1024, 1)
              << " MB apart (< 5 MB: " << (std::llabs(last - first) < 5 * 1024 ? "met" : "NOT MET") << ")\n";
  } else if (withAgent) {
    std::cout << "  memory growth with the tree: run with --large (100,000 vs 1,000,000 entries)\n";
  }
  for (const ScanFigures& f : all) {
    if (inProcess) {
      std::cout << "  " << withThousands(f.entries) << " entries recorded (insertRecord, one transaction) in "
                << fixed(f.recordSeconds, 1) << " s\n";
    }
  }
  std::cout << "load average at end: " << bench::loadAverage() << "\n";
  // A missed target is only printed. The exit code reports failed checks, such as a wrong count of
  // entries or a scan that did not end.
  return anyFailed() ? 1 : 0;
}

// ---------------------------------------------------------------- burst

int runBurstBench(const bench::Options& options) {
  const long long files = std::max<long long>(1, options.number("files", 50000));
  const long long dirs = std::max<long long>(1, options.number("dirs", 300));
  const double timeout = static_cast<double>(options.number("timeout", 120));
  // Zero means no pacing at all, and a negative value is treated the same way.
  const long long rate = std::max<long long>(0, options.number("rate", 0));

  testsupport::TestDir treeDir("kelvra-bench-burst");
  const std::string folder = treeDir / "Documents";
  const bench::TreeCounts initial = bench::makeTree(folder, 10000);

  BenchWorker worker(true);
  Agent agent(worker.baseUrl());
  agent.createTable(folder);
  // The folder was backed up before: its entries are recorded, so the scan
  // after registration submits nothing.
  bench::recordTree(agent.records(), agent.table(folder), folder);
  agent.addFolders({folder});
  // Both signs are needed before anything is written: the end of the scan, so that it does not
  // pick up the new files itself, and the log line that the folder is being watched.
  if (!agent.waitForScanEnds(1, 120) || !agent.waitForLog("监听中:" + folder, 30)) {
    fail("the initial scan or the watch did not start");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long long requestsBefore = worker.requests();

  // New files: half of them in new directories (rolls of an import, each
  // written right after its directory is made, before a watch can exist on
  // it), the rest spread over existing folders.
  std::vector<std::pair<std::string, bool>> plan;  // path, is directory
  const long long inNewDirs = files / 2;
  // With the defaults 25,000 files are meant for 300 directories, 83 each, which places 24,900.
  // The remaining 25,100 go to existing folders below. With fewer files than directories each gets
  // one until they run out, and the later directories stay empty.
  const long long perDir = std::max<long long>(1, inNewDirs / dirs);
  long long written = 0;
  char name[160];
  for (long long d = 0; d < dirs; ++d) {
    std::snprintf(name, sizeof name, "/Import %lld/roll_%03lld", d / 100, d % 100);
    // A new parent directory comes with each hundredth roll, just ahead of its first child. The
    // default 300 rolls bring three parents, so 303 new directories are expected.
    if (d % 100 == 0) plan.emplace_back(folder + "/Import " + std::to_string(d / 100), true);
    // Joined into a string of its own because the loop below writes the file names into the same
    // buffer.
    const std::string dir = folder + name;
    plan.emplace_back(dir, true);
    for (long long f = 0; f < perDir && written < inNewDirs; ++f, ++written) {
      // The number runs on across the directories: with 83 files each, the second directory starts
      // at scan_00083.pdf.
      std::snprintf(name, sizeof name, "/scan_%05lld.pdf", written);
      plan.emplace_back(dir + name, false);
    }
  }
  // Fills up to the requested total, whatever the division above left over, while i numbers these
  // files from zero.
  for (long long i = 0; written < files; ++i, ++written) {
    // In the layout's order an event folder is followed by its files, so the next folder lies 1 +
    // kFilesPerEvent entries further on. With 100 files per event, i = 2 gives entry 1 + 2 x 101 =
    // 203. The remainder brings i back to the first folder after the last.
    bool isDir = false;
    // Existing event folders of the first album, round-robin.
    const std::string event = bench::layoutEntry(
        1 + (i % bench::TreeLayout::kEventsPerAlbum) * (1 + bench::TreeLayout::kFilesPerEvent), &isDir);
    std::snprintf(name, sizeof name, "/note_%06lld.txt", i);
    plan.emplace_back(folder + "/" + event + name, false);
  }
  // Directories are expected as well as files, so the burst is complete only when each new
  // directory has been submitted too.
  std::unordered_set<std::string> expected;
  long long newDirs = 0;
  for (const auto& [path, isDir] : plan) {
    expected.insert(path);
    newDirs += isDir ? 1 : 0;
  }
  // Handed over before the first write, because the agent may submit the first paths while the
  // rest are still being written.
  worker.expect(expected);

  const std::string content = "kelvra benchmark file content\n";
  const auto burstStart = bench::Clock::now();
  long long created = 0;
  for (const auto& [path, isDir] : plan) {
    // Only files are counted, and only when a rate is set. Before each fiftieth file the loop
    // waits for a time reckoned from the start: at 1,000 files/s the fiftieth is due at 50 ms, the
    // hundredth at 100 ms. A late step is thus caught up rather than added to the next ones.
    if (rate > 0 && !isDir && ++created % 50 == 0) {
      std::this_thread::sleep_until(burstStart + std::chrono::microseconds(created * 1000000 / rate));
    }
    bench::makeEntry(path, isDir, content);
  }
  const double burstSeconds = bench::secondsSince(burstStart);
  // Zero point of the four marks. Paths that arrived during the burst count too, so a mark already
  // passed by now shows a time close to 0.
  const auto burstEnd = bench::Clock::now();

  // Times at which 50%, 90%, 99% and all of the expected paths had arrived.
  const double marks[] = {0.5, 0.9, 0.99, 1.0};
  // -1 stands for a mark not reached. The table prints it as never, and the target check asks for
  // a value of at least 0 before comparing it with 30 s.
  double reached[4] = {-1, -1, -1, -1};
  const std::size_t total = expected.size();
  waitFor(
      [&] {
        const std::size_t got = worker.matched();
        const double now = bench::secondsSince(burstEnd);
        for (int m = 0; m < 4; ++m) {
          // Keeps the first time a mark is passed. The defaults expect 50,303 paths, so the 50%
          // mark needs 25,151.5 and falls with the 25,152nd path.
          if (reached[m] < 0 && static_cast<double>(got) >= marks[m] * static_cast<double>(total)) reached[m] = now;
        }
        return got >= total;
      },
      timeout, 20);
  // Let late duplicates and the log settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Counted again after the pause, so a path that came in after the timeout is not called missing,
  // although the mark for all paths stays at never.
  const std::size_t matched = worker.matched();
  const std::string log = agent.log();
  const std::size_t overflows = linesWith(log, kOverflow).size();

  auto when = [](double seconds) { return seconds < 0 ? std::string("never") : fixed(seconds, 2) + " s"; };
  bench::section("Burst of new files in a watched folder");
  bench::Table table({"what", "value"}, false);
  table.add({"folder before the burst", withThousands(initial.entries()) + " entries, scanned and recorded"});
  table.add({"burst", withThousands(files) + " files and " + withThousands(newDirs) + " new directories written in " +
                          fixed(burstSeconds, 2) + " s (" + (rate > 0 ? "paced, " : "as fast as possible, ") +
                          withThousands(static_cast<long long>(static_cast<double>(files) / burstSeconds)) +
                          " files/s)"});
  table.add({"50% submitted after the burst's end", when(reached[0])});
  table.add({"90% submitted", when(reached[1])});
  table.add({"99% submitted", when(reached[2])});
  table.add({"all submitted", when(reached[3])});
  table.add({"missing", withThousands(static_cast<long long>(total - matched))});
  table.add({"inotify queue overflowed", overflows > 0 ? "yes (" + std::to_string(overflows) + " warnings)" : "no"});
  table.add({"upload requests", withThousands(worker.requests() - requestsBefore)});
  table.add({"entries submitted", withThousands(worker.tasks()) + " (" +
                                      withThousands(static_cast<long long>(worker.unique())) + " distinct, " +
                                      withThousands(static_cast<long long>(worker.unexpected())) +
                                      " outside the burst: existing folders whose time changed)"});
  table.add({"agent peak memory (VmHWM)", fixed(static_cast<double>(agent.peakKb()) / 1024, 1) + " MB"});
  // Reads the limit of the running kernel, since it decides how large a burst the queue can hold.
  // The value is -1 when it cannot be read.
  table.add({"kernel queue limit", []() {
               FILE* in = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r");
               long value = -1;
               if (in != nullptr) {
                 if (std::fscanf(in, "%ld", &value) != 1) value = -1;
                 std::fclose(in);
               }
               return std::to_string(value) + " events (fs.inotify.max_queued_events)";
             }()});
  table.print();
  for (const std::string& path : worker.missing(5)) std::cout << "  missing: " << path << "\n";
  bench::section("Targets");
  std::cout << "  every file and directory submitted within 30 s of the burst's end: "
            << (reached[3] >= 0 && reached[3] <= 30 ? "met" : "NOT MET") << "; missing = " << total - matched
            << (total == matched ? " (met)" : " (NOT MET)") << "\n"
            << "load average at end: " << bench::loadAverage() << "\n";
  // Missing paths and failed checks set the exit code. The 30 s target is only printed.
  return (total == matched && !anyFailed()) ? 0 : 1;
}

// ---------------------------------------------------------------- idle

int runIdleBench(const bench::Options& options) {
  const long long seconds = std::max<long long>(1, options.number("seconds", 60));
  const long long folderCount = std::max<long long>(1, options.number("folders", 10));

  testsupport::TestDir treeDir("kelvra-bench-idle");
  const std::vector<std::string> folders = bench::makeTrees(treeDir.path(), "Folder ", folderCount, 10000);
  BenchWorker worker(false);
  // The agent's own log flush interval: an idle agent is measured as it runs.
  Agent agent(worker.baseUrl(), 3);
  // Each folder is recorded before it is added, so the first scans find nothing to submit and
  // leave no uploads running into the idle window.
  for (const std::string& folder : folders) {
    agent.createTable(folder);
    bench::recordTree(agent.records(), agent.table(folder), folder);
  }
  agent.addFolders(folders);
  // One closing line per folder is awaited, since each of them gets its own scan.
  if (!agent.waitForScanEnds(folders.size(), 300)) {
    fail("the initial scans did not end");
    return 1;
  }
  // Settle: the scan threads end, the log flushes.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const long long requestsBefore = worker.requests();
  // These counters run from the start of the process, so each is read before and after the window
  // and the difference is used. Nothing is asked of the agent in between.
  const double cpuBefore = bench::cpuSeconds(agent.pid());
  const double runBefore = bench::threadRunSeconds(agent.pid());
  const long long switchesBefore = bench::contextSwitches(agent.pid());
  const int threads = bench::threadCount(agent.pid());
  const auto start = bench::Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The measured length is used for the rates below rather than the requested one, as a sleep may
  // last longer than asked.
  const double window = bench::secondsSince(start);
  const double cpu = bench::cpuSeconds(agent.pid()) - cpuBefore;
  // The CPU time above comes in clock ticks, 10 ms each at 100 ticks/s, which is coarse for an
  // idle process. The scheduler's nanosecond figures show what lies below one tick.
  const double run = bench::threadRunSeconds(agent.pid()) - runBefore;
  const long long switches = bench::contextSwitches(agent.pid()) - switchesBefore;
  const long long requests = worker.requests() - requestsBefore;

  bench::section("Idle agent");
  bench::Table table({"what", "value"}, false);
  table.add({"folders", std::to_string(folderCount) + " x 10,000 entries, scanned and recorded, watched"});
  table.add({"idle window", fixed(window, 1) + " s"});
  table.add({"agent CPU time in the window",
             fixed(cpu, 3) + " s (utime+stime, " + std::to_string(sysconf(_SC_CLK_TCK)) + " ticks/s)"});
  // Scaled to the length of the target: 0.12 s in a window of 60 s becomes 0.6 s per 300 s.
  table.add({"per 300 s", fixed(cpu * 300 / window, 3) + " s" + (seconds < 300 ? " (extrapolated)" : "")});
  table.add({"on-CPU time of its threads (schedstat)",
             fixed(run * 1000, 2) + " ms in the window, " + fixed(run * 1000 * 300 / window, 2) + " ms per 300 s"});
  table.add({"threads", std::to_string(threads)});
  table.add({"log flush interval", "3 s (the agent's default)"});
  table.add({"wake-ups (context switches)",
             withThousands(switches) + " (" + fixed(static_cast<double>(switches) / window, 1) + "/s)"});
  table.add({"upload requests in the window", withThousands(requests)});
  table.print();
  bench::section("Targets");
  std::cout << "  under 1 s of CPU in 300 s: " << (cpu * 300 / window < 1.0 ? "met" : "NOT MET")
            << (seconds < 300
                    ? " (extrapolated from " + std::to_string(seconds) + " s; --seconds 300 for the full window)"
                    : "")
            << "\nload average at end: " << bench::loadAverage() << "\n";
  return anyFailed() ? 1 : 0;
}

// ---------------------------------------------------------------- neighbour

int runNeighbourBench(const bench::Options& options) {
  const long long entries =
      std::max<long long>(1000, options.number("entries", options.flag("large") ? 1000000 : 100000));
  const int runs = static_cast<int>(std::max<long long>(1, options.number("runs", 5)));
  const long long jobMb = std::max<long long>(1, options.number("job-mb", 48));

  testsupport::TestDir treeDir("kelvra-bench-neighbour");
  const std::string folder = treeDir / "Pictures";
  const bench::TreeCounts counts = bench::makeTree(folder, entries);
  const std::string input = treeDir / "job-input.txt";
  bench::writeJobInput(input, jobMb);
  // The output is thrown away, so the job measures the CPU and not the writing of a result. The
  // path is quoted for the shell that runs the command.
  const std::string job = "gzip -6 -c '" + input + "' > /dev/null";
  bench::timeCommand(job);  // warm-up: the input in the page cache

  // The figures for one priority. The agent and worker times are sums over all runs, and window is
  // the sum of the job times they belong to, so their quotient is the average number of cores in
  // use.
  struct Row {
    std::string mode;
    std::vector<double> scanIdle;  // the scan's own time, nothing else running
    std::vector<double> alone;     // the job with the agent idle
    std::vector<double> during;    // the job while the agent scans without pause
    long long scansDuring = 0;
    double agentCpu = 0;   // the agent's CPU time while the jobs ran beside scans
    double workerCpu = 0;  // this process's (the worker's) in the same windows
    double window = 0;
  };
  std::vector<Row> rows;
  // The order matters: the report takes rows[0] as the scan without low priority and rows[1] as
  // the default, nice.
  for (const char* mode : {"off", "nice", "idle"}) {
    Row row;
    row.mode = mode;
    // A worker that records nothing: every start is a full scan of every entry.
    BenchWorker worker(false);
    // The priority is passed in the environment, so each mode needs an agent process of its own.
    Agent agent(worker.baseUrl(), 1, {{"KELVRA_BACKGROUND_PRIORITY", mode}});
    agent.createTable(folder);
    agent.addFolders({folder});
    std::size_t ends = 1;
    if (!agent.waitForScanEnds(ends, 600)) throw std::runtime_error("the first scan did not end");
    // These scans are run one at a time, each awaited before the next is asked for, so none of
    // them shares the machine with the job or another scan.
    for (int run = 0; run < runs; ++run) {
      agent.startScan(folder);
      if (!agent.waitForScanEnds(++ends, 600)) throw std::runtime_error("a scan did not end");
      row.scanIdle.push_back(scanSecondsOf(agent.scanEnds().back()).value_or(-1));
    }
    for (int run = 0; run < runs; ++run) {
      // Timed again before each run beside scans, so a slow drift of the machine reaches both
      // series alike.
      row.alone.push_back(bench::timeCommand(job));
      // Scans without a pause: a start while one runs queues the next.
      std::atomic<bool> jobDone{false};
      std::thread starter([&] {
        while (!jobDone.load()) {
          agent.startScan(folder);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      // The first scan under way before the job starts.
      const long long tasksBefore = worker.tasks();
      // Entries reaching the worker prove that a scan is running. Otherwise the job could begin
      // during the start-up and part of it would run undisturbed.
      waitFor([&] { return worker.tasks() > tasksBefore; }, 60, 5);
      const double agentBefore = bench::cpuSeconds(agent.pid());
      // The worker lives in this process, so its share is the CPU time of this process, which
      // includes the starter thread.
      const double workerBefore = bench::cpuSeconds(getpid());
      row.during.push_back(bench::timeCommand(job));
      row.agentCpu += bench::cpuSeconds(agent.pid()) - agentBefore;
      row.workerCpu += bench::cpuSeconds(getpid()) - workerBefore;
      row.window += row.during.back();
      // The starter has to stop before the wait below, or it would keep queueing scans and the
      // agent would not come to rest. The join also has to come before jobDone leaves scope.
      jobDone.store(true);
      starter.join();
      // Let the scan in flight end before the next job runs alone.
      const std::size_t seen = agent.scanEnds().size();
      // One more closing line is not enough, because another scan may still be queued behind it.
      // The worker must also have been without a request for 1.5 s.
      waitFor([&] { return agent.scanEnds().size() > seen && worker.lastRequestAgeMs() > 1500; }, 600, 100);
      row.scansDuring += static_cast<long long>(agent.scanEnds().size() - seen);
      // Read anew, since the number of scans that ran beside the job is not known in advance.
      ends = agent.scanEnds().size();
    }
    rows.push_back(row);
  }

  // What the machine itself does to the job: the same job beside a process
  // at the idle priority that only spins, and beside find walking the same
  // tree again and again at the idle priority.
  struct Reference {
    std::string what;
    std::vector<double> alone, during;
  };
  // Entry i belongs to commands[i] below, so both lists have to be changed together.
  std::vector<Reference> references = {
      {"chrt -i 0: a loop that only spins", {}, {}},
      {"chrt -i 0: find walking the tree in a loop", {}, {}},
  };
  // chrt -i selects the Linux idle scheduling class, for which the priority has to be 0. exec
  // replaces the outer shell instead of leaving it waiting.
  const std::string commands[] = {
      "exec chrt -i 0 sh -c 'while :; do :; done'",
      "exec chrt -i 0 sh -c \"while :; do find '" + folder + "' -printf '%p %T@\\n' > /dev/null; done\"",
  };
  for (std::size_t i = 0; i < references.size(); ++i) {
    for (int run = 0; run < runs; ++run) {
      references[i].alone.push_back(bench::timeCommand(job));
      // In a process group of its own, ended with its children when it goes.
      testsupport::ProcessOptions load;
      load.argv = {"/bin/sh", "-c", commands[i]};
      load.captureStdout = false;
      // The load runs for as long as this object lives. It is made anew in each round and ends
      // with it, so the next timing of the job alone is undisturbed.
      const testsupport::ChildProcess running(load);
      // Gives the shell and chrt time to start, so the job meets the load from its beginning.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      references[i].during.push_back(bench::timeCommand(job));
    }
  }

  bench::section("A foreground job beside full scans (medians; best runs in brackets)");
  std::cout << "  tree: " << withThousands(counts.entries()) << " entries; job: " << job << "\n";
  bench::Table table({"scan priority", "scan alone s", "scan / off", "job alone s", "job during scans s",
                      "job slowdown", "agent / worker CPU beside the job"},
                     true);
  const double offScan = bench::summarize(rows[0].scanIdle).median;
  for (const Row& row : rows) {
    const auto scan = bench::summarize(row.scanIdle);
    const auto alone = bench::summarize(row.alone);
    const auto during = bench::summarize(row.during);
    // The slowdown is the quotient less one: 2.10 s beside scans against 2.00 s alone gives 5.0%.
    // For the last column, 6 s of CPU time over 10 s of job time is 0.60 cores.
    table.add({row.mode, fixed(scan.median, 3) + " (" + fixed(scan.best, 3) + ")", ratio(scan.median / offScan),
               fixed(alone.median, 3) + " (" + fixed(alone.best, 3) + ")",
               fixed(during.median, 3) + " (" + fixed(during.best, 3) + ")",
               fixed((during.median / alone.median - 1) * 100, 1) + "% (" +
                   fixed((during.best / alone.best - 1) * 100, 1) + "%)",
               fixed(row.agentCpu / row.window, 2) + " / " + fixed(row.workerCpu / row.window, 2) + " cores"});
  }
  for (const Reference& reference : references) {
    const auto alone = bench::summarize(reference.alone);
    const auto during = bench::summarize(reference.during);
    table.add({reference.what, "", "", fixed(alone.median, 3) + " (" + fixed(alone.best, 3) + ")",
               fixed(during.median, 3) + " (" + fixed(during.best, 3) + ")",
               fixed((during.median / alone.median - 1) * 100, 1) + "% (" +
                   fixed((during.best / alone.best - 1) * 100, 1) + "%)",
               ""});
  }
  table.print();
  std::cout << "  scan alone: the closing log line's time of a full scan with nothing else running (the worker\n"
               "  records nothing, so every start scans every entry). Job during scans: the agent is asked to\n"
               "  scan again every 50 ms while the job runs, so a scan is always under way.\n";
  bench::section("Targets");
  const Row& chosen = rows[1];  // nice, the default
  const double slowdown = bench::summarize(chosen.during).median / bench::summarize(chosen.alone).median - 1;
  // Compares the scan at the default priority with the one at off, both without the job. Up to
  // 1.05 counts as met, so ordinary scatter between runs does not decide it.
  const double scanRatio = bench::summarize(chosen.scanIdle).median / offScan;
  std::cout << "  default (nice): job at most 5% slower during scans: " << (slowdown <= 0.05 ? "met" : "NOT MET")
            << " (" << fixed(slowdown * 100, 1)
            << "%); scan alone no slower than without the low priority: " << (scanRatio <= 1.05 ? "met" : "NOT MET")
            << " (" << ratio(scanRatio) << ", within 5% counted as met)\n"
            << "load average at end: " << bench::loadAverage() << "\n";
  return anyFailed() ? 1 : 0;
}

}  // namespace

// The first list names the options that take no value. Each mode then lists the options it knows,
// so a new switch without a value has to be entered in both places.
int main(int argc, char** argv) {
  return bench::runModes(
      argc, argv, {"large", "no-agent", "no-inprocess"}, kUsage,
      {{"scan", {"sizes", "large", "runs", "finds", "no-agent", "no-inprocess", "mtime"}, runScanBench},
       {"burst", {"files", "dirs", "timeout", "rate"}, runBurstBench},
       {"neighbour", {"entries", "large", "runs", "job-mb"}, runNeighbourBench},
       {"cold", {"sizes", "large", "runs"}, runColdBench},
       {"idle", {"seconds", "folders"}, runIdleBench},
       {"reconcile",
        {"sizes", "large", "runs", "finds", "job-runs", "job-mb", "interval", "cpus"},
        bench::runReconcileBench}});
}
