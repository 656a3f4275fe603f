// HttpServer: construction, the listening socket and its port, routing and
// the response envelope.
#include "api/HttpServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <system_error>

#include <spdlog/spdlog.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "api/CommandBodies.h"
#include "base/ErrnoText.h"
#include "base/Mutex.h"
#include "http/AsioHttpReply.h"
#include "http/AsioHttpRequest.h"
#include "http/AsioHttpServer.h"

namespace {

// The control endpoint's server: the product's limits, and the interval of
// its refusal summaries from KELVRA_REFUSAL_LOG_SECONDS (1 to 3600 s; tests
// shorten it), else a minute.
AsioHttpServerOptions endpointOptions() {
  AsioHttpServerOptions options;
  const char* configured = std::getenv("KELVRA_REFUSAL_LOG_SECONDS");
  const long long seconds = configured != nullptr ? std::strtoll(configured, nullptr, 10) : 0;
  if (seconds >= 1 && seconds <= 3600) options.refusalSummaryInterval = std::chrono::seconds(seconds);
  return options;
}

}  // namespace

HttpServer::HttpServer() : HttpServer(std::make_unique<UploadClient>(UploadClient::configuredClientSecret())) {}

HttpServer::HttpServer(std::unique_ptr<UploadClient> uploads) : uploads_(std::move(uploads)) {}

// The upload client's destructor ends the reports in flight.
HttpServer::~HttpServer() = default;

// Gives only a candidate from 1000 to 9999, both included. Draws from 1000 to 1023 can be reserved
// ports, which is why listenLocalHost treats EACCES like a taken port.
unsigned short HttpServer::generateRandomPort() {
  std::uint32_t seed = 0;
  try {
    std::random_device device("/dev/urandom");
    seed = device();
  } catch (const std::exception&) {
    // Out of descriptors, say: any varying seed still spreads the draws.
    seed = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<std::uint32_t>(getpid());
  }
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> distribution(1000, 9999);
  return static_cast<unsigned short>(distribution(engine));
}

// Any failure counts as unavailable, even one where no socket could be created. Callers that need
// the reason use probePort.
bool HttpServer::isPortAvailable(int port) { return probePort(port) == 0; }

// The answer holds only for the moment of the call, because the port is free again once the probe
// socket closes.
int HttpServer::probePort(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved before logging, which may itself change errno.
    const int error = errno;
    spdlog::error("create socket error, {}", error);
    return error;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Binding to the wildcard address also fails when the port is taken on just one local IPv4
  // address, so the probe is stricter than the later listen on 127.0.0.1.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const int error = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  if (error != 0) spdlog::warn("bind failed, port {} is not available", port);
  close(fd);
  return error;
}

asio::io_context* HttpServer::eventLoop() const {
  mf::MutexLock lock(loopMutex_);
  return ioContext;
}

void HttpServer::setEventLoop(asio::io_context* loop) {
  mf::MutexLock lock(loopMutex_);
  ioContext = loop;
}

// The lock is held across the post so that detachEventLoop cannot clear the pointer between the
// check and its use. asio::post only queues, so fn never runs under the lock and may call back
// into this class. True means queued, not finished.
bool HttpServer::postToEventLoop(std::function<void()> fn) {
  mf::MutexLock lock(loopMutex_);
  if (ioContext == nullptr) return false;
  asio::post(*ioContext, std::move(fn));
  return true;
}

void HttpServer::closeEndpoint() {
  if (server) server->close();
}

std::shared_ptr<AsioDeferredReply> HttpServer::deferReply() { return defer_ != nullptr ? (*defer_)() : nullptr; }

