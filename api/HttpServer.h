// HttpServer: the control endpoint the desktop application steers the agent
// through, and the agent's two outbound requests (upload tasks and folder
// statistics reports).
//
// A process-wide singleton (SingletonInstance<HttpServer>), created by main
// and never released. Threads:
//  - listenLocalHost runs on the main thread before the event loop;
//  - routing, the commands and sendResponse run on the event-loop thread, one
//    request at a time;
//  - statistics reports go out from the report thread, one at a time;
//  - requestUpload and getAuthKey also run on backup worker threads.
// The login fields are written by the login command and read by worker
// threads: loginMutex_ guards them, and readers take one consistent snapshot
// per request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/PathProbes.h"
#include "api/ReportQueue.h"
#include "api/UploadClients.h"
#include "backup/UploadRecords.h"
#include "backup/Uploader.h"
#include "base/BackupDirInfo.h"
#include "base/Mutex.h"
#include "http/AsioHttpRequestHandler.h"

namespace asio {
class io_context;
}
class AbortSignal;
class AsioHttpServer;

// Statistics of one folder, made by a statistics job and sent by the report.
struct dirBasicData_t {
  std::string absPath;
  long long fileCount = 0;
  long long totalSize = 0;
};

// The two variants of a statistics job, which differ only in their log lines.
enum class DirStatisticsKind { DefaultPath, CustomPath };

class HttpServer : public Uploader {
 public:
  // A consistent copy of the login fields.
  struct LoginFields {
    std::string workerPort;
    std::int64_t version = 0;
    std::string pcHost;
    std::string platform;
  };

  HttpServer();
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Draws after which listenLocalHost gives up when every port was taken.
  static constexpr int kPortDraws = 1000;

  // Control endpoint (event-loop thread).
  // Draws ports until one is free, listens there, announces the port on
  // standard output and installs the request callback. Only a taken (or
  // reserved) port leads to another draw, at most kPortDraws times; false
  // (and logged) when the endpoint cannot be opened.
  bool listenLocalHost(asio::io_context* ioContext);
  unsigned short generateRandomPort();
  bool isPortAvailable(int port);
  // Binds a fresh socket to the port and closes it: 0, or the errno of the
  // failure (logged as isPortAvailable logs it).
  int probePort(int port);
  void onRequestReceived(const AsioHttpRequest& request, AsioHttpReply* reply);
  bool handleGetRequest(const AsioHttpRequest& request, AsioHttpReply* reply);
  bool handlePostRequest(const AsioHttpRequest& request, AsioHttpReply* reply);
  bool sendResponse(AsioHttpReply* reply, unsigned short code, const std::string& message, const nlohmann::json& data);

  bool login_logic(AsioHttpReply* reply, const std::string& body);
  bool logout_logic(AsioHttpReply* reply);
  bool quit_logic(AsioHttpReply* reply);
  // What quit does before its reply (and a termination signal too): logs
  // the backup manager out and releases it, stops and releases the push
  // client. Event-loop thread.
  static void stopWork();
  bool addDir_logic(AsioHttpReply* reply, const std::string& body);
  bool deleteDir_logic(AsioHttpReply* reply, const std::vector<std::string>& parts);
  bool startBackup_logic(AsioHttpReply* reply, const std::vector<std::string>& parts);
  bool pauseBackup_logic(AsioHttpReply* reply, const std::vector<std::string>& parts);
  bool verifyDir_logic(AsioHttpReply* reply, const std::vector<std::string>& parts);
  bool queryDir_logic(AsioHttpReply* reply, const std::vector<std::string>& parts);
  // GET /backup/status: what the agent is doing, from counters kept as it
  // works; changes nothing and logs nothing.
  bool status_logic(AsioHttpReply* reply);
  // The status report itself (the reply's "data").
  nlohmann::json statusReport() const;

  // What the status command shows of the upload worker. Any thread.
  struct WorkerStatus {
    double secondsSinceAccepted = -1;  // negative: no batch accepted yet
    long long consecutiveFailures = 0;
    std::string lastFailure;  // the last failure's reason; empty: none yet
  };
  WorkerStatus workerStatus() const;

