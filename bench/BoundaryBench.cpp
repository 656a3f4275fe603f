// Benchmarks of the agent under pressure from outside, measured from the
// caller's side, against the peer kit's upload worker:
//
//   flood    one addPath with thousands of small folders: how long the reply
//            takes, how long a verify sent meanwhile waits, how many threads
//            the agent runs, and how long until the worker holds every
//            entry; against one addPath of one folder holding the same
//            entries, in the same run; with the worker recording nothing,
//            and recording every task in the agent's upload-record database
//            (a table and index per folder), as the real worker does;
//   connections  a burst of idle connections (each sends part of a request
//            and waits): the agent's resident memory before, during and a
//            while after, and what the connections beyond the limit got;
//   backlog  a worker that fails every request while hundreds of thousands
//            of entries wait: the agent's CPU time, requests and memory over
//            a window, against the same agent idle afterwards; and how long
//            until everything went out once the worker is back;
//   mounts   the idle agent beside a mount table that changes many times a
//            second (MountsBench.h);
//   refusals another local user connecting and closing in a loop: what the
//            refusals cost and whether the own user is still served
//            (RefusalsBench.h).
//
// Trees and homes lie below $KELVRA_BENCH_ROOT (default /var/tmp) and are
// removed at the end; the agent is ended by its pid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchAgent.h"
#include "bench/BenchSupport.h"
#include "bench/MountsBench.h"
#include "bench/RefusalsBench.h"
#include "tests/support/TestDir.h"
#include "tools/peers/RecordWriter.h"

namespace {

using bench::Agent;
using bench::anyFailed;
using bench::BenchWorker;
using bench::fail;
using bench::fixed;
using bench::ratio;
using bench::withThousands;

const char* const kUsage =
    "usage: kelvra_bench_boundary flood|backlog|connections|mounts|refusals [options]\n"
    "  flood    [--folders N] [--files N] [--timeout S] [--worker plain|record|both]\n"
    "           (default 10000 folders of 10 files, 600 s, both workers)\n"
    "  backlog  [--entries N] [--seconds S]               (default 200000 entries, a 60 s window)\n"
    "  connections [--count N] [--settle S]               (default 18000 connections, memory read 60 s after)\n"
    "  mounts   [--seconds S] [--mounts N] [--rate N]     (default 60 s windows, 500 extra mounts, 15 mounts a\n"
    "           second; root only)\n"
    "  refusals [--seconds S] [--clients N] [--before BINARY] [--drain S]  (default 10 s from 2 processes;\n"
    "           BINARY: an earlier agent measured first in the same run; S: how long to wait for the agent to take\n"
    "           the connections left after the flood, default 180 s; root only)\n";

std::string seconds(double value) { return fixed(value, 3) + " s"; }
std::string megabytes(long long kb) { return fixed(static_cast<double>(kb) / 1024, 1) + " MB"; }

// What one addPath costs, seen from the caller.
struct AddFigures {
  double replySeconds = 0;         // request sent until the reply is read
  double allSubmittedSeconds = 0;  // request sent until the worker holds every entry
  double verifyWorstSeconds = 0;   // the slowest verify sent while the work went on
  int verifies = 0;
  int peakThreads = 0;
  long long peakKb = 0;
  long long requests = 0;
  double agentCpu = 0;   // the agent's CPU seconds until the worker held every entry
  double workerCpu = 0;  // this process's (the worker's) over the same time
};

// The upload worker of one run, recording nothing, or recording every task
// it accepts in the agent's upload-record database, as the real worker does.
class FloodWorker {
 public:
  explicit FloodWorker(bool recording) : worker_(std::make_unique<BenchWorker>(false)), recording_(recording) {}
  std::string url() const { return worker_->baseUrl(); }
  // Puts the recording worker, on the agent's database, in the place of the
  // first one.
  void attach(Agent& agent) {
    if (!recording_) return;
    std::string error;
    writer_ = peers::RecordWriter::open(agent.databasePath(), &error);
    if (writer_ == nullptr) throw std::runtime_error("cannot open the record database: " + error);
    worker_ = std::make_unique<BenchWorker>(false, writer_.get());
    agent.login(worker_->baseUrl());
  }
  long long tasks() const { return worker_->tasks(); }
  long long requests() const { return worker_->requests(); }

