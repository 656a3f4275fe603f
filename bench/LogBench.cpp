// Cost of writing the log: the agent's file sink (LogFileSink, whole lines
// written with write(2) from its own buffer) against the logging library's
// rotating file sink over stdio, the baseline, both behind the LogTextSink
// the agent puts in front, from one thread and from several at once (a full
// scan's threads and the event loop log together). Every run checks that
// the file holds every line, whole.
//
// The files lie below $KELVRA_BENCH_ROOT (default /var/tmp) and are removed
// at the end.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "app/Startup.h"
#include "base/LogFileSink.h"
#include "base/LogTextSink.h"
#include "bench/BenchSupport.h"
#include "tests/support/TestDir.h"

namespace {

const char* const kUsage =
    "usage: kelvra_bench_log [--messages N] [--runs N]\n"
    "  --messages  messages per run (default 200000)\n"
    "  --runs      runs per measurement (default 5)\n";

std::shared_ptr<spdlog::sinks::sink> makeSink(bool ours, const std::string& path) {
  if (!ours) return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, MAX_LOG_FILE_SIZE, MAX_LOG_FILES);
  std::string error;
  auto sink = LogFileSink::open(path, MAX_LOG_FILE_SIZE, MAX_LOG_FILES, &error);
  if (!sink) {
    std::cerr << error << "\n";
    std::exit(1);
  }
  return sink;
}

// Milliseconds to log `messages` lines from `threads` threads and flush
// them; exits when the file does not hold every line.
double oneRun(bool ours, int threads, long long messages) {
  testsupport::TestDir dir("kelvra-bench-log");
  const std::string path = dir / "backup.provider.log";
  const auto start = bench::Clock::now();
  {
    spdlog::logger logger("KelvraBackupProvider", std::make_shared<LogTextSink>(makeSink(ours, path)));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&logger, t, threads, messages] {
        for (long long i = t; i < messages; i += threads) {
          logger.info(
              "Received: /backup/verify?absPath=/home/ann/Pictures/Camera Uploads/album-{}/event-{}/IMG_{}.jpg,",
              i / 10000, i / 100 % 100, i);
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    logger.flush();
  }
  const double elapsed = bench::millisecondsSince(start);
  const std::string text = testsupport::readFile(path);
  const long long lines = std::count(text.begin(), text.end(), '\n');
  if (lines != messages || text.empty() || text.back() != '\n') {
    std::cerr << "wrong file: " << lines << " lines for " << messages << " messages\n";
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  long long messages = 200000;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--messages" && i + 1 < argc) {
      messages = std::atoll(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (messages <= 0 || runs <= 0) {
    std::cerr << kUsage;
    return 2;
  }
  bench::prepareEnvironment();
  bench::section("Writing " + bench::withThousands(messages) + " log lines of about 150 bytes, " +
                 std::to_string(runs) + " runs each, alternating");
  bench::Table table({"threads", "sink", "median ms", "best ms", "lines/s (median)", "vs library (median)"});
  for (const int threads : {1, 4}) {
    std::vector<double> library;
    std::vector<double> ours;
    for (int run = 0; run < runs; ++run) {
      library.push_back(oneRun(false, threads, messages));
      ours.push_back(oneRun(true, threads, messages));
    }
    const bench::Summary base = bench::summarize(library);
    const bench::Summary mine = bench::summarize(ours);
    table.add({std::to_string(threads), "library rotating sink (baseline)", bench::fixed(base.median, 1),
               bench::fixed(base.best, 1), bench::withThousands(static_cast<long long>(messages / base.median * 1000)),
               bench::ratio(1.0)});
    table.add({std::to_string(threads), "LogFileSink", bench::fixed(mine.median, 1), bench::fixed(mine.best, 1),
               bench::withThousands(static_cast<long long>(messages / mine.median * 1000)),
               bench::ratio(mine.median / base.median)});
  }
  table.print();
  return 0;
}
