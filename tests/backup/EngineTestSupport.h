// Shared fixture pieces of the engine tests: an in-process upload worker
// (the engine's Uploader, recording every batch) and an upload held in
// flight by it, a home of its own for the record database, the
// process-wide variables the engine reads, the fixture most engine tests
// start from, and the few steps they all take (files made, a full scan run
// to its end, a folder's threads stopped). Called from a test's own thread
// unless a type says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backup/BackupDir.h"
#include "backup/FolderWatches.h"
#include "backup/SqliteHandles.h"
#include "backup/Uploader.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDir.h"
#include "tests/support/Wait.h"

namespace enginetest {

using testsupport::waitUntil;

// A folder record for `path` with the given id and the cloud name "cloud".
backupDirInfo_t folderInfo(const std::string& path, std::int64_t id = 1);

// Short timing for unit tests.
BackupDir::Timing fastTiming();

// The upload worker, in process: takes every batch unless told otherwise,
// and remembers each. Thread-safe, as an Uploader must be.
class FakeUploader : public Uploader {
 public:
  enum class Mode {
    Accept,  // Accepted
    Fail,    // Unavailable, as a worker that answers another status or none
    Reject,  // Refused, as a worker that answers a non-zero code
    Hang,    // no answer until the request is aborted or the hang limit passes (Unavailable)
  };

  UploadResult requestUpload(const backupDirInfo_t& dirInfo, const FileBatch& files, AbortSignal* abort) override;

  void setMode(Mode mode) { mode_.store(mode); }
  // Called with every batch it accepts, before it answers (the real worker
  // records them in the database then).
  void setOnAccept(std::function<void(const backupDirInfo_t&, const FileBatch&)> onAccept);
  // Decides the answer to one request in place of the mode (it may wait
  // first); an empty result leaves it to the mode. Called on the
  // requesting thread.
  void setDecide(std::function<std::optional<Mode>(const FileBatch&)> decide);
  // How long a hanging or held request waits at most (the real request's
  // overall limit).
  void setHangLimit(std::chrono::milliseconds limit) { hangLimitMs_.store(limit.count()); }
  // While held (see HeldUpload), a request waits before anything decides its
  // answer, until the hold is released (the decision and the mode then answer
  // it), it is aborted, or the hang limit passes (Unavailable).
  void hold();
  void release();
  // Waits until `count` requests have been held; false on time-out.
  bool waitHeld(size_t count, int timeoutMs) const;
  // The "absPath" of every task, one vector per request, in arrival order.
  std::vector<std::vector<std::string>> batches() const;
  std::multiset<std::string> allPaths() const;
  // The folder ("backupDiskPath") of each request, in arrival order.
  std::vector<std::string> folders() const;
  size_t requestCount() const;
  bool waitForRequests(size_t count, int timeoutMs) const;

 private:
  // False once the request is aborted or its hang limit passes while held.
  bool passHold(AbortSignal* abort);

  std::atomic<Mode> mode_{Mode::Accept};
  std::atomic<long long> hangLimitMs_{60000};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  mutable std::condition_variable holdChanged_;                             // a request held, or the hold released
  bool holding_ = false;                                                    // guarded by mutex_
  size_t held_ = 0;                                                         // guarded by mutex_
  std::vector<std::vector<std::string>> batches_;                           // guarded by mutex_
  std::vector<std::string> folders_;                                        // guarded by mutex_
  std::function<void(const backupDirInfo_t&, const FileBatch&)> onAccept_;  // guarded by mutex_
  std::function<std::optional<Mode>(const FileBatch&)> decide_;             // guarded by mutex_
};

// An upload held in flight, as a worker that has not answered yet: from
// construction on every request to the uploader waits until the hold is
// released (the mode then answers the held requests and every later one),
// the request is aborted (a stop), or its hang limit passes. The destructor
// releases.
class HeldUpload {
 public:
  explicit HeldUpload(FakeUploader& uploader) : uploader_(uploader) { uploader_.hold(); }
  ~HeldUpload() { uploader_.release(); }
  HeldUpload(const HeldUpload&) = delete;
  HeldUpload& operator=(const HeldUpload&) = delete;

