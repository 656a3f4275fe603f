// UploadWorker: the stand-in for the desktop client's upload worker, the one
// the demo, the tests and the benchmarks run. It answers the agent's
// upload-task requests, checks their authentication key, records accepted
// tasks in the upload-record database (so the agent's next lookup drops
// them), and keeps counters and the list of accepted paths for tests and the
// demo. Its mode decides how requests are answered: accept, fail (status
// 500), reject (code 5), delay then accept, hang, or a huge or endless reply.
//
// Thread-safe: the HTTP server calls handleUpload() on a thread per
// connection, while control requests read or change the mode and counters
// from other threads. mutex_ guards the mode, the counters and the task list;
// the database writer has a lock of its own (taken after none of ours).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/PeerPaths.h"
#include "tools/peerkit/LocalHttpServer.h"

namespace peers {

class EventLog;
class RecordWriter;

using peerpaths::kUploadPath;

struct WorkerMode {
  // kHuge answers 200 with {"code":0} padded with spaces to hugeBytes;
  // kEndless answers 200 with {"code":0} and spaces without end. Neither
  // records anything: the reply is the test.
  enum Kind { kAccept, kFail, kReject, kDelay, kHang, kHuge, kEndless };
  Kind kind = kAccept;
  int delayMs = 0;          // kDelay only
  long long hugeBytes = 0;  // kHuge only

  // The mode as written on the command line: "accept", "delay:250", ...
  std::string text() const;
};

// Reads "accept", "fail", "reject", "delay:<ms>", "hang", "huge:<bytes>" or
// "endless"; blanks around the text are ignored. False for anything else
// (the delay must be 0 to 86400000 ms, the size 10 to 10^12 bytes).
bool parseWorkerMode(const std::string& text, WorkerMode* mode);

struct UploadStats {
  std::size_t requests = 0;          // every upload-task request that arrived
  std::size_t accepted = 0;          // answered code 0
  std::size_t failed = 0;            // answered status 500, code 5 or a malformed-body error
  std::size_t badKey = 0;            // refused for a wrong or missing key
  std::size_t tasks = 0;             // tasks of the accepted requests
  std::vector<std::size_t> batches;  // task count of each accepted request, in order
};

// What an owner in the same process (a test, a benchmark) asks of the worker
// besides its mode; the peer kit's own worker runs with the defaults.
struct UploadWorkerOptions {
  // Keeps every accepted path and what the worker saw of it (acceptedPaths,
  // tasksJson); a worker under a long load keeps none, and then looks at its
  // entries only to record them.
  bool keepPaths = true;
  // Reads each body in full. When false the worker only counts a body's
  // tasks (its "absPath" keys) and takes it as it comes, as a worker that
  // answers at once: it then records, keeps and hands on no path, and a
  // malformed body is accepted with what it counted.
  bool readBodies = true;
  // Called with each accepted batch (its folder, its paths and its task
  // count; no folder and no paths without readBodies) on the request's
  // thread, before the batch is answered.
  std::function<void(const std::string& folder, const std::vector<std::string>& paths, std::size_t tasks)> onAccepted;
};

class UploadWorker {
 public:
  // `records` (may be null: nothing is recorded) and `events` (may be null)
  // must outlive the worker.
  UploadWorker(std::string secret, std::int64_t uid, RecordWriter* records, EventLog* events,
               WorkerMode mode = WorkerMode(), UploadWorkerOptions options = UploadWorkerOptions());
  UploadWorker(const UploadWorker&) = delete;
  UploadWorker& operator=(const UploadWorker&) = delete;

  // The reply to POST <kUploadPath>. In delay mode it waits first;
  // shutdown() ends the wait, and the request then gets no answer.
  peerkit::CannedResponse handleUpload(const peerkit::HttpRequestRecord& request);

  void setMode(const WorkerMode& mode);
  WorkerMode mode() const;
  UploadStats stats() const;
  // Every path of every accepted request, in order, repeats kept.
  std::vector<std::string> acceptedPaths() const;
  // What the worker saw of each accepted path when it took it (lstat), in
  // the same order; gone when there was nothing to see.
  struct Seen {
    bool gone = true;
    std::uint64_t inode = 0;
    long long ctimeNs = 0;  // the entry's last change of any kind
  };
  // Clears the counters and the path list; the database stays.
  void reset();
  // Wakes delayed requests; they and every later one go unanswered.
  void shutdown();

  // {"requests":N,"accepted":N,"failed":N,"badKey":N,"tasks":N,"batches":[...]}
  nlohmann::ordered_json statsJson() const;
  // {"tasks":[...]}; with seen, also "seen":[{"inode":N,"ctimeNs":N} or
  // null, ...], one per task: a test tells by it whether the worker took the
  // last version of an entry.
  nlohmann::json tasksJson(bool seen = false) const;

 private:
  struct Batch;
  peerkit::CannedResponse accept(const Batch& batch);
  void countFailure();
  void event(const std::string& text) const;

  const std::string secret_;
  const std::int64_t uid_;
  RecordWriter* const records_;
  EventLog* const events_;
  const UploadWorkerOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  WorkerMode mode_;                    // guarded by mutex_
  UploadStats stats_;                  // guarded by mutex_
  std::vector<std::string> accepted_;  // guarded by mutex_
  std::vector<Seen> seen_;             // guarded by mutex_, one per accepted_ path
  bool shuttingDown_ = false;          // guarded by mutex_
};

// A JSON reply of the peers: status 200 unless given, "application/json".
peerkit::CannedResponse jsonReply(const nlohmann::json& body, int status = 200);
peerkit::CannedResponse jsonReply(const nlohmann::ordered_json& body, int status = 200);
// {"code":code,"message":message}
peerkit::CannedResponse codeReply(int code, const std::string& message, int status = 200);

}  // namespace peers
