/*
 * Answers upload-task requests: each one is counted, its key checked and its body turned into a
 * Batch, and then the mode picks the reply. Only the accept and delay modes go on to accept(),
 * which looks at the paths, writes the records and then updates the counters and lists. The mode
 * is copied once on arrival, so a later change leaves requests already under way alone. Shutdown
 * sets a flag and wakes delayed requests, which then close without a reply.
 */
#include "tools/peers/UploadWorker.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "tools/peers/AuthKey.h"
#include "tools/peers/EventLog.h"
#include "tools/peers/RecordWriter.h"

#include "backup/UploadRecords.h"

namespace peers {

namespace {

// One day. The limit also keeps the value small enough for the int that holds the delay.
constexpr long long kMaxDelayMs = 86400000;

std::string taskCount(size_t count) { return std::to_string(count) + (count == 1 ? " task" : " tasks"); }

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Empty or all-blank text has no first character to keep; going on would hand npos to substr,
  // which throws.
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

// The parts of an upload-task request body the worker uses.
struct UploadWorker::Batch {
  bool valid = false;
  bool read = false;   // parsed in full: folder and paths are known
  std::string folder;  // "backupDiskPath"
  std::vector<std::string> paths;
  // Kept apart from paths.size() because count() fills in this number and leaves paths empty.
  std::size_t tasks = 0;

  // What a batch is called in the event log.
  std::string description() const { return read ? taskCount(tasks) + " from " + folder : taskCount(tasks); }

  // Its tasks counted by their "absPath" keys, the body taken as it comes.
  static Batch count(const std::string& body) {
    Batch batch;
    const std::string key = "\"absPath\":";
    // The colon must follow the key directly: {"absPath":"/a"} counts as one task, while a blank
    // before the colon makes it count as none.
    for (std::size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + key.size())) {
      ++batch.tasks;
    }
    // Set for whatever body came, even one with no tasks. read stays false, so accept() records
    // nothing and the log names no folder.
    batch.valid = true;
    return batch;
  }

  static Batch parse(const std::string& body) {
    Batch batch;
    // The last argument turns exceptions off: a syntax error gives a discarded value, which is no
    // object and so leaves the batch invalid.
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object()) return batch;
    const auto folder = document.find("backupDiskPath");
    const auto tasks = document.find("tasks");
    if (folder == document.end() || !folder->is_string() || tasks == document.end() || !tasks->is_array()) {
      return batch;
    }
    for (const nlohmann::json& task : *tasks) {
      const auto path = task.is_object() ? task.find("absPath") : task.end();
      // One bad task spoils the whole request: the paths gathered so far go back with valid still
      // false. The order of the tests matters, as path may be dereferenced only once it is known
      // to differ from end().
      if (!task.is_object() || path == task.end() || !path->is_string()) return batch;
      batch.paths.push_back(path->get<std::string>());
    }
    batch.folder = folder->get<std::string>();
    batch.tasks = batch.paths.size();
    batch.valid = true;
    batch.read = true;
    return batch;
  }
};

std::string WorkerMode::text() const {
  switch (kind) {
    case kAccept:
      return "accept";
    case kFail:
      return "fail";
    case kReject:
      return "reject";
    case kDelay:
      return "delay:" + std::to_string(delayMs);
    case kHang:
      return "hang";
    case kHuge:
      return "huge:" + std::to_string(hugeBytes);
    case kEndless:
      return "endless";
  }
  // Reached only when kind holds a value outside the enum.
  return "accept";
}

namespace {

// What a worker that accepts answers, before a huge or endless reply's
// padding.
constexpr char kAcceptBody[] = R"({"code":0})";
constexpr long long kMaxHugeBytes = 1000000000000LL;

}  // namespace

