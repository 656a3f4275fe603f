// PeerKit: the agent's three peers on 127.0.0.1, run together for demos,
// tests and benchmarks: the push host (WebSocket), the upload worker and the
// desktop worker (HTTP). The upload worker's server also carries the control
// endpoints under /peerkit/ (mode, counters, push drop and vanish, shutdown).
// UploadWorkerServer is that upload worker on its server alone, for tests
// and benchmarks that need no other peer.
//
// Threads: each HTTP connection is served on a thread of its own, the push
// host on one thread. The owner's thread starts and stops the kit; a
// shutdown request only raises shutdownFd(), and the owner then calls stop().
// Nothing runs once stop() has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/peerkit/LocalHttpServer.h"
#include "tools/peers/DesktopWorker.h"
#include "tools/peers/UploadWorker.h"

namespace peerkit {
class LocalWsServer;
}  // namespace peerkit

namespace peers {

class EventLog;
class RecordWriter;

// The upload worker on an HTTP server of its own on 127.0.0.1, as the agent
// reaches it: POST <kUploadPath> is the worker's, another method there gets
// 405; any other path goes to the owner's handler when there is one (the
// peer kit's control endpoints), else gets 404; a request that carries a web
// page's headers gets 403. The server keeps its clients' connections open,
// as a worker serving the agent's kept connections does.
//
// Thread-safe: requests are served on a thread per connection; worker() and
// server() may be used from any thread. stop() (and the destructor) ends
// every connection, hanging and delayed ones included, and joins all threads.
class UploadWorkerServer {
 public:
  // Answers the requests for paths other than the upload path.
  using OtherPaths = std::function<peerkit::CannedResponse(UploadWorker& worker, const peerkit::HttpRequestRecord&)>;

  struct Options {
    std::string secret;
    std::int64_t uid = 1001;
    RecordWriter* records = nullptr;  // may be null: nothing is recorded; must outlive the server
    EventLog* events = nullptr;       // may be null; must outlive the server
    WorkerMode mode;
    UploadWorkerOptions worker;
    int port = 0;              // 0: chosen by the kernel
    bool keepRequests = true;  // server().requests() keeps a copy of every request
    OtherPaths otherPaths;     // may be empty: 404
  };

  // Throws std::runtime_error when the port cannot be bound.
  explicit UploadWorkerServer(Options options);
  // A worker in `mode` that records nothing.
  explicit UploadWorkerServer(std::string secret, WorkerMode mode = WorkerMode());
  ~UploadWorkerServer();
  UploadWorkerServer(const UploadWorkerServer&) = delete;
  UploadWorkerServer& operator=(const UploadWorkerServer&) = delete;

  std::string baseUrl() const { return server_->baseUrl(); }
  UploadWorker& worker() { return worker_; }
  const UploadWorker& worker() const { return worker_; }
  peerkit::LocalHttpServer& server() { return *server_; }
  const peerkit::LocalHttpServer& server() const { return *server_; }

  // Idempotent.
  void stop();

 private:
  peerkit::CannedResponse onRequest(const peerkit::HttpRequestRecord& request);

  UploadWorker worker_;
  const OtherPaths otherPaths_;
  std::unique_ptr<peerkit::LocalHttpServer> server_;  // last: its threads use the members above
};

struct PeerKitConfig {
  std::string secret;
  std::int64_t uid = 1001;
  int pushPort = 0;  // 0: chosen by the kernel
  int workerPort = 0;
  int desktopPort = 0;
  WorkerMode mode;
};

class PeerKit {
 public:
  // Starts the three peers. `records` and `events` may be null and must
  // outlive the kit. Throws std::runtime_error when a port cannot be bound.
  PeerKit(const PeerKitConfig& config, RecordWriter* records, EventLog* events);
  ~PeerKit();
  PeerKit(const PeerKit&) = delete;
  PeerKit& operator=(const PeerKit&) = delete;

  std::string pushUri() const;
  std::string workerUrl() const;
  std::string desktopUrl() const;
  // {"push":"ws://127.0.0.1:P/push","worker":"http://127.0.0.1:P","desktop":"http://127.0.0.1:P"}
  std::string announcement() const;

  // Readable (an eventfd) once POST /peerkit/shutdown has been answered.
  int shutdownFd() const { return shutdownFd_; }
  bool shutdownRequested() const;

  UploadWorker& uploadWorker() { return worker_->worker(); }
  DesktopWorker& desktopWorker() { return desktop_; }

  // Ends every connection, hanging and delayed ones included, and joins all
  // threads. Idempotent.
  void stop();

 private:
  peerkit::CannedResponse onDesktopRequest(const peerkit::HttpRequestRecord& request);
  peerkit::CannedResponse onControlRequest(UploadWorker& upload, const std::string& method, const std::string& path,
                                           const peerkit::HttpRequestRecord& request);

  EventLog* const events_;
  DesktopWorker desktop_;
  int shutdownFd_ = -1;  // owned; closed by the destructor
  std::unique_ptr<peerkit::LocalWsServer> push_;
  std::unique_ptr<UploadWorkerServer> worker_;
  std::unique_ptr<peerkit::LocalHttpServer> desktopServer_;
};

// False when a request carries browser headers that show it comes from a web
// page rather than a local program: a Host that is not 127.0.0.1 or
// localhost, or an Origin that is not on one of them.
bool isLocalProgramRequest(const peerkit::HttpRequestRecord& request);

}  // namespace peers
