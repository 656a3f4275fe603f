/*
 * Runs the three peers and routes their HTTP requests. Both HTTP servers first refuse what looks
 * like a web page's request, then route on the path without its query: uploads go to the worker,
 * /peerkit/ paths on that server to the control handler, reports to the desktop worker. Control
 * requests act on the push host and the upload worker directly, but a shutdown request only raises
 * an eventfd, and the owner must then call stop().
 */
#include "tools/peers/PeerKit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "tools/peerkit/LocalHttpServer.h"
#include "tools/peerkit/LocalWsServer.h"
#include "tools/peers/EventLog.h"

namespace peers {

namespace {

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "127.0.0.1:8080" -> "127.0.0.1"; "[::1]:80" -> "[::1]".
std::string hostWithoutPort(const std::string& host) {
  // An IPv6 literal has colons of its own: a cut at the first one would leave just "[".
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  const size_t colon = host.find(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

// Compares the whole name, not a prefix: "LOCALHOST:8080" becomes "localhost" and passes,
// "localhost.example" does not, and neither does "[::1]".
bool isLoopbackName(const std::string& host) {
  const std::string name = lowerAscii(hostWithoutPort(host));
  return name == "127.0.0.1" || name == "localhost";
}

std::string pathOf(const std::string& target) {
  const size_t query = target.find('?');
  return query == std::string::npos ? target : target.substr(0, query);
}

peerkit::CannedResponse methodNotAllowed() { return codeReply(405, "method not allowed", 405); }

}  // namespace

bool isLocalProgramRequest(const peerkit::HttpRequestRecord& request) {
  if (request.hasHeader("Host") && !isLoopbackName(request.header("Host"))) return false;
  if (request.hasHeader("Origin")) {
    const std::string origin = lowerAscii(request.header("Origin"));
    std::string rest;
    if (origin.rfind("http://", 0) == 0) {
      rest = origin.substr(7);
    } else if (origin.rfind("https://", 0) == 0) {
      rest = origin.substr(8);
    } else {
      return false;  // "null" and other schemes: a sandboxed or foreign page
    }
    if (!isLoopbackName(rest.substr(0, rest.find('/')))) return false;
  }
  return true;
}

UploadWorkerServer::UploadWorkerServer(Options options)
    : worker_(std::move(options.secret), options.uid, options.records, options.events, options.mode,
              std::move(options.worker)),
      otherPaths_(std::move(options.otherPaths)) {
  server_ = std::make_unique<peerkit::LocalHttpServer>(
      [this](const peerkit::HttpRequestRecord& request) { return onRequest(request); }, options.port);
  server_->setKeepAlive(true);
  server_->setKeepRequests(options.keepRequests);
}

UploadWorkerServer::UploadWorkerServer(std::string secret, WorkerMode mode)
    : UploadWorkerServer([&] {
        Options options;
        options.secret = std::move(secret);
        options.mode = mode;
        return options;
      }()) {}

UploadWorkerServer::~UploadWorkerServer() { stop(); }

void UploadWorkerServer::stop() {
  // The worker goes first, so that uploads it holds back in a hanging or delayed mode can end
  // before the server joins its connection threads.
  worker_.shutdown();
  server_->stop();
}

peerkit::CannedResponse UploadWorkerServer::onRequest(const peerkit::HttpRequestRecord& request) {
  // Checked before any routing, so the owner's otherPaths_ handler, control endpoints included, is
  // covered too.
  if (!isLocalProgramRequest(request)) return codeReply(403, "forbidden", 403);
  if (pathOf(request.target) == kUploadPath) {
    if (request.method != "POST") return methodNotAllowed();
    return worker_.handleUpload(request);
  }
  if (otherPaths_) return otherPaths_(worker_, request);
  return codeReply(404, "not found", 404);
}

PeerKit::PeerKit(const PeerKitConfig& config, RecordWriter* records, EventLog* events)
    : events_(events), desktop_(config.secret, events) {
  shutdownFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shutdownFd_ < 0) throw std::runtime_error("eventfd failed");
  try {
    // The push host must exist before the worker's server starts: a control request can arrive at
    // once, and its handler uses push_ without a null check.
    push_ = std::make_unique<peerkit::LocalWsServer>(config.pushPort);
    push_->setMessageListener([events](const peerkit::WsMessage& message) {
      if (events != nullptr) events->write("push: #" + std::to_string(message.connection) + " " + message.text);
    });
    UploadWorkerServer::Options worker;
    worker.secret = config.secret;
    worker.uid = config.uid;
    worker.records = records;
    worker.events = events;
    worker.mode = config.mode;
    worker.port = config.workerPort;
    // Gets the path without its query for routing, and the request as well, because /peerkit/tasks
    // still reads the query from the target.
    worker.otherPaths = [this](UploadWorker& upload, const peerkit::HttpRequestRecord& request) {
      const std::string path = pathOf(request.target);
      if (path.rfind("/peerkit/", 0) == 0) return onControlRequest(upload, request.method, path, request);
      return codeReply(404, "not found", 404);
    };
    worker_ = std::make_unique<UploadWorkerServer>(std::move(worker));
    desktopServer_ = std::make_unique<peerkit::LocalHttpServer>(
        [this](const peerkit::HttpRequestRecord& request) { return onDesktopRequest(request); }, config.desktopPort);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the peers already started and the
    // descriptor are released here. stop() copes with the peers that are still null.
    stop();
    ::close(shutdownFd_);
    throw;
  }
}

PeerKit::~PeerKit() {
  // Stopped before the descriptor is closed: stop() polls it, and a control request still being
  // served may write to it.
  stop();
  ::close(shutdownFd_);
}

std::string PeerKit::pushUri() const { return push_->uri(); }
std::string PeerKit::workerUrl() const { return worker_->baseUrl(); }
std::string PeerKit::desktopUrl() const { return desktopServer_->baseUrl(); }

std::string PeerKit::announcement() const {
  // Fixed member order, which a sorted JSON object would not keep.
  return "{\"push\":\"" + pushUri() + "\",\"worker\":\"" + workerUrl() + "\",\"desktop\":\"" + desktopUrl() + "\"}";
}

// Polls with a zero time-out and does not read the counter, so once raised it stays raised for
// later calls, the one in stop() included.
bool PeerKit::shutdownRequested() const {
  pollfd descriptor{shutdownFd_, POLLIN, 0};
  return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLIN) != 0;
}

void PeerKit::stop() {
  if (worker_ && shutdownRequested()) {
    // Stopping wakes every connection at once; let the shutdown reply reach
    // its client first (its connection closes once the client has read it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // A client that keeps its connection open costs the full second, no more. Without a shutdown
    // request there is no reply to wait for, and the loop is skipped.
    while (worker_->server().openConnectionCount() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The worker's server stops before the push host because its control handler calls into push_.
  // After a vanish request this is the second stop of push_.
  if (worker_) worker_->stop();
  if (desktopServer_) desktopServer_->stop();
  if (push_) push_->stop();
}

peerkit::CannedResponse PeerKit::onDesktopRequest(const peerkit::HttpRequestRecord& request) {
  if (!isLocalProgramRequest(request)) return codeReply(403, "forbidden", 403);
  const std::string path = pathOf(request.target);
  if (path == kReportPath) {
    if (request.method != "POST") return methodNotAllowed();
    return desktop_.handleReport(request);
  }
  if (path == "/peerkit/reports") {
    if (request.method != "GET") return methodNotAllowed();
    return jsonReply(desktop_.reportsJson());
  }
  return codeReply(404, "not found", 404);
}

// Serves the GET endpoints first, each refusing other methods itself; past the check on post, only
// POST requests remain. Runs on a connection thread of the worker's server.
peerkit::CannedResponse PeerKit::onControlRequest(UploadWorker& upload, const std::string& method,
                                                  const std::string& path, const peerkit::HttpRequestRecord& request) {
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (path == "/peerkit/stats") return get ? jsonReply(upload.statsJson()) : methodNotAllowed();
  if (path == "/peerkit/tasks") {
    if (!get) return methodNotAllowed();
    return jsonReply(upload.tasksJson(request.target.find("?seen=1") != std::string::npos));
  }
  if (path == "/peerkit/push/messages") {
    if (!get) return methodNotAllowed();
    nlohmann::ordered_json json;
    json["messages"] = nlohmann::ordered_json::array();
    for (const peerkit::WsMessage& message : push_->messages()) json["messages"].push_back(message.text);
    json["connections"] = push_->connectionCount();
    return jsonReply(json);
  }
  if (!post) {
    // Tells a wrong method from a wrong path: GET /peerkit/mode gets 405, GET /peerkit/other 404.
    // A new POST endpoint must be added to this list as well as below.
    const bool known = path == "/peerkit/mode" || path == "/peerkit/reset" || path == "/peerkit/push/drop" ||
                       path == "/peerkit/push/vanish" || path == "/peerkit/shutdown";
    return known ? methodNotAllowed() : codeReply(404, "not found", 404);
  }
  if (path == "/peerkit/mode") {
    WorkerMode mode;
    // The body is the bare mode text, such as "delay:250", not JSON. On a parse failure the
    // current mode stays in force.
    if (!parseWorkerMode(request.body, &mode)) {
      return codeReply(400, "unknown mode (accept, fail, reject, delay:<ms>, hang, huge:<bytes> or endless)", 400);
    }
    upload.setMode(mode);
    return jsonReply(nlohmann::json{{"code", 0}});
  }
  if (path == "/peerkit/reset") {
    upload.reset();
    if (events_ != nullptr) events_->write("worker: counters and task list cleared");
    return jsonReply(nlohmann::json{{"code", 0}});
  }
  if (path == "/peerkit/push/drop") {
    // Ends the connections but does not stop the host, unlike vanish below, after which nothing
    // here starts it again.
    push_->closeAllConnections();
    if (events_ != nullptr) events_->write("push: every connection dropped");
    return jsonReply(nlohmann::json{{"code", 0}});
  }
  if (path == "/peerkit/push/vanish") {
    push_->stop();
    if (events_ != nullptr) events_->write("push: host stopped for good");
    return jsonReply(nlohmann::json{{"code", 0}});
  }
  if (path == "/peerkit/shutdown") {
    // An eventfd takes exactly eight bytes, added to its counter; a write cut short by a signal is
    // repeated. Calling stop() here instead would make this connection thread wait for itself to
    // be joined.
    const std::uint64_t one = 1;
    while (::write(shutdownFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (events_ != nullptr) events_->write("peer kit: shutdown requested");
    return jsonReply(nlohmann::json{{"code", 0}});
  }
  return codeReply(404, "not found", 404);
}

}  // namespace peers
