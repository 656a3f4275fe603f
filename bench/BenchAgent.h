// The benchmarks' upload worker and real agent: the peer kit's worker,
// answering at once and counting what it gets, and the agent binary logged in
// to it with a record database of its own. An agent started here is ended by
// its pid, also when the benchmark is interrupted (installAgentCleanup).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/UploadRecordSchema.h"
#include "backup/UploadRecords.h"
#include "bench/BenchSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TestDir.h"
#include "tools/peers/PeerKit.h"

namespace bench {

constexpr std::int64_t kUid = 1001;
inline const char* const kScanEnd = "[静态备份线程] 检索备份结束. 文件数量:";
inline const char* const kClientSecret = "kelvra-bench-secret-0123456789abcdefg";

// SIGINT and SIGTERM end the agent started last (by its process group), then
// the benchmark.
void installAgentCleanup();
void trackAgentGroup(pid_t group);

// One mode of a benchmark program: its name on the command line, the options
// it takes (besides --help) and what runs it, giving the exit status.
struct BenchMode {
  std::string name;
  std::vector<std::string> options;
  std::function<int(const Options&)> run;
};
// The main of a benchmark program of modes, "PROGRAM MODE [options]"; `flags`
// are the options that take no value. No mode, or more than one, prints
// `usage` and gives 2 (0 with --help); then the agent cleanup is installed
// and the environment prepared (prepareEnvironment), and the mode runs; an
// option it does not take ends the program with `usage` and 2, and so does a
// mode that is not there; an exception out of the mode ends it with 1.
int runModes(int argc, char** argv, const std::vector<std::string>& flags, const std::string& usage,
             const std::vector<BenchMode>& modes);

// The seconds of a scan's closing line ("检索时间:"), if it has them.
std::optional<double> scanSecondsOf(const std::string& line);
// The wall-clock time of a log line's timestamp ("[2026-12-16 10:00:00.123]",
// local time), or none.
std::optional<std::chrono::system_clock::time_point> logTime(const std::string& line);
// Every line of `text` that contains `part`.
std::vector<std::string> linesWith(const std::string& text, const std::string& part);
// Polls condition until it holds or the time runs out; its last value.
bool waitFor(const std::function<bool()>& condition, double timeoutSeconds, int pollMs = 20);

// The upload worker: the peer kit's, on a server of its own that keeps its
// connections and no copy of the requests, answering at once and checking
// each request's key. Without keepPaths and records it counts each batch's
// tasks without reading the body; with keepPaths it reads every body and
// tells how many of an expected set of paths arrived; with records it
// records every task in the agent's upload-record database, as the real
// worker does. While told to fail it answers status 500 and counts nothing
// but the request.
class BenchWorker {
 public:
  explicit BenchWorker(bool keepPaths, peers::RecordWriter* records = nullptr)
      : keepPaths_(keepPaths), worker_(options(keepPaths, records)) {}

  std::string baseUrl() const { return worker_.baseUrl(); }
  void setFailing(bool failing) {
    worker_.worker().setMode(peers::WorkerMode{failing ? peers::WorkerMode::kFail : peers::WorkerMode::kAccept, 0});
  }
  long long failedRequests() const { return static_cast<long long>(worker_.worker().stats().failed); }
  // Accepted requests and their tasks.
  long long requests() const { return requests_.load(); }
  long long tasks() const { return tasks_.load(); }
  long long lastRequestAgeMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastRequest_ == Clock::time_point() ? -1 : static_cast<long long>(millisecondsSince(lastRequest_));
  }
  void expect(std::unordered_set<std::string> expected) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ = std::move(expected);
    matched_ = 0;
    for (const std::string& path : seen_) matched_ += expected_.count(path);
  }
  std::size_t matched() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return matched_;
  }
  std::size_t unique() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }
  std::vector<std::string> missing(std::size_t limit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& path : expected_) {
      if (seen_.count(path) == 0 && out.size() < limit) out.push_back(path);
    }
    return out;
  }
  std::size_t unexpected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const std::string& path : seen_) count += expected_.count(path) == 0 ? 1 : 0;
    return count;
  }

 private:
  peers::UploadWorkerServer::Options options(bool keepPaths, peers::RecordWriter* records) {
    peers::UploadWorkerServer::Options options;
    options.secret = kClientSecret;
    options.uid = kUid;
    options.records = records;
    options.keepRequests = false;
    // The paths go to the set below; the worker keeps none of its own.
    options.worker.keepPaths = false;
    options.worker.readBodies = keepPaths || records != nullptr;
    options.worker.onAccepted = [this](const std::string&, const std::vector<std::string>& paths, std::size_t count) {
      accepted(paths, count);
    };
    return options;
  }

  // On the worker's connection threads, before the batch is answered.
  void accepted(const std::vector<std::string>& paths, std::size_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (keepPaths_) {
        for (const std::string& path : paths) {
          if (seen_.insert(path).second) matched_ += expected_.count(path);
        }
      }
      lastRequest_ = Clock::now();
    }
    tasks_ += static_cast<long long>(count);
    ++requests_;
  }

  const bool keepPaths_;
  std::atomic<long long> requests_{0};
  std::atomic<long long> tasks_{0};
  mutable std::mutex mutex_;
  std::unordered_set<std::string> seen_;
  std::unordered_set<std::string> expected_;
  std::size_t matched_ = 0;
  Clock::time_point lastRequest_{};
  peers::UploadWorkerServer worker_;  // last: stopped first, while the members above still exist
};