bool HttpServer::listenLocalHost(asio::io_context* loop) {
  setEventLoop(loop);
  // A port that is taken (or, below 1024, reserved) calls for another draw;
  // any other failure would come back on every draw.
  const auto anotherPortMayWork = [](int error) { return error == EADDRINUSE || error == EACCES; };
  for (int attempt = 0; attempt < kPortDraws; ++attempt) {
    const unsigned short port = generateRandomPort();
    const int error = probePort(port);
    if (error != 0) {
      if (anotherPortMayWork(error)) continue;
      spdlog::error("cannot open the control endpoint: {}", errnoText(error));
      return false;
    }
    try {
      server = std::make_unique<AsioHttpServer>(loop, "127.0.0.1", port, endpointOptions());
    } catch (const std::system_error& e) {
      // Another process may take the port between the probe and the bind.
      if (e.code() == std::errc::address_in_use || e.code() == std::errc::permission_denied) {
        spdlog::warn("cannot listen on port {}: {}; drawing another port", port, e.what());
        continue;
      }
      spdlog::error("cannot open the control endpoint on port {}: {}", port, e.what());
      return false;
    }
    port_ = port;
    const std::string announcement = "{\"fileServicePort\":" + std::to_string(port) + "}";
    std::cout << announcement << "\n" << std::flush;
    spdlog::info("{}", announcement);
    server->setRequestCallback(
        [this](const AsioHttpRequest& request, AsioHttpReply* reply, const AsioHttpRequestHandler::Defer& defer) {
          // The command may take the defer function while it is routed, and only then.
          struct Routing {
            const AsioHttpRequestHandler::Defer*& slot;
            ~Routing() { slot = nullptr; }
          } routing{defer_};
          defer_ = &defer;
          onRequestReceived(request, reply);
        });
    return true;
  }
  spdlog::error("cannot open the control endpoint: no free port after {} draws", kPortDraws);
  return false;
}

// The status path is compared up to the first "?": "/backup/status?x=1" matches on its first 14
// characters, "/backup/status2" does not. Without a "?", find gives npos and the whole target is
// compared.
void HttpServer::onRequestReceived(const AsioHttpRequest& request, AsioHttpReply* reply) {
  // The status command changes nothing and may be asked every second: it
  // leaves no line in the log, whatever query it carries.
  if (request.method == "GET" && request.uri.compare(0, request.uri.find('?'), "/backup/status") == 0) {
    status_logic(reply);
    return;
  }
  spdlog::info("Received: {},{}", request.decodedUri, request.content);
  if (request.method == "GET") {
    handleGetRequest(request, reply);
  } else if (request.method == "POST") {
    handlePostRequest(request, reply);
  } else {
    sendResponse(reply, 405, "Method Not Allowed", nullptr);
  }
}

bool HttpServer::handleGetRequest(const AsioHttpRequest& request, AsioHttpReply* reply) {
  // Split before decoding: a "?" that belongs to a folder's name arrives
  // escaped and must not split the target.
  std::vector<std::string> parts;
  if (!readGetTarget(request.uri, &parts)) return sendResponse(reply, 65535, "Invalid request param", nullptr);
  const std::string& path = parts[0];
  if (path == "/backup/deletePath") return deleteDir_logic(reply, parts);
  if (path == "/backup/start") return startBackup_logic(reply, parts);
  if (path == "/backup/pause") return pauseBackup_logic(reply, parts);
  if (path == "/backup/verify") return verifyDir_logic(reply, parts);
  if (path == "/backup/queryPath") return queryDir_logic(reply, parts);
  if (path == "/backup/logout") return logout_logic(reply);
  if (path == "/backup/quit") return quit_logic(reply);
  if (path == "/backup/status") return status_logic(reply);
  return false;
}

bool HttpServer::handlePostRequest(const AsioHttpRequest& request, AsioHttpReply* reply) {
  try {
    // The whole decoded target must match, so a login target with a query string falls through to
    // the 402 answer.
    if (request.decodedUri == "/backup/login") return login_logic(reply, request.content);
    if (request.decodedUri == "/backup/addPath") return addDir_logic(reply, request.content);
  } catch (const nlohmann::json::exception& e) {  // parse errors and number overflows
    spdlog::error("parse json failed {}, content: {}", e.what(), request.content);
    return sendResponse(reply, 65535, "Invalid request param", nullptr);
  }
  return sendResponse(reply, 402, "POST api:" + request.decodedUri + " failed.", nullptr);
}

// The code travels inside the JSON body; the reply's own status is not touched here. The result is
// always true, so commands can return it directly. Call it once per reply, since each call appends
// another Content-Type header.
bool HttpServer::sendResponse(AsioHttpReply* reply, unsigned short code, const std::string& message,
                              const nlohmann::json& data) {
  reply->headers.push_back({"Content-Type", "application/json"});
  // A nullptr passed as data becomes JSON null: code 0 with an empty message gives
  // {"code":0,"data":null,"message":""}.
  const nlohmann::json envelope = {{"code", code}, {"data", data}, {"message", message}};
  // Text from outside (a decoded target) may hold any byte: replaced, never
  // refused.
  reply->content = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (code != 0) spdlog::error("{}", reply->content);
  return true;
}