// Writes *mode only on success, so the caller's earlier mode survives a text that is refused.
bool parseWorkerMode(const std::string& text, WorkerMode* mode) {
  const std::string value = trimmed(text);
  WorkerMode parsed;
  if (value == "accept") {
    parsed.kind = WorkerMode::kAccept;
  } else if (value == "fail") {
    parsed.kind = WorkerMode::kFail;
  } else if (value == "reject") {
    parsed.kind = WorkerMode::kReject;
  } else if (value == "hang") {
    parsed.kind = WorkerMode::kHang;
  } else if (value == "endless") {
    parsed.kind = WorkerMode::kEndless;
  } else if (value.rfind("huge:", 0) == 0) {
    const std::string digits = value.substr(5);
    // Thirteen digits are just enough for 10^12 and far too few to overflow atoll. The digit test
    // also refuses signs and inner blanks, as in "huge:-5".
    if (digits.empty() || digits.size() > 13 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const long long bytes = std::atoll(digits.c_str());
    if (bytes < static_cast<long long>(sizeof kAcceptBody) || bytes > kMaxHugeBytes) return false;
    parsed.kind = WorkerMode::kHuge;
    parsed.hugeBytes = bytes;
  } else if (value.rfind("delay:", 0) == 0) {
    const std::string digits = value.substr(6);
    // Nine digits reach 999999999 at most, so the conversion cannot overflow before the limit is
    // tested; "delay:0" is allowed.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const long long ms = std::atoll(digits.c_str());
    if (ms > kMaxDelayMs) return false;
    parsed.kind = WorkerMode::kDelay;
    parsed.delayMs = static_cast<int>(ms);
  } else {
    return false;
  }
  *mode = parsed;
  return true;
}

namespace {

template <typename Json>
peerkit::CannedResponse jsonReplyOf(const Json& body, int status) {
  peerkit::CannedResponse reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  // File names are bytes and need not be UTF-8. With the replace handler a bad byte becomes
  // U+FFFD, where the default handler would throw. The -1 keeps the text on one line.
  reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return reply;
}

}  // namespace

peerkit::CannedResponse jsonReply(const nlohmann::json& body, int status) { return jsonReplyOf(body, status); }

peerkit::CannedResponse jsonReply(const nlohmann::ordered_json& body, int status) { return jsonReplyOf(body, status); }

// The code in the body is separate from the HTTP status: the refusal of a key carries code 401 but
// goes out with status 200.
peerkit::CannedResponse codeReply(int code, const std::string& message, int status) {
  return jsonReply(nlohmann::json{{"code", code}, {"message", message}}, status);
}

UploadWorker::UploadWorker(std::string secret, std::int64_t uid, RecordWriter* records, EventLog* events,
                           WorkerMode mode, UploadWorkerOptions options)
    : secret_(std::move(secret)),
      uid_(uid),
      records_(records),
      events_(events),
      options_(std::move(options)),
      mode_(mode) {}

// Called with mutex_ free throughout, so a slow log write does not hold up other requests.
void UploadWorker::event(const std::string& text) const {
  if (events_ != nullptr) events_->write(text);
}

peerkit::CannedResponse UploadWorker::handleUpload(const peerkit::HttpRequestRecord& request) {
  WorkerMode mode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.requests;
    mode = mode_;
  }
  // Comes before the body and the mode are looked at, so a wrong key gets this refusal even in
  // hang or huge mode.
  if (!checkAuthKey(request.header("auth-key"), std::string("POST") + kUploadPath, request.header("platform"),
                    request.header("app-version"), secret_)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++stats_.badKey;
    }
    event("worker: upload request refused: invalid auth-key");
    return codeReply(401, "invalid auth-key");
  }

  // Parsed ahead of the switch so that the log lines of every mode can describe the batch. A
  // malformed body is refused only further down, so in fail mode it still gets status 500, not
  // 400.
  const Batch batch = options_.readBodies ? Batch::parse(request.body) : Batch::count(request.body);
  const std::string what = batch.valid ? batch.description() : std::string("a malformed request");
  switch (mode.kind) {
    case WorkerMode::kFail:
      countFailure();
      event("worker: upload of " + what + ": failed (mode fail)");
      return codeReply(500, "upload worker failure", 500);
    case WorkerMode::kReject:
      countFailure();
      event("worker: upload of " + what + ": rejected (mode reject)");
      return codeReply(5, "rejected");
    // Counts neither as accepted nor as failed, only as a request; the huge and endless modes do
    // the same.
    case WorkerMode::kHang: {
      event("worker: upload of " + what + ": no answer (mode hang)");
      peerkit::CannedResponse reply;
      reply.hang = true;
      return reply;
    }
    case WorkerMode::kHuge:
    case WorkerMode::kEndless: {
      event("worker: upload of " + what + ": " +
            (mode.kind == WorkerMode::kHuge ? "a reply of " + std::to_string(mode.hugeBytes) + " bytes (mode huge)"
                                            : std::string("a reply without end (mode endless)")));
      peerkit::CannedResponse reply;
      reply.headers.emplace_back("Content-Type", "application/json");
      reply.body = kAcceptBody;
      // The body counts towards the size: it has 10 characters, so huge:1000 leaves 990 bytes of
      // filler.
      reply.fillerBytes = mode.hugeBytes - static_cast<long long>(reply.body.size());
      reply.endless = mode.kind == WorkerMode::kEndless;
      return reply;
    }
    case WorkerMode::kDelay: {
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait releases mutex_, so other requests go on meanwhile. The predicate covers spurious
      // wake-ups and a shutdown that came before the wait. The result can be ignored because the
      // flag is tested again below, after this lock has gone out of scope.
      wake_.wait_for(lock, std::chrono::milliseconds(mode.delayMs), [this] { return shuttingDown_; });
      break;
    }
    case WorkerMode::kAccept:
      break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested in accept mode too, so no batch is taken once shutdown has begun; a request already
    // past this point still completes.
    if (shuttingDown_) {
      peerkit::CannedResponse reply;
      reply.closeWithoutResponse = true;
      return reply;
    }
  }
  if (!batch.valid) {
    countFailure();
    event("worker: upload request with a malformed body refused");
    return codeReply(400, "invalid request body");
  }
  return accept(batch);
}

