// The login, logout and quit commands of the control endpoint. All run on
// the event-loop thread.
#include <chrono>
#include <memory>

#include <spdlog/spdlog.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "api/CommandBodies.h"
#include "api/HttpServer.h"
#include "backup/BackupManager.h"
#include "base/Globals.h"
#include "base/SingletonInstance.h"
#include "http/AsioHttpServer.h"
#include "push/WebSocket.h"

namespace {

// How often and how long quit waits for its reply to leave before it stops
// the event loop.
constexpr std::chrono::milliseconds kReplyPoll{5};
constexpr std::chrono::milliseconds kReplyWaitLimit{3000};

// Stops the loop once no connection is left (the quit reply has been written
// and its connection closed), or after kReplyWaitLimit. Kept alive by its
// own pending wait.
class LoopStopper : public std::enable_shared_from_this<LoopStopper> {
 public:
  LoopStopper(asio::io_context* loop, AsioHttpServer* server)
      : loop_(loop), server_(server), timer_(*loop), deadline_(std::chrono::steady_clock::now() + kReplyWaitLimit) {}

  void check() {
    if (server_ == nullptr || server_->connectionCount() == 0 || std::chrono::steady_clock::now() >= deadline_) {
      loop_->stop();
      return;
    }
    timer_.expires_after(kReplyPoll);
    timer_.async_wait([self = shared_from_this()](const std::error_code&) { self->check(); });
  }

 private:
  asio::io_context* loop_;
  AsioHttpServer* server_;
  asio::steady_timer timer_;
  const std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

bool HttpServer::login_logic(AsioHttpReply* reply, const std::string& body) {
  const LoginBody login = readLoginBody(body);
  if (login.status == BodyStatus::NotJson) return sendResponse(reply, 65535, "Invalid request param", nullptr);
  if (login.status != BodyStatus::Ok) return sendResponse(reply, 65535, "invalid request json.", nullptr);

  // Every key present with its type is stored; the others keep their values.
  if (login.workerPort) uploads_->setWorkerPort(*login.workerPort);
  if (login.pcHost) uploads_->setPcHost(*login.pcHost);
  if (login.platform) uploads_->setPlatform(*login.platform);
  if (login.version) uploads_->setVersion(*login.version);
  if (login.uid) g_uid.store(*login.uid);
  if (login.complete()) {
    g_logout_.store(false);
    loginComplete_.store(true);
  }

  // Also for an incomplete login; after a logout such jobs end at once.
  for (const std::string& path : login.defaultPaths) startDirStatisticsJob(path, DirStatisticsKind::DefaultPath);
  if (!login.complete()) return sendResponse(reply, 65535, "invalid request json.", nullptr);
  return sendResponse(reply, 0, "", nullptr);
}

bool HttpServer::logout_logic(AsioHttpReply* reply) {
  SingletonInstance<BackupManager>::instance()->logout();
  SingletonInstance<BackupManager>::release();
  spdlog::info("logout success.");
  return sendResponse(reply, 0, "logout succeed.", nullptr);
}

void HttpServer::stopWork() {
  SingletonInstance<BackupManager>::instance()->logout();
  SingletonInstance<BackupManager>::release();
  SingletonInstance<WebSocket>::instance()->stop();
  SingletonInstance<WebSocket>::release();
}

bool HttpServer::quit_logic(AsioHttpReply* reply) {
  stopWork();
  sendResponse(reply, 0, "quit succeed.", nullptr);
  // The reply is written after this handler returns: the loop stops once
  // it has left.
  if (asio::io_context* loop = eventLoop()) {
    auto stopper = std::make_shared<LoopStopper>(loop, server.get());
    asio::post(*loop, [stopper] { stopper->check(); });
  }
  return true;
}