  // Outbound requests (any thread).
  // Sends one batch of a folder as one signed upload-task request. An
  // attached abort signal ends an in-flight request at once. Accepted: the
  // worker answered 200 with a JSON object whose "code" is 0; Refused: such
  // an object with another number; Unavailable: no response, another status,
  // an empty body or no such object.
  UploadResult requestUpload(const backupDirInfo_t& dirInfo, const FileBatch& files,
                             AbortSignal* abort = nullptr) override;
  // "<time>-<nonce>-<md5 of time|nonce|methodAndPath|platform|version|secret>"
  std::string getAuthKey(std::string methodAndPath);
  // Sends the statistics report of one folder (report thread); an abort of
  // the signal ends it at once.
  void slotRequestElectronDirData(const std::shared_ptr<dirBasicData_t>& data, AbortSignal* abort = nullptr);
  // Body of a statistics job thread: counts `path` and queues the report.
  static void dirStatisticsJob(HttpServer* server, std::string path, DirStatisticsKind kind);
  // Queues a report for the report thread; false once reports have ended.
  bool queueReport(std::shared_ptr<dirBasicData_t> data);
  // Drops the reports still waiting, ends the one in flight and waits for
  // the report thread; nothing is reported from now on. main calls it once
  // the event loop has returned.
  void endReports();
  // Starts a detached statistics job; false when the thread cannot be made.
  bool startDirStatisticsJob(const std::string& path, DirStatisticsKind kind);

  LoginFields loginFields() const;
  void setWorkerPort(std::string workerPort);
  void setPcHost(std::string pcHost);
  void setPlatform(std::string platform);
  void setVersion(std::int64_t version);

  asio::io_context* eventLoop() const;
  void setEventLoop(asio::io_context* loop);
  // main calls it once the loop has returned, before the loop is destroyed.
  void detachEventLoop() { setEventLoop(nullptr); }
  // Closes the listening socket and every open connection at once: a
  // connect is refused from here on, even while the process cannot end yet.
  // main calls it once the loop has returned (the quit reply is out by
  // then).
  void closeEndpoint();
  // The announced port; 0 before listenLocalHost.
  unsigned short listeningPort() const { return port_; }
  // Overall limits of the outbound requests (60 s and 15 s unless changed).
  void setOutboundTimeouts(long uploadMs, long reportMs);
  // How long verify waits for the file system before it answers that the
  // path cannot be read (3 s unless changed).
  void setProbeBound(std::chrono::milliseconds bound) { probeBound_ = bound; }
  // Hands fn to the event loop; false when there is none (any thread).
  bool postToEventLoop(std::function<void()> fn);

 private:
  std::string authKey(const std::string& methodAndPath, const LoginFields& login) const;
  // Inside a command: the way to answer it later, from the event loop; null
  // outside a request (a command called directly).
  std::shared_ptr<AsioDeferredReply> deferReply();
  // Counts one upload request's outcome for the status command.
  void noteUploadOutcome(UploadResult result, const std::string& failure);

  mutable mf::Mutex loopMutex_;
  asio::io_context* ioContext GUARDED_BY(loopMutex_) = nullptr;  // off the event-loop thread
  std::unique_ptr<AsioHttpServer> server;
  unsigned short port_ = 0;

  mutable mf::Mutex loginMutex_;
  std::string workerPort GUARDED_BY(loginMutex_);
  std::int64_t version GUARDED_BY(loginMutex_) = 0;
  std::string pcHost GUARDED_BY(loginMutex_);
  std::string platform GUARDED_BY(loginMutex_);

  // Read once at construction; never logged, printed or put in a reply.
  const std::string clientSecret_;
  long uploadTimeoutMs_ = 60000;
  long reportTimeoutMs_ = 15000;
  const std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
  std::atomic<bool> loginComplete_{false};  // a complete login was received
  mutable mf::Mutex workerStatusMutex_;
  std::chrono::steady_clock::time_point lastAccepted_ GUARDED_BY(workerStatusMutex_);
  bool anyAccepted_ GUARDED_BY(workerStatusMutex_) = false;
  long long consecutiveFailures_ GUARDED_BY(workerStatusMutex_) = 0;
  std::string lastFailure_ GUARDED_BY(workerStatusMutex_);
  UploadClients uploadClients_;
  // Event-loop thread: the defer function of the request being routed.
  const AsioHttpRequestHandler::Defer* defer_ = nullptr;
  std::chrono::milliseconds probeBound_{3000};
  PathProbes probes_{[this](std::function<void()> fn) { return postToEventLoop(std::move(fn)); }};
  // Last, so it is closed before anything its thread reads goes away.
  ReportQueue<std::shared_ptr<dirBasicData_t>> reports_;
};
