// UploadClient: the agent's side of its two peers. It sends the backup
// engine's batches to the upload worker as signed upload-task requests (the
// Uploader the engine is given), sends the folder statistics reports to the
// desktop application's worker from a report thread of its own, signs both
// with the authentication key, and keeps what the status command shows of
// the upload worker. The control endpoint (HttpServer) owns one; the login
// command tells it where the peers listen and what to sign with.
//
// Thread-safe. Threads:
//  - requestUpload runs on the backup engine's threads, several at once,
//    each blocked for its own exchange;
//  - slotRequestElectronDirData runs on the report thread (and in tests on
//    the caller's);
//  - the login setters run on the event-loop thread; loginFields, getAuthKey,
//    queueReport and workerStatus on any thread;
//  - endReports runs on the main thread once the event loop has returned.
// Locks: loginMutex_ guards the login fields, workerStatusMutex_ the
// worker's counts; neither is held during an exchange, and neither is taken
// while the other is held. The client secret is constant after
// construction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/ReportQueue.h"
#include "api/UploadClients.h"
#include "backup/UploadRecords.h"
#include "backup/Uploader.h"
#include "base/BackupDirInfo.h"
#include "base/Mutex.h"

class AbortSignal;
struct WorkerVerdict;

// Statistics of one folder, made by a statistics job and sent by the report.
struct dirBasicData_t {
  std::string absPath;
  long long fileCount = 0;
  long long totalSize = 0;
};

class UploadClient : public Uploader {
 public:
  // A consistent copy of the login fields.
  struct LoginFields {
    std::string workerPort;
    std::int64_t version = 0;
    std::string pcHost;
    std::string platform;
  };

  // What the status command shows of the upload worker.
  struct WorkerStatus {
    double secondsSinceAccepted = -1;  // negative: no batch accepted yet
    long long consecutiveFailures = 0;
    std::string lastFailure;  // the last failure's reason; empty: none yet
  };

  // `clientSecret` is signed into every key; never logged, printed or put
  // in a reply. An empty one is warned about once, here.
  explicit UploadClient(std::string clientSecret);
  // Ends the reports (endReports).
  ~UploadClient() override;
  UploadClient(const UploadClient&) = delete;
  UploadClient& operator=(const UploadClient&) = delete;

  // KELVRA_CLIENT_SECRET from the environment, else the build's default.
  static std::string configuredClientSecret();

  // Sends one batch of a folder as one signed upload-task request to
  // `workerPort` and judges the answer (judgeWorkerReply). An attached abort
  // signal ends an in-flight request at once. Accepted: the worker answered
  // 200 with a JSON object whose "code" is 0; Refused: such an object with
  // another number; Unavailable: no response, another status, an empty body
  // or no such object; Skipped: logged out, nothing sent or logged.
  UploadResult requestUpload(const backupDirInfo_t& dirInfo, const FileBatch& files,
                             AbortSignal* abort = nullptr) override;
  // "<time>-<nonce>-<md5 of time|nonce|methodAndPath|platform|version|secret>"
  std::string getAuthKey(std::string methodAndPath);

  // Sends the statistics report of one folder to `pcHost` and waits for the
  // exchange; an abort of the signal ends it at once.
  void slotRequestElectronDirData(const std::shared_ptr<dirBasicData_t>& data, AbortSignal* abort = nullptr);
  // Queues a report for the report thread and returns at once; false once
  // reports have ended.
  bool queueReport(std::shared_ptr<dirBasicData_t> data);
  // Drops the reports still waiting, ends the one in flight and waits for
  // the report thread; nothing is reported from now on. Idempotent.
  void endReports();

  WorkerStatus workerStatus() const;

  LoginFields loginFields() const;
  void setWorkerPort(std::string workerPort);
  void setPcHost(std::string pcHost);
  void setPlatform(std::string platform);
  void setVersion(std::int64_t version);

  // Overall limits of an upload request and a report (60 s and 15 s unless
  // changed); a request takes the limits as they are when it starts.
  void setTimeouts(long uploadMs, long reportMs);

 private:
  std::string authKey(const std::string& methodAndPath, const LoginFields& login) const;
  // Counts one judged answer for the status command.
  void noteVerdict(const WorkerVerdict& verdict);

  const std::string clientSecret_;
  std::atomic<long> uploadTimeoutMs_{60000};
  std::atomic<long> reportTimeoutMs_{15000};

  mutable mf::Mutex loginMutex_;
  std::string workerPort GUARDED_BY(loginMutex_);
  std::int64_t version GUARDED_BY(loginMutex_) = 0;
  std::string pcHost GUARDED_BY(loginMutex_);
  std::string platform GUARDED_BY(loginMutex_);

  mutable mf::Mutex workerStatusMutex_;
  std::chrono::steady_clock::time_point lastAccepted_ GUARDED_BY(workerStatusMutex_);
  bool anyAccepted_ GUARDED_BY(workerStatusMutex_) = false;
  long long consecutiveFailures_ GUARDED_BY(workerStatusMutex_) = 0;
  std::string lastFailure_ GUARDED_BY(workerStatusMutex_);

  UploadClients uploadClients_;
  // Last, so its thread has ended before anything it reads goes away.
  ReportQueue<std::shared_ptr<dirBasicData_t>> reports_;
};
