// Shared fixture pieces of the engine tests: a real upload worker (an HTTP
// server on 127.0.0.1 that records every upload-task request), a home of its
// own for the record database, and the agent's HttpServer singleton pointed
// at the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "backup/BackupDir.h"
#include "backup/SqliteHandles.h"
#include "tests/support/TestDir.h"
#include "tests/support/Wait.h"
#include "tools/peerkit/LocalHttpServer.h"

namespace enginetest {

using testsupport::waitUntil;

// A folder record for `path` with the given id and the cloud name "cloud".
backupDirInfo_t folderInfo(const std::string& path, std::int64_t id = 1);

// Short timing for unit tests.
BackupDir::Timing fastTiming();

// The upload worker: answers {"code":0} unless told otherwise.
class UploadWorker {
 public:
  enum class Mode { Accept, Fail500, Reject, Hang };
  UploadWorker();
  void setMode(Mode mode);
  std::string baseUrl() const { return server_.baseUrl(); }
  // The "absPath" of every task, one vector per request, in arrival order.
  std::vector<std::vector<std::string>> batches() const;
  std::multiset<std::string> allPaths() const;
  size_t requestCount() const { return server_.requestCount(); }
  peerkit::LocalHttpServer& server() { return server_; }

 private:
  std::atomic<Mode> mode_{Mode::Accept};
  peerkit::LocalHttpServer server_;
};

// One test's environment: KELVRA_BACKUP_HOME, g_uid, g_logout_ cleared and
// the HttpServer singleton's login fields pointing at the worker.
class EngineEnvironment {
 public:
  explicit EngineEnvironment(std::int64_t uid = 1001);
  ~EngineEnvironment();

  UploadWorker worker;
  testsupport::TestDir home{"kelvra-home"};
  testsupport::TestDir tree{"kelvra-tree"};

  // Opens (creating) the record database of this home for writing.
  SqliteDb openRecordsForWriting() const;
  // Records `path` with its current modification time in the folder's table.
  void recordUploaded(const std::string& folder, const std::string& path) const;
};

}  // namespace enginetest
