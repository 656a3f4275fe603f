// The status command: what the agent, its push channel, the upload worker
// and every folder are doing, from counters kept as they work.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "api/HttpServer.h"
#include "backup/BackupManager.h"
#include "base/Globals.h"
#include "base/LogFileSink.h"
#include "base/SingletonInstance.h"
#include "http/AsioHttpReply.h"
#include "push/WebSocket.h"

namespace {

// Unix milliseconds as "2026-12-16T20:57:43.123Z"; null for 0 (never).
nlohmann::json utcTime(std::int64_t unixMs) {
  if (unixMs <= 0) return nullptr;
  const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(unixMs % 1000));
  return std::string(text, length) + millis;
}

// Seconds with a tenth's precision; null for a negative value (never).
nlohmann::json seconds(double value) {
  if (value < 0) return nullptr;
  return static_cast<double>(static_cast<long long>(value * 10)) / 10;
}

}  // namespace

nlohmann::json HttpServer::statusReport() const {
  const UploadClient::LoginFields login = uploads_->loginFields();
  const bool loggedIn = loginComplete_.load() && !g_logout_.load();
  const std::string logFile = activeLogFile();
  nlohmann::json agent = {
      {"version", KELVRA_AGENT_VERSION},
      {"pid", static_cast<long long>(::getpid())},
      {"uptimeSeconds", seconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count())},
      {"loggedIn", loggedIn},
      {"uid", loggedIn ? nlohmann::json(g_uid.load()) : nlohmann::json(nullptr)},
      {"appVersion", loggedIn ? nlohmann::json(login.version) : nlohmann::json(nullptr)},
      // null while the lines go to standard error (the file could not be opened)
      {"logFile", logFile.empty() ? nlohmann::json(nullptr) : nlohmann::json(logFile)},
  };

  // The push client and the manager are made and ended on the event loop,
  // which also answers this command: one that exists now stays while it is
  // read. None is made here.
  nlohmann::json push = {{"connected", false}, {"secondsSinceHeartbeat", nullptr}, {"reconnectTicks", 0}};
  if (SingletonInstance<WebSocket>::exists()) {
    const WebSocket::Status channel = SingletonInstance<WebSocket>::instance()->status();
    push = {{"connected", channel.connected},
            {"secondsSinceHeartbeat", seconds(channel.secondsSinceHeartbeat)},
            {"reconnectTicks", channel.reconnectTicks}};
  }

  const UploadClient::WorkerStatus uploads = uploads_->workerStatus();
  const nlohmann::json worker = {
      {"secondsSinceAccepted", seconds(uploads.secondsSinceAccepted)},
      {"consecutiveFailures", uploads.consecutiveFailures},
      {"lastFailure", uploads.lastFailure.empty() ? nlohmann::json(nullptr) : nlohmann::json(uploads.lastFailure)},
  };

  nlohmann::json folders = nlohmann::json::array();
  if (SingletonInstance<BackupManager>::exists()) {
    for (const FolderStatus& folder : SingletonInstance<BackupManager>::instance()->folderStatuses()) {
      folders.push_back({
          {"path", folder.path},
          {"dirId", folder.dirId},
          {"state", folder.state},
          {"walked", folder.walked},
          {"submitted", folder.submitted},
          {"leftOut", folder.leftOut},
          {"unsendable", folder.unsendable},
          {"waiting", folder.waiting},
          {"watched", folder.watched},
          {"unwatched", folder.unwatched},
          {"scanStarted", utcTime(folder.scanStartedMs)},
          {"scanEnded", utcTime(folder.scanEndedMs)},
          {"lastError", folder.lastError.empty() ? nlohmann::json(nullptr) : nlohmann::json(folder.lastError)},
          {"lastErrorAt", utcTime(folder.lastErrorMs)},
          {"stuckOn", folder.stuckOn.empty() ? nlohmann::json(nullptr) : nlohmann::json(folder.stuckOn)},
          {"stuckSeconds", folder.stuckOn.empty() ? nlohmann::json(nullptr) : seconds(folder.stuckSeconds)},
          {"fileSystem", folder.fileSystem.empty() ? nlohmann::json(nullptr) : nlohmann::json(folder.fileSystem)},
          {"eventsOnly", folder.fileSystem.empty() ? nlohmann::json(nullptr) : nlohmann::json(folder.eventsOnly)},
          {"lastReconciled", utcTime(folder.lastReconciledMs)},
          {"missedByEvents", folder.missedByEvents},
          {"unlisted", folder.unlisted},
      });
    }
  }
  return {{"agent", agent}, {"push", push}, {"worker", worker}, {"folders", folders}};
}

bool HttpServer::status_logic(AsioHttpReply* reply) {
  return sendResponse(reply, 0, "GET request succeed.", statusReport());
}
