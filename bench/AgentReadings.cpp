/*
 * Turns an agent's log text, status replies and CPU use into figures for the benchmarks. Log
 * reading is a single pass that matches lines in order; status reading is one request, repeated by
 * a polling wait until a condition holds. CPU readings gather on a background thread and are
 * shared under mutex_ with the caller who asks for a span.
 */
#include "bench/AgentReadings.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"

namespace bench {

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

double secondsBetween(SystemTime from, SystemTime to) { return std::chrono::duration<double>(to - from).count(); }

std::vector<LoggedScan> scansIn(const std::string& log, const std::string& folder) {
  std::vector<LoggedScan> found;
  const std::string opening = "[静态备份线程] 开始检索文件夹：" + folder;
  const std::string stopped = kScanStopped + folder;
  const std::string closing = "路径:" + folder;
  const std::string named = ": " + folder;
  bool announced = false;  // a "reconciling" line waits for its scan
  SystemTime announcedAt;
  bool open = false;  // the last scan has not closed
  bool stoppedPartWay = false;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = logTime(line);
    if (!at) continue;
    // The ": " in front of the folder keeps "/b" from matching a line that ends in ": /a/b".
    if (line.find(kReconciling) != std::string::npos && endsWith(line, named)) {
      announced = true;
      announcedAt = *at;
    } else if (endsWith(line, opening)) {
      found.emplace_back();
      found.back().reconciling = announced;
      // A reconciling scan counts from its announcement: announced at 10:00:00 and opened at
      // 10:00:02, it starts at 10:00:00.
      found.back().start = announced ? announcedAt : *at;
      announced = false;
      open = true;
      stoppedPartWay = false;
    } else if (!open) {
      continue;
    } else if (endsWith(line, stopped)) {
      stoppedPartWay = true;
    } else if (const std::size_t reconciled = line.find(kReconciled);
               reconciled != std::string::npos && endsWith(line, named)) {
      LoggedScan& last = found.back();
      last.end = *at;
      last.ended = true;
      last.reportedMissed = std::atoll(line.c_str() + reconciled + std::string(kReconciled).size());
    } else if (line.find(kScanEnd) != std::string::npos && endsWith(line, closing)) {
      LoggedScan& last = found.back();
      last.threadEnd = *at;
      last.scanSeconds = scanSecondsOf(line).value_or(0);
      // A reconciling scan gets its end from the reconciled line alone, which has to come before
      // this one, since lines after the close are skipped; a scan stopped part way gets only
      // threadEnd here.
      if (!last.reconciling && !stoppedPartWay) {
        last.end = *at;
        last.ended = true;
      }
      open = false;
    }
  }
  return found;
}

// Needs all eight fields and a final Z, else gives 0; "1970-01-01T00:00:01.250Z" gives 1250.
long long utcMillis(const std::string& text) {
  std::tm parts{};
  int millis = 0;
  char zone = '\0';
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%3d%c", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis, &zone) != 8 ||
      zone != 'Z') {
    return 0;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<long long>(timegm(&parts)) * 1000 + millis;
}

FolderView folderStatus(Agent& agent) {
  const testsupport::HttpReply reply = agent.process().get("/backup/status", {}, 10000);
  // Parsed without exceptions: malformed JSON yields a discarded value, which is no object, so the
  // view is returned as constructed.
  const nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  FolderView view;
  if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) return view;
  const nlohmann::json folders = body["data"].value("folders", nlohmann::json::array());
  if (!folders.is_array() || folders.empty() || !folders[0].is_object()) return view;
  const nlohmann::json& folder = folders[0];
  auto time = [&](const char* key) {
    const auto found = folder.find(key);
    return found != folder.end() && found->is_string() ? utcMillis(found->get<std::string>()) : 0;
  };
  view.state = folder.value("state", "");
  view.lastReconciledMs = time("lastReconciled");
  view.scanStartedMs = time("scanStarted");
  view.scanEndedMs = time("scanEnded");
  view.missedByEvents = folder.value("missedByEvents", -1LL);
  return view;
}

FolderView waitForStatus(Agent& agent, const std::function<bool(const FolderView&)>& condition, double timeoutSeconds,
                         int pollMs) {
  FolderView view;
  const bool held = waitFor(
      [&] {
        view = folderStatus(agent);
        return condition(view);
      },
      timeoutSeconds, pollMs);
  // An empty state marks the timeout; the other fields keep the last reading.
  if (!held) view.state.clear();
  return view;
}

// The thread runs at once and uses the other members, so the class must declare them before
// thread_.
CpuSampler::CpuSampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}

CpuSampler::~CpuSampler() {
  stop_.store(true);
  thread_.join();
}

// Measures between the last sample at or before from and the first at or after to: with samples at
// 0, 10, 20 and 30 ms, the span 12 to 25 is read from 10 to 30. Gives -1 when the samples miss
// either side.
double CpuSampler::cpuOver(SystemTime from, SystemTime to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  double before = -1;
  for (const auto& [at, cpu] : samples_) {
    if (at <= from) before = cpu;
    if (at >= to) return before < 0 ? -1 : cpu - before;
  }
  return -1;
}

void CpuSampler::run() {
  while (!stop_.load()) {
    const double cpu = cpuSeconds(pid_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      samples_.emplace_back(std::chrono::system_clock::now(), cpu);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string confineToCpus(long long count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("sched_getaffinity failed");
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::string list;
  long long taken = 0;
  // Takes the lowest allowed numbers: from 2, 3 and 6 with count 2 the list is "2,3". A count of 0
  // leaves the mask empty, which sched_setaffinity refuses.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &chosen);
    list += (taken++ > 0 ? "," : "") + std::to_string(cpu);
  }
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) throw std::runtime_error("sched_setaffinity failed");
  return list;
}

}  // namespace bench
