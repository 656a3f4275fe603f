/*
 * Stands in for the upload worker, the directory watches and the process settings, so a test can
 * steer the engine and inspect what it did. EngineEnvironment points the process-wide variables at
 * a temporary home and installs its FakeUploader as the default. A request to it is logged, held
 * if a hold is on, then answered by the decide callback or the mode. Shared state sits behind a
 * mutex, because engine threads call the fakes while the test reads them. The record helpers write
 * upload rows to the database that records::databasePath() names.
 */
#include "tests/backup/EngineTestSupport.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "backup/BackupManager.h"
#include "backup/UploadRecordSchema.h"
#include "backup/UploadRecords.h"
#include "base/Globals.h"
#include "base/Util.h"
#include "fs/FileSystem.h"
#include "net/AbortSignal.h"

namespace enginetest {

backupDirInfo_t folderInfo(const std::string& path, std::int64_t id) {
  backupDirInfo_t info;
  info.dirId = id;
  info.backupDir = path;
  info.cloudDirName = "cloud";
  return info;
}

BackupDir::Timing fastTiming() {
  BackupDir::Timing timing;
  timing.changeCyclePeriod = std::chrono::milliseconds(200);
  timing.cycleWaitStep = std::chrono::milliseconds(50);
  timing.afterCyclePause = std::chrono::milliseconds(50);
  return timing;
}

// Arrival is logged before the hold and the decision, so a request that is later refused, aborted
// or timed out still appears in batches(). A request skipped for logout leaves no trace.
UploadResult FakeUploader::requestUpload(const backupDirInfo_t& dirInfo, const FileBatch& files, AbortSignal* abort) {
  // As the real uploader: nothing is sent while logged out.
  if (g_logout_.load()) return UploadResult::Skipped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const auto& entry : files) paths.push_back(entry.first);
    batches_.push_back(std::move(paths));
    folders_.push_back(dirInfo.backupDir);
  }
  // Notified after the lock is dropped, so a woken waitForRequests() can take the mutex at once.
  arrived_.notify_all();
  if (!passHold(abort)) return UploadResult::Unavailable;
  std::function<std::optional<Mode>(const FileBatch&)> decide;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock but called outside it: the callback may block, or call batches() and
    // the like, without deadlocking on mutex_.
    decide = decide_;
  }
  std::optional<Mode> decided;
  if (decide) decided = decide(files);
  // The mode is read here, after the hold, so a setMode() made while a request is held still
  // decides its answer.
  switch (decided.value_or(mode_.load())) {
    case Mode::Accept: {
      std::function<void(const backupDirInfo_t&, const FileBatch&)> onAccept;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        onAccept = onAccept_;
      }
      if (onAccept) onAccept(dirInfo, files);
      return UploadResult::Accepted;
    }
    case Mode::Fail:
      return UploadResult::Unavailable;
    case Mode::Reject:
      return UploadResult::Refused;
    case Mode::Hang:
      break;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangLimitMs_.load());
  // With a null abort only the deadline ends the hang. The deadline was fixed on entry, so a later
  // setHangLimit() does not move it.
  while (std::chrono::steady_clock::now() < deadline && (abort == nullptr || !abort->aborted())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return UploadResult::Unavailable;
}

bool FakeUploader::passHold(AbortSignal* abort) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!holding_) return true;
  // Counts requests ever held and is not lowered on release. After one hold of two requests, a
  // second hold's first request makes it 3, so waitHeld() needs the running total.
  ++held_;
  holdChanged_.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangLimitMs_.load());
  // An abort wakes nothing here: it is looked for between short waits.
  while (holding_) {
    if ((abort != nullptr && abort->aborted()) || std::chrono::steady_clock::now() >= deadline) return false;
    // The wait gives up the mutex, which lets release() and other requests in; a release also
    // wakes it before the 2 ms are over.
    holdChanged_.wait_for(lock, std::chrono::milliseconds(2));
  }
  return true;
}

// A flag, not a count: one release() ends the hold however many times hold() was called. Requests
// already past passHold() are not caught.
void FakeUploader::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void FakeUploader::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
  }
  // Held requests and waitHeld() share this condition, so waking just one waiter could wake the
  // wrong one.
  holdChanged_.notify_all();
}

bool FakeUploader::waitHeld(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return holdChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return held_ >= count; });
}

void FakeUploader::setDecide(std::function<std::optional<Mode>(const FileBatch&)> decide) {
  std::lock_guard<std::mutex> lock(mutex_);
  decide_ = std::move(decide);
}

void FakeUploader::setOnAccept(std::function<void(const backupDirInfo_t&, const FileBatch&)> onAccept) {
  std::lock_guard<std::mutex> lock(mutex_);
  onAccept_ = std::move(onAccept);
}

// Returns a copy, so the caller can iterate over it while new requests arrive.
std::vector<std::vector<std::string>> FakeUploader::batches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_;
}

std::vector<std::string> FakeUploader::folders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return folders_;
}

// Goes through batches(), which locks for itself; taking mutex_ here as well would deadlock. A
// path sent in two batches is counted twice.
std::multiset<std::string> FakeUploader::allPaths() const {
  std::multiset<std::string> all;
  for (const auto& batch : batches()) all.insert(batch.begin(), batch.end());
  return all;
}

size_t FakeUploader::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_.size();
}

bool FakeUploader::waitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return batches_.size() >= count; });
}

// Members are built before this body runs, so home already has a path to export. The settings are
// process-wide, so two environments must not overlap: the first one destroyed would remove the
// other's uploader.
EngineEnvironment::EngineEnvironment(std::int64_t uid) {
  setenv("KELVRA_BACKUP_HOME", home.path().c_str(), 1);
  g_uid.store(uid);
  g_logout_.store(false);
  g_localConfigPath_ = Util::appDataPath() + "/kelvra/";
  setDefaultUploader(&uploader);
}