  // Waits until `count` requests are held; false on time-out.
  [[nodiscard]] bool waitInFlight(size_t count = 1, int timeoutMs = 10000) const {
    return uploader_.waitHeld(count, timeoutMs);
  }
  void release() { uploader_.release(); }

 private:
  FakeUploader& uploader_;
};

// The watches of a folder's tree, in process: remembers every directory it
// was asked to watch (after an optional delay each) and the whole-tree walks
// that reached their end. Thread-safe.
class RecordingWatches : public FolderWatches {
 public:
  explicit RecordingWatches(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) : delay_(delay) {}
  void watchDirectory(const std::string& dir) override;
  std::uint64_t treeWalkBegins() override;
  void treeWalkDone(const std::string& root, std::uint64_t mark) override;
  std::set<std::string> watched() const;
  size_t walksDone() const;

 private:
  const std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  std::set<std::string> watched_;  // guarded by mutex_
  std::uint64_t marks_ = 0;        // guarded by mutex_
  size_t walksDone_ = 0;           // guarded by mutex_
};

// One test's environment: KELVRA_BACKUP_HOME, g_uid, g_logout_ cleared and
// the fake uploader handed over as the process's default uploader.
class EngineEnvironment {
 public:
  explicit EngineEnvironment(std::int64_t uid = 1001);
  ~EngineEnvironment();

  FakeUploader uploader;
  testsupport::TestDir home{"kelvra-home"};
  testsupport::TestDir tree{"kelvra-tree"};

  // Opens (creating) the record database of this home for writing.
  SqliteDb openRecordsForWriting() const;
  // Records `path` with its current modification time in the folder's table.
  void recordUploaded(const std::string& folder, const std::string& path) const;
  // Records every entry of a batch with its time, in one transaction; with
  // withIndex false the table is made without its index.
  void recordBatch(const std::string& folder, const FileBatch& batch, bool withIndex = true) const;
};

// Whether the worker got `path` in some batch.
bool submitted(const EngineEnvironment& env, const std::string& path);

// What most engine tests start from: their environment, the path of the
// folder "docs" in its tree (each test makes in it what it needs), and every
// log line from the test's start on. A test that holds the worker's answers
// adds a HeldUpload of env.uploader where the hold begins.
class EngineTest : public ::testing::Test {
 protected:
  EngineEnvironment env;
  const std::string folder = env.tree / "docs";
  testsupport::LogCapture log;
};

// Files f0 ... f<count - 1> in dir (made with its parents).
void makeFiles(const std::string& dir, int count);
// Queues a full scan of the folder and waits for its end; false on time-out.
[[nodiscard]] bool runFullScan(BackupDir& dir, int timeoutMs = 20000);
// Full scans that ended since the capture began, by their closing line.
int fullScansEnded(const testsupport::LogCapture& log);
// Stops the folder's three threads: change backup, full scan, change walk.
void stopThreads(BackupDir& dir);

// Holds every thread that passes it until released (as a file system that
// does not answer holds its callers), counting them. Thread-safe.
class Gate {
 public:
  void pass();
  int held() const;
  void release();

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  int held_ = 0;       // guarded by mutex_
  bool free_ = false;  // guarded by mutex_
};

// A read-write connection to the SQLite file at path (created when absent).
SqliteDb openWritable(const std::string& path);
// Runs sql on db; a failure fails the test with SQLite's message.
void exec(sqlite3* db, const std::string& sql);

}  // namespace enginetest

class BackupManager;

namespace enginetest {

// The status of the manager's folder with this path; an empty one when none.
FolderStatus statusOf(BackupManager& manager, const std::string& folder);

}  // namespace enginetest