 private:
  std::unique_ptr<peers::RecordWriter> writer_;
  std::unique_ptr<BenchWorker> worker_;  // after the writer: ended before it
  const bool recording_;
};

// Sends addPath for `folders` and waits until the worker has `entries` tasks,
// probing the endpoint with verify every 100 ms and sampling the agent's
// threads meanwhile.
AddFigures addAndWait(const std::vector<std::string>& folders, long long entries, double timeoutSeconds,
                      bool recording) {
  FloodWorker worker(recording);
  Agent agent(worker.url());
  worker.attach(agent);
  AddFigures figures;
  std::atomic<bool> working{true};
  std::atomic<int> peakThreads{0};
  std::thread sampler([&] {
    while (working.load()) {
      peakThreads.store(std::max(peakThreads.load(), bench::threadCount(agent.pid())));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::thread prober([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (working.load()) {
      const auto sent = bench::Clock::now();
      agent.process().get("/backup/verify?absPath=/", {}, 30000);
      figures.verifyWorstSeconds = std::max(figures.verifyWorstSeconds, bench::secondsSince(sent));
      ++figures.verifies;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const double agentCpuBefore = bench::cpuSeconds(agent.pid());
  const double workerCpuBefore = bench::cpuSeconds(getpid());
  const auto sent = bench::Clock::now();
  agent.addFolders(folders);
  figures.replySeconds = bench::secondsSince(sent);
  if (!bench::waitFor([&] { return worker.tasks() >= entries; }, timeoutSeconds, 5)) {
    fail("the worker got " + std::to_string(worker.tasks()) + " of " + std::to_string(entries) + " entries");
  }
  figures.allSubmittedSeconds = bench::secondsSince(sent);
  figures.agentCpu = bench::cpuSeconds(agent.pid()) - agentCpuBefore;
  figures.workerCpu = bench::cpuSeconds(getpid()) - workerCpuBefore;
  working.store(false);
  sampler.join();
  prober.join();
  figures.peakThreads = peakThreads.load();
  figures.peakKb = agent.peakKb();
  figures.requests = worker.requests();
  if (worker.tasks() != entries) {
    fail("the worker got " + std::to_string(worker.tasks()) + " tasks, expected " + std::to_string(entries));
  }
  return figures;
}

int runFloodBench(const bench::Options& options) {
  const long long folderCount = std::max<long long>(1, options.number("folders", 10000));
  const long long files = std::max<long long>(1, options.number("files", 10));
  const double timeout = static_cast<double>(options.number("timeout", 600));
  const std::string workers = options.text("worker", "both");
  if (workers != "plain" && workers != "record" && workers != "both") {
    std::cerr << kUsage;
    return 2;
  }

  testsupport::TestDir tree("kelvra-bench-flood");
  const auto made = bench::Clock::now();
  const bench::SmallFolders trees = bench::makeSmallFolders(tree.path(), folderCount, files);
  const std::vector<std::string>& folders = trees.folders;
  const std::string& single = trees.single;
  const double treeSeconds = bench::secondsSince(made);

  // Warm the cache for both trees, and time find on the many-folder one.
  bench::timeFind(tree.path());
  const bench::Elapsed find = bench::timeFind(tree / "many");
  bool answeredAtOnce = true;
  bool commandsAnswered = true;
  int peakThreads = 0;
  for (const bool recording : {false, true}) {
    if (workers != "both" && recording != (workers == "record")) continue;
    const AddFigures flood = addAndWait(folders, folderCount * files, timeout, recording);
    const AddFigures one = addAndWait({single}, folderCount * (files + 1), timeout, recording);
    answeredAtOnce = answeredAtOnce && flood.replySeconds < 1;
    commandsAnswered = commandsAnswered && flood.verifyWorstSeconds < 1;
    peakThreads = std::max(peakThreads, flood.peakThreads);

    bench::section("One addPath with " + withThousands(folderCount) + " folders of " + withThousands(files) +
                   " files, against one folder holding them all (" + withThousands(folderCount) + " subfolders); " +
                   (recording ? "the peer kit's worker, recording every task" : "a worker that records nothing"));
    std::cout << "trees made in " << fixed(treeSeconds, 1) << " s; find over the folders: " << seconds(find.wall)
              << "\n";
    bench::Table table({"what", withThousands(folderCount) + " folders", "1 folder", "ratio"});
    table.add({"addPath reply (sent until read)", seconds(flood.replySeconds), seconds(one.replySeconds),
               ratio(flood.replySeconds / std::max(one.replySeconds, 1e-6))});
    table.add({"worker holds every entry (sent until then)", seconds(flood.allSubmittedSeconds),
               seconds(one.allSubmittedSeconds), ratio(flood.allSubmittedSeconds / one.allSubmittedSeconds)});
    table.add({"slowest verify meanwhile", seconds(flood.verifyWorstSeconds), seconds(one.verifyWorstSeconds),
               ratio(flood.verifyWorstSeconds / std::max(one.verifyWorstSeconds, 1e-6))});
    table.add({"verify requests sent", std::to_string(flood.verifies), std::to_string(one.verifies), ""});
    table.add({"agent CPU until then", seconds(flood.agentCpu), seconds(one.agentCpu),
               ratio(flood.agentCpu / std::max(one.agentCpu, 1e-6))});
    table.add({"worker (this process) CPU until then", seconds(flood.workerCpu), seconds(one.workerCpu),
               ratio(flood.workerCpu / std::max(one.workerCpu, 1e-6))});
    table.add({"agent threads at most", std::to_string(flood.peakThreads), std::to_string(one.peakThreads), ""});
    table.add({"agent peak memory (VmHWM)", megabytes(flood.peakKb), megabytes(one.peakKb), ""});
    table.add({"upload requests", withThousands(flood.requests), withThousands(one.requests), ""});
    table.print();
  }
  bench::section("Targets");
  std::cout << "  addPath answered at once (under 1 s): " << (answeredAtOnce ? "met" : "NOT MET")
            << "\n  every other command answered within a second meanwhile: " << (commandsAnswered ? "met" : "NOT MET")
            << "\n  scan threads bounded: " << (peakThreads < 64 ? "met" : "NOT MET") << " (" << peakThreads
            << " threads at most)"
            << "\nload average at end: " << bench::loadAverage() << "\n";
  return anyFailed() ? 1 : 0;
}

// CPU seconds, requests and memory of the agent over one window.
struct Window {
  double cpu = 0;
  long long requests = 0;
  long long startKb = 0;
  long long endKb = 0;
};

Window measureWindow(Agent& agent, BenchWorker& worker, long long windowSeconds) {
  Window window;
  window.startKb = agent.residentKb();
  const double cpuBefore = bench::cpuSeconds(agent.pid());
  const long long requestsBefore = worker.requests() + worker.failedRequests();
  std::this_thread::sleep_for(std::chrono::seconds(windowSeconds));
  window.cpu = bench::cpuSeconds(agent.pid()) - cpuBefore;
  window.requests = worker.requests() + worker.failedRequests() - requestsBefore;
  window.endKb = agent.residentKb();
  return window;
}

int runBacklogBench(const bench::Options& options) {
  const long long entries = std::max<long long>(1000, options.number("entries", 200000));
  const long long windowSeconds = std::max<long long>(10, options.number("seconds", 60));

  testsupport::TestDir tree("kelvra-bench-backlog");
  const std::string folder = tree / "Photos";
  const bench::TreeCounts counts = bench::makeTree(folder, entries);

  BenchWorker worker(false);
  worker.setFailing(true);
  Agent agent(worker.baseUrl(), 3);
  agent.createTable(folder);
  const auto added = bench::Clock::now();
  agent.addFolders({folder});
  if (!agent.waitForScanEnds(1, 600)) {
    fail("the full scan did not end");
    return 1;
  }
  const double scanSeconds = bench::secondsSince(added);
  const long long requestsDuringScan = worker.failedRequests();
  // The full scan's last batches are in the cache by now.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Window backlog = measureWindow(agent, worker, windowSeconds);

  worker.setFailing(false);
  const auto back = bench::Clock::now();
  if (!bench::waitFor([&] { return worker.tasks() >= counts.entries(); }, 600, 50)) {
    fail("after the worker came back it got " + std::to_string(worker.tasks()) + " of " +
         std::to_string(counts.entries()) + " entries");
  }
  const double recoverySeconds = bench::secondsSince(back);
  // Idle: the change thread ends after its idle cycles.
  std::this_thread::sleep_for(std::chrono::seconds(65));
  const Window idle = measureWindow(agent, worker, windowSeconds);

  bench::section("A failing worker with " + withThousands(counts.entries()) + " entries waiting, over " +
                 std::to_string(windowSeconds) + " s, against the same agent idle afterwards");
  std::cout << "full scan against the failing worker: " << seconds(scanSeconds) << ", "
            << withThousands(requestsDuringScan) << " requests\n";
  bench::Table table({"what", "backlog", "idle", "ratio"});
  table.add({"agent CPU time", seconds(backlog.cpu), seconds(idle.cpu),
             idle.cpu > 0 ? ratio(backlog.cpu / idle.cpu) : "(idle used none)"});
  table.add({"CPU share of one core", fixed(100 * backlog.cpu / static_cast<double>(windowSeconds), 2) + " %",
             fixed(100 * idle.cpu / static_cast<double>(windowSeconds), 2) + " %", ""});
  table.add({"upload requests", withThousands(backlog.requests), withThousands(idle.requests), ""});
  table.add({"resident memory at start and end", megabytes(backlog.startKb) + " -> " + megabytes(backlog.endKb),
             megabytes(idle.startKb) + " -> " + megabytes(idle.endKb), ""});
  table.print();
  std::cout << "worker back: every entry submitted " << seconds(recoverySeconds) << " later\n";
  bench::section("Targets");
  const double perCycle = static_cast<double>(backlog.requests) / (static_cast<double>(windowSeconds) / 10.0);
  std::cout << "  one batch per cycle while the worker fails: " << (perCycle <= 1.5 ? "met" : "NOT MET") << " ("
            << fixed(perCycle, 2) << " requests per 10 s)\n  memory flat while entries wait: "
            << (backlog.endKb - backlog.startKb < 2048 ? "met" : "NOT MET") << " ("
            << fixed(static_cast<double>(backlog.endKb - backlog.startKb) / 1024, 1) << " MB)"
            << "\nload average at end: " << bench::loadAverage() << "\n";
  return anyFailed() ? 1 : 0;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A connected socket to 127.0.0.1:port, or -1.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A burst of idle connections, each holding part of a request, then all
// closed: resident memory before, during and `settle` seconds after.
int runConnectionsBench(const bench::Options& options) {
  const long long count = std::max<long long>(1, options.number("count", 18000));
  const long long settleSeconds = std::max<long long>(1, options.number("settle", 60));
  raiseDescriptorLimit();
  BenchWorker worker(false);
  Agent agent(worker.baseUrl(), 3);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long long beforeKb = agent.residentKb();
  const int port = agent.process().port();

  std::vector<int> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  const std::string partial = "GET /backup/st";
  for (long long i = 0; i < count; ++i) {
    const int fd = connectLoopback(port);
    if (fd < 0) break;
    [[maybe_unused]] const ssize_t sent = ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    sockets.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long long duringKb = agent.residentKb();
  // What each connection got so far: the 503 page, or nothing yet (served).
  long long refused = 0;
  for (const int fd : sockets) {
    char buffer[64];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0 && std::string(buffer, static_cast<std::size_t>(got)).rfind("HTTP/1.0 503", 0) == 0) ++refused;
  }
  for (const int fd : sockets) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
  const long long afterKb = agent.residentKb();
  const auto statusStart = bench::Clock::now();
  const testsupport::HttpReply status = agent.process().get("/backup/status");
  const double statusSeconds = bench::secondsSince(statusStart);

  bench::section(withThousands(static_cast<long long>(sockets.size())) + " idle connections at once");
  bench::Table table({"when", "resident", "against before"});
  table.add({"before", megabytes(beforeKb), "1.00x"});
  table.add({"during", megabytes(duringKb), ratio(static_cast<double>(duringKb) / static_cast<double>(beforeKb))});
  table.add({std::to_string(settleSeconds) + " s after", megabytes(afterKb),
             ratio(static_cast<double>(afterKb) / static_cast<double>(beforeKb))});
  table.print();
  std::cout << withThousands(refused) << " connections got the 503 page at once; a status request "
            << seconds(statusSeconds) << " after the burst: " << (status.status == 200 ? "answered" : "NOT answered")
            << "\n  memory back within 10% of before: "
            << (static_cast<double>(afterKb) <= 1.10 * static_cast<double>(beforeKb) ? "met" : "NOT MET")
            << "\nload average at end: " << bench::loadAverage() << "\n";
  if (status.status != 200) fail("the agent did not answer after the burst");
  return anyFailed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::runModes(argc, argv, {}, kUsage,
                         {{"flood", {"folders", "files", "timeout", "worker"}, runFloodBench},
                          {"backlog", {"entries", "seconds"}, runBacklogBench},
                          {"connections", {"count", "settle"}, runConnectionsBench},
                          {"mounts", {"seconds", "mounts", "rate"}, bench::runMountsBench},
                          {"refusals", {"seconds", "clients", "before", "drain"}, bench::runRefusalsBench}});
}
