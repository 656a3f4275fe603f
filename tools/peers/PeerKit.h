// PeerKit: the agent's three peers on 127.0.0.1, run together for demos,
// tests and benchmarks: the push host (WebSocket), the upload worker and the
// desktop worker (HTTP). The upload worker's server also carries the control
// endpoints under /peerkit/ (mode, counters, push drop and vanish, shutdown).
//
// Threads: each HTTP connection is served on a thread of its own, the push
// host on one thread. The owner's thread starts and stops the kit; a
// shutdown request only raises shutdownFd(), and the owner then calls stop().
// Nothing runs once stop() has returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/peers/DesktopWorker.h"
#include "tools/peers/UploadWorker.h"

namespace peerkit {
class LocalHttpServer;
class LocalWsServer;
struct HttpRequestRecord;
struct CannedResponse;
}  // namespace peerkit

namespace peers {

class EventLog;
class RecordWriter;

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

  UploadWorker& uploadWorker() { return upload_; }
  DesktopWorker& desktopWorker() { return desktop_; }

  // Ends every connection, hanging and delayed ones included, and joins all
  // threads. Idempotent.
  void stop();

 private:
  peerkit::CannedResponse onWorkerRequest(const peerkit::HttpRequestRecord& request);
  peerkit::CannedResponse onDesktopRequest(const peerkit::HttpRequestRecord& request);
  peerkit::CannedResponse onControlRequest(const std::string& method, const std::string& path,
                                           const peerkit::HttpRequestRecord& request);

  EventLog* const events_;
  UploadWorker upload_;
  DesktopWorker desktop_;
  int shutdownFd_ = -1;  // owned; closed by the destructor
  std::unique_ptr<peerkit::LocalWsServer> push_;
  std::unique_ptr<peerkit::LocalHttpServer> worker_;
  std::unique_ptr<peerkit::LocalHttpServer> desktopServer_;
};

// False when a request carries browser headers that show it comes from a web
// page rather than a local program: a Host that is not 127.0.0.1 or
// localhost, or an Origin that is not on one of them.
bool isLocalProgramRequest(const peerkit::HttpRequestRecord& request);

}  // namespace peers
