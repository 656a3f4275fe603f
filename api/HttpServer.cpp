// HttpServer: construction, the listening socket and its port, routing and
// the response envelope.
#include "api/HttpServer.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/ClientSecretDefault.h"
#include "app/StringUtil.h"
#include "http/AsioHttpReply.h"
#include "http/AsioHttpRequest.h"
#include "http/AsioHttpServer.h"
#include "http/WebRequestGuard.h"

namespace {

// KELVRA_CLIENT_SECRET from the environment, else the build's default.
std::string readClientSecret() {
  const char* configured = std::getenv("KELVRA_CLIENT_SECRET");
  return configured != nullptr ? std::string(configured) : std::string(KELVRA_DEFAULT_CLIENT_SECRET);
}

}  // namespace

HttpServer::HttpServer() : clientSecret_(readClientSecret()) {
  if (clientSecret_.empty()) {
    spdlog::warn("the client secret is empty: set KELVRA_CLIENT_SECRET, or the upload worker will refuse the requests");
  }
}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::generateRandomPort() {
  std::random_device device("/dev/urandom");
  std::mt19937 engine(device());
  std::uniform_int_distribution<int> distribution(1000, 9999);
  return static_cast<unsigned short>(distribution(engine));
}

bool HttpServer::isPortAvailable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    spdlog::error("create socket error, {}", errno);
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!bound) spdlog::warn("bind failed, port {} is not available", port);
  close(fd);
  return bound;
}

void HttpServer::listenLocalHost(asio::io_context* loop) {
  ioContext = loop;
  unsigned short port = 0;
  for (;;) {
    do {
      port = generateRandomPort();
    } while (!isPortAvailable(port));
    try {
      server = std::make_unique<AsioHttpServer>(loop, "127.0.0.1", port);
      break;
    } catch (const std::system_error& e) {
      // Another process took the port between the probe and the bind.
      spdlog::warn("cannot listen on port {}: {}; drawing another port", port, e.what());
    }
  }
  port_ = port;
  const std::string announcement = "{\"fileServicePort\":" + std::to_string(port) + "}";
  std::cout << announcement << "\n" << std::flush;
  spdlog::info("{}", announcement);
  server->setRequestCallback(
      [this](const AsioHttpRequest& request, AsioHttpReply* reply) { onRequestReceived(request, reply); });
}

void HttpServer::onRequestReceived(const AsioHttpRequest& request, AsioHttpReply* reply) {
  spdlog::info("Received: {},{}", request.decodedUri, request.content);
  // A page in the user's browser can reach 127.0.0.1; it must not steer the
  // agent or read its answers.
  if (isForeignWebRequest(request)) {
    spdlog::warn("refused a request sent by a web page: {}", request.decodedUri);
    reply->status = AsioHttpReply::forbidden;
    reply->headers = {{"Content-Type", "text/html"}};
    reply->content = stock_replies::to_string(AsioHttpReply::forbidden);
    return;
  }
  if (request.method == "GET") {
    handleGetRequest(request, reply);
  } else if (request.method == "POST") {
    handlePostRequest(request, reply);
  } else {
    sendResponse(reply, 405, "Method Not Allowed", nullptr);
  }
}

bool HttpServer::handleGetRequest(const AsioHttpRequest& request, AsioHttpReply* reply) {
  const std::vector<std::string> parts = StringUtil::split(request.decodedUri, "?", false);
  const std::string& path = parts[0];
  if (path == "/backup/deletePath") return deleteDir_logic(reply, parts);
  if (path == "/backup/start") return startBackup_logic(reply, parts);
  if (path == "/backup/pause") return pauseBackup_logic(reply, parts);
  if (path == "/backup/verify") return verifyDir_logic(reply, parts);
  if (path == "/backup/queryPath") return queryDir_logic(reply, parts);
  if (path == "/backup/logout") return logout_logic(reply);
  if (path == "/backup/quit") return quit_logic(reply);
  return false;
}

bool HttpServer::handlePostRequest(const AsioHttpRequest& request, AsioHttpReply* reply) {
  try {
    if (request.decodedUri == "/backup/login") return login_logic(reply, request.content);
    if (request.decodedUri == "/backup/addPath") return addDir_logic(reply, request.content);
  } catch (const nlohmann::json::exception& e) {  // parse errors and number overflows
    spdlog::error("parse json failed {}, content: {}", e.what(), request.content);
    return sendResponse(reply, 65535, "Invalid request param", nullptr);
  }
  return sendResponse(reply, 402, "POST api:" + request.decodedUri + " failed.", nullptr);
}

bool HttpServer::sendResponse(AsioHttpReply* reply, unsigned short code, const std::string& message,
                              const nlohmann::json& data) {
  reply->headers.push_back({"Content-Type", "application/json"});
  const nlohmann::json envelope = {{"code", code}, {"data", data}, {"message", message}};
  // Text from outside (a decoded target) may hold any byte: replaced, never
  // refused.
  reply->content = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (code != 0) spdlog::error("{}", reply->content);
  return true;
}