EngineEnvironment::~EngineEnvironment() {
  // Runs before the members are destroyed, so the default never points at a dead uploader.
  setDefaultUploader(nullptr);
  unsetenv("KELVRA_BACKUP_HOME");
}

SqliteDb EngineEnvironment::openRecordsForWriting() const {
  const std::string path = records::databasePath();
  // SQLite creates a missing file but not its missing directories.
  mf::filesystem::createPath(mf::filesystem::parentPath(path));
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // A failed open can still hand back a handle that must be closed; closing null does nothing.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  return SqliteDb(db);
}

void EngineEnvironment::recordUploaded(const std::string& folder, const std::string& path) const {
  SqliteDb db = openRecordsForWriting();
  // The table name depends on the uid at the time of the call, so a test that switches g_uid must
  // do so before recording.
  const std::string table = records::tableName(g_uid.load(), folder);
  records::createRecordTable(db.get(), table);
  records::recordUpload(db.get(), table, path, static_cast<long long>(BackupDir::lastWriteTime(path)));
}

}  // namespace enginetest

namespace enginetest {

void EngineEnvironment::recordBatch(const std::string& folder, const FileBatch& batch, bool withIndex) const {
  SqliteDb db = openRecordsForWriting();
  // SQLite itself waits up to a second for a lock before it reports busy; the loop below retries
  // on top of that.
  sqlite3_busy_timeout(db.get(), 1000);
  const std::string table = records::tableName(g_uid.load(), folder);
  // The agent's lookups, or another folder's batch, may hold the database
  // for a while on a busy machine: the worker waits for them, as a real one
  // would, and makes its table and records the whole batch in one
  // transaction, or fails the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string failure;
  for (;;) {
    failure.clear();
    int code = SQLITE_OK;
    // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not
    // halfway through the batch.
    if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK) {
      if (!records::createRecordTable(db.get(), table, withIndex)) {
        // The code and message are read before the ROLLBACK below, which would replace them.
        code = sqlite3_errcode(db.get());
        failure = std::string("the table: ") + sqlite3_errmsg(db.get());
      }
      for (const auto& [path, time] : batch) {
        if (!failure.empty()) break;
        if (!records::recordUpload(db.get(), table, path, static_cast<long long>(time))) {
          code = sqlite3_errcode(db.get());
          failure = path + ": " + sqlite3_errmsg(db.get());
          break;
        }
      }
      if (failure.empty() && sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) return;
      if (failure.empty()) {
        code = sqlite3_errcode(db.get());
        failure = std::string("COMMIT: ") + sqlite3_errmsg(db.get());
      }
      // Ends the failed transaction, so the retry's BEGIN is not nested in it and the batch starts
      // again from nothing.
      sqlite3_exec(db.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
    } else {
      code = sqlite3_errcode(db.get());
      failure = std::string("BEGIN IMMEDIATE: ") + sqlite3_errmsg(db.get());
    }
    // Lock conflicts alone are retried; any other error ends the loop at once. The deadline is
    // tested after an attempt, so there is at least one, and the last may run past the 60 seconds.
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the batch could not be recorded: " << failure;
}

// A thread is counted before it waits, so a test can poll held() to learn that it has arrived. The
// count does not go down, and threads passing after the release add to it too.
void Gate::pass() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++held_;
  released_.wait(lock, [this] { return free_; });
}

int Gate::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

// Opens the gate for good: free_ is not reset, so later callers go straight through.
void Gate::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_ = true;
  }
  released_.notify_all();
}

void RecordingWatches::watchDirectory(const std::string& dir) {
  // Sleeps before locking, so a slow watch does not block watched() or other threads. delay_ is
  // const and needs no lock.
  if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
  std::lock_guard<std::mutex> lock(mutex_);
  watched_.insert(dir);
}

std::uint64_t RecordingWatches::treeWalkBegins() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Marks start at 1 and grow by one per walk.
  return ++marks_;
}

void RecordingWatches::treeWalkDone(const std::string&, std::uint64_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++walksDone_;
}

// True as soon as the request has arrived, whatever its answer was.
bool submitted(const EngineEnvironment& env, const std::string& path) {
  return env.uploader.allPaths().count(path) > 0;
}

void makeFiles(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) testsupport::writeFile(dir + "/f" + std::to_string(i));
}

// Relies on traversalRunning() being true once traversalDir() has returned; otherwise the first
// poll would end the wait too early.
bool runFullScan(BackupDir& dir, int timeoutMs) {
  dir.traversalDir(dir.dirInfo().backupDir);
  return waitUntil([&] { return !dir.traversalRunning(); }, timeoutMs);
}

// Matches the engine's log text literally, so rewording that line there must be followed here.
int fullScansEnded(const testsupport::LogCapture& log) { return log.countContaining("[静态备份线程] 检索备份结束."); }

void stopThreads(BackupDir& dir) {
  dir.exitChangeBackupThread();
  dir.exitTraversalThread();
  dir.exitChangeTraversalThread();
}

// Compares paths exactly and returns a copy, since the list of statuses is a temporary.
FolderStatus statusOf(BackupManager& manager, const std::string& folder) {
  for (FolderStatus& status : manager.folderStatuses()) {
    if (status.path == folder) return status;
  }
  return FolderStatus{};
}

std::set<std::string> RecordingWatches::watched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watched_;
}

size_t RecordingWatches::walksDone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return walksDone_;
}

SqliteDb openWritable(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  return SqliteDb(db);
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql;
  // The message is allocated by SQLite and must be freed by it, after the expectation has printed
  // it; null is accepted.
  sqlite3_free(error);
}

}  // namespace enginetest
