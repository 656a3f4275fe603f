// HttpServer: the control endpoint the desktop application steers the agent
// through. Its outbound requests (upload tasks, statistics reports) go
// through the UploadClient it owns, which is also the Uploader the backup
// engine is handed.
//
// A process-wide singleton (SingletonInstance<HttpServer>), created by main
// and never released. Threads:
//  - listenLocalHost runs on the main thread before the event loop;
//  - routing, the commands and sendResponse run on the event-loop thread, one
//    request at a time;
//  - statistics jobs count on threads of their own and queue their reports
//    on the upload client;
//  - eventLoop, postToEventLoop and uploadClient may be called from any
//    thread.
// loopMutex_ guards the event loop's pointer. The upload client is constant
// after construction; the login fields it keeps are guarded there.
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
#include "api/UploadClient.h"
#include "base/Mutex.h"
#include "http/AsioHttpRequestHandler.h"

namespace asio {
class io_context;
}
class AsioHttpServer;

// The two variants of a statistics job, which differ only in their log lines.
enum class DirStatisticsKind { DefaultPath, CustomPath };

class HttpServer {
 public:
  // With an upload client of its own, signing with the configured secret.
  HttpServer();
  // REQUIRES: uploads is not null.
  explicit HttpServer(std::unique_ptr<UploadClient> uploads);
  ~HttpServer();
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

  // Where the outbound requests go out; the same object for the life of
  // the server.
  UploadClient& uploadClient() const { return *uploads_; }
  // The outbound operations under the server's names; each is the upload
  // client's (see UploadClient for the threads that call them).
  UploadResult requestUpload(const backupDirInfo_t& dirInfo, const FileBatch& files, AbortSignal* abort = nullptr) {
    return uploads_->requestUpload(dirInfo, files, abort);
  }
  std::string getAuthKey(std::string methodAndPath) { return uploads_->getAuthKey(std::move(methodAndPath)); }
  void slotRequestElectronDirData(const std::shared_ptr<dirBasicData_t>& data) {
    uploads_->slotRequestElectronDirData(data);
  }

  // Body of a statistics job thread: counts `path` and queues the report.
  static void dirStatisticsJob(HttpServer* server, std::string path, DirStatisticsKind kind);
  // Starts a detached statistics job; false when the thread cannot be made.
  bool startDirStatisticsJob(const std::string& path, DirStatisticsKind kind);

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
  // How long verify waits for the file system before it answers that the
  // path cannot be read (3 s unless changed).
  void setProbeBound(std::chrono::milliseconds bound) { probeBound_ = bound; }
  // Hands fn to the event loop; false when there is none (any thread).
  bool postToEventLoop(std::function<void()> fn);

 private:
  // Inside a command: the way to answer it later, from the event loop; null
  // outside a request (a command called directly).
  std::shared_ptr<AsioDeferredReply> deferReply();

  mutable mf::Mutex loopMutex_;
  asio::io_context* ioContext GUARDED_BY(loopMutex_) = nullptr;  // off the event-loop thread
  std::unique_ptr<AsioHttpServer> server;
  unsigned short port_ = 0;

  const std::unique_ptr<UploadClient> uploads_;
  const std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
  std::atomic<bool> loginComplete_{false};  // a complete login was received
  // Event-loop thread: the defer function of the request being routed.
  const AsioHttpRequestHandler::Defer* defer_ = nullptr;
  std::chrono::milliseconds probeBound_{3000};
  PathProbes probes_{[this](std::function<void()> fn) { return postToEventLoop(std::move(fn)); }};
};