// Writes the records before touching the counters, so a batch whose records failed never shows up
// as accepted.
peerkit::CannedResponse UploadWorker::accept(const Batch& batch) {
  const bool recording = records_ != nullptr && batch.read;
  std::vector<RecordEntry> entries;
  std::vector<Seen> seen;
  if (recording || options_.keepPaths) {
    entries.reserve(batch.paths.size());
    // Each element starts as gone, so a path that cannot be looked at keeps its place and seen
    // stays in step with the paths.
    seen.resize(batch.paths.size());
  }
  // Bounded by seen, not by the paths: when nothing is recorded or kept, seen is empty and the
  // file system is not touched.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::string& path = batch.paths[i];
    // The entry's time now, as the worker would see it when it uploads; an
    // entry gone since the agent found it has nothing to upload.
    struct stat st {};
    // Any failure of lstat counts as gone. Of three paths with one missing, entries gets two
    // elements while seen keeps three.
    if (::lstat(path.c_str(), &st) != 0) continue;
    entries.push_back({path, static_cast<long long>(st.st_mtime)});
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
    seen[i] = Seen{false, static_cast<std::uint64_t>(st.st_ino),
                   static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
  }
  if (recording) {
    std::string error;
    if (!records_->record(records::tableName(uid_, batch.folder), entries, &error)) {
      countFailure();
      event("worker: upload of " + batch.description() + ": cannot record them: " + error);
      return codeReply(500, "record database: " + error, 500);
    }
  }
  {
    // Counters and both lists change under one lock, so a reader never sees half a batch.
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.accepted;
    stats_.tasks += batch.tasks;
    stats_.batches.push_back(batch.tasks);
    if (options_.keepPaths) {
      accepted_.insert(accepted_.end(), batch.paths.begin(), batch.paths.end());
      seen_.insert(seen_.end(), seen.begin(), seen.end());
    }
  }
  // Runs without mutex_, so the callback may call stats() or setMode() without deadlock. Requests
  // on several threads may call it at the same time.
  if (options_.onAccepted) options_.onAccepted(batch.folder, batch.paths, batch.tasks);
  std::string line =
      "worker: upload of " + batch.description() + ": accepted, " + std::to_string(entries.size()) + " recorded";
  if (batch.paths.size() == 1) line += " (" + batch.paths.front() + ")";
  event(line);
  return codeReply(0, "");
}

// Takes mutex_ itself, so the caller must not hold it: the mutex is not recursive.
void UploadWorker::countFailure() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.failed;
}

void UploadWorker::setMode(const WorkerMode& mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nobody is woken: a request already waiting out a delay keeps the delay it started with.
    mode_ = mode;
  }
  event("worker: mode " + mode.text());
}

WorkerMode UploadWorker::mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

UploadStats UploadWorker::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

std::vector<std::string> UploadWorker::acceptedPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

// The mode and the shutdown flag stay as they are. Both lists are cleared together because their
// elements belong together by index.
void UploadWorker::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  stats_ = UploadStats();
  accepted_.clear();
  seen_.clear();
}

void UploadWorker::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a request between testing the flag and falling asleep cannot
    // miss the wake-up. Nothing clears it again.
    shuttingDown_ = true;
  }
  wake_.notify_all();
}

nlohmann::ordered_json UploadWorker::statsJson() const {
  // Works on a copy, so the lock is not held while the JSON is built.
  const UploadStats stats = this->stats();
  nlohmann::ordered_json json;
  json["requests"] = stats.requests;
  json["accepted"] = stats.accepted;
  json["failed"] = stats.failed;
  json["badKey"] = stats.badKey;
  json["tasks"] = stats.tasks;
  json["batches"] = stats.batches;
  return json;
}

nlohmann::json UploadWorker::tasksJson(bool seen) const {
  // Held for the whole build, so that "tasks" and "seen" describe the same moment and match index
  // by index.
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json json = {{"tasks", accepted_}};
  if (!seen) return json;
  nlohmann::json list = nlohmann::json::array();
  for (const Seen& each : seen_) {
    list.push_back(each.gone ? nlohmann::json(nullptr)
                             : nlohmann::json({{"inode", each.inode}, {"ctimeNs", each.ctimeNs}}));
  }
  json["seen"] = std::move(list);
  return json;
}

}  // namespace peers