// The real agent, logged in to a worker, with its record database.
class Agent {
 public:
  // The agent flushes its log every `flushSeconds` (the benchmarks read it;
  // the agent's own default is 3).
  // `env`: more environment for the agent.
  explicit Agent(const std::string& workerUrl, int flushSeconds = 1, const std::map<std::string, std::string>& env = {})
      : process_(options(flushSeconds, env)) {
    trackAgentGroup(process_.process().pid());
    // The log lies in <home>/Library/Application Support/kelvra/CPP/Logs, the
    // record database in <home>/Library/Application Support/kelvra.
    const std::string logPath = process_.logPath();
    const std::string dir = logPath.substr(0, logPath.rfind("/CPP/Logs/"));
    testsupport::makeDirs(dir);
    databasePath_ = dir + "/kelvra-backup-disk-upload.db";
    writer_ = openRecordWriter(databasePath_);
    login(workerUrl);
  }
  ~Agent() {
    // Quit first, so the agent ends its threads itself; the process helper
    // kills what is left by pid.
    process_.get("/backup/quit", {}, 5000);
    process_.waitForExit(10000);
    trackAgentGroup(0);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Logs in (again) with `workerUrl` as the upload worker.
  void login(const std::string& workerUrl) {
    const nlohmann::json body = {
        {"workerPort", workerUrl}, {"pcHost", workerUrl}, {"platform", "linux"}, {"version", 1}, {"uid", kUid}};
    expectCodeZero(process_.post("/backup/login", body.dump()), "login");
  }
  pid_t pid() { return process_.process().pid(); }
  sqlite3* records() { return writer_.get(); }
  // The agent's upload-record database.
  const std::string& databasePath() const { return databasePath_; }
  std::string table(const std::string& folder) const { return records::tableName(kUid, folder); }
  void createTable(const std::string& folder) {
    if (!records::createRecordTable(writer_.get(), table(folder), true)) {
      throw std::runtime_error(std::string("cannot create the record table: ") + sqlite3_errmsg(writer_.get()));
    }
  }
  void clearTable(const std::string& folder) {
    const std::string sql = "DELETE FROM " + records::quoteIdentifier(table(folder)) + ";";
    sqlite3_exec(writer_.get(), sql.c_str(), nullptr, nullptr, nullptr);
  }
  void addFolders(const std::vector<std::string>& folders) {
    nlohmann::json dirs = nlohmann::json::array();
    long long id = 1;
    for (const std::string& folder : folders) {
      dirs.push_back({{"dirId", id++}, {"backupDir", folder}, {"cloudDirName", "bench"}});
    }
    expectCodeZero(process_.post("/backup/addPath", nlohmann::json({{"backupDirs", dirs}}).dump()), "addPath");
  }
  void startScan(const std::string& folder) {
    expectCodeZero(process_.get("/backup/start?absPath=" + folder), "start");
  }
  std::string log() const { return process_.log(); }
  // The scan end lines so far.
  std::vector<std::string> scanEnds() const { return linesWith(process_.log(), kScanEnd); }
  bool waitForScanEnds(std::size_t count, double timeoutSeconds) {
    return waitFor([&] { return scanEnds().size() >= count; }, timeoutSeconds, 200);
  }
  bool waitForLog(const std::string& part, double timeoutSeconds) {
    return process_.waitForLog(part, static_cast<int>(timeoutSeconds * 1000));
  }
  long long peakKb() { return statusKb(pid(), "VmHWM"); }
  long long residentKb() { return statusKb(pid(), "VmRSS"); }
  testsupport::AgentProcess& process() { return process_; }

 private:
  static testsupport::AgentProcess::Options options(int flushSeconds, const std::map<std::string, std::string>& env) {
    testsupport::AgentProcess::Options options;
    options.clientSecret = kClientSecret;
    for (const auto& [name, value] : env) options.env[name] = value;
    options.env["KELVRA_LOG_FLUSH_SECONDS"] = std::to_string(flushSeconds);
    return options;
  }
  static void expectCodeZero(const testsupport::HttpReply& reply, const std::string& what) {
    const nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
    if (!reply.received || !body.is_object() || body.value("code", -1) != 0) {
      throw std::runtime_error(what + " failed: " + reply.raw);
    }
  }

  testsupport::AgentProcess process_;
  std::string databasePath_;
  SqliteDb writer_;
};

}  // namespace bench
