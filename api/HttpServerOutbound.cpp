// The agent's outbound requests: signed upload tasks (backup worker threads)
// and folder statistics reports (report thread), and the statistics jobs
// that produce the reports.
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/HttpServer.h"
#include "api/PeerPaths.h"
#include "api/UploadBody.h"
#include "backup/BackupManager.h"
#include "base/Globals.h"
#include "base/Mutex.h"
#include "base/WorkerThreads.h"
#include "fs/FileSystem.h"
#include "fs/MD5.h"
#include "net/CUrlHttpClient.h"

namespace {

using peerpaths::kReportPath;
using peerpaths::kUploadPath;
constexpr long kConnectTimeoutMs = 30000;
// The most a peer's reply may bring: both peers answer with a small JSON
// object, so anything larger is a peer that misbehaves.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// The nonce of the authentication key: one generator for the process, seeded
// once from the system's random device and shared under a lock.
long nextNonce() {
  static mf::Mutex mutex;
  static std::mt19937 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937(seed);
  }();
  static std::uniform_int_distribution<long> distribution(0, RAND_MAX);
  mf::MutexLock lock(mutex);
  return distribution(engine);
}

void addSignedHeaders(CUrlHttpClient& client, const HttpServer::LoginFields& login, const std::string& key) {
  client.addQueryHeader("platform", login.platform);
  client.addQueryHeader("app-version", std::to_string(login.version));
  client.addQueryHeader("auth-key", key);
  client.addQueryHeader("Content-Type", "application/json");
}

}  // namespace

HttpServer::LoginFields HttpServer::loginFields() const {
  mf::MutexLock lock(loginMutex_);
  return LoginFields{workerPort, version, pcHost, platform};
}

void HttpServer::setWorkerPort(std::string value) {
  mf::MutexLock lock(loginMutex_);
  workerPort = std::move(value);
}

void HttpServer::setPcHost(std::string value) {
  mf::MutexLock lock(loginMutex_);
  pcHost = std::move(value);
}

void HttpServer::setPlatform(std::string value) {
  mf::MutexLock lock(loginMutex_);
  platform = std::move(value);
}

void HttpServer::setVersion(std::int64_t value) {
  mf::MutexLock lock(loginMutex_);
  version = value;
}

void HttpServer::setOutboundTimeouts(long uploadMs, long reportMs) {
  uploadTimeoutMs_ = uploadMs;
  reportTimeoutMs_ = reportMs;
}

std::string HttpServer::authKey(const std::string& methodAndPath, const LoginFields& login) const {
  const std::string time = std::to_string(static_cast<long long>(std::time(nullptr)));
  const std::string nonce = std::to_string(nextNonce());
  const std::string signedText = time + "|" + nonce + "|" + methodAndPath + "|" + login.platform + "|" +
                                 std::to_string(login.version) + "|" + clientSecret_;
  return time + "-" + nonce + "-" + MD5(signedText).toStr();
}

std::string HttpServer::getAuthKey(std::string methodAndPath) { return authKey(methodAndPath, loginFields()); }

UploadResult HttpServer::requestUpload(const backupDirInfo_t& dirInfo, const FileBatch& files, AbortSignal* abort) {
  if (g_logout_.load()) return UploadResult::Skipped;
  const LoginFields login = loginFields();
  const std::string key = authKey(std::string("POST") + kUploadPath, login);
  const std::string url = login.workerPort + kUploadPath;

  // A kept client sends over its open connection to the worker; it is kept
  // again once its reply is read, when the exchange completed (a failed one
  // may leave its connection in any state).
  struct Borrowed {
    UploadClients& clients;
    std::unique_ptr<CUrlHttpClient> client = clients.take();
    bool keep = false;
    ~Borrowed() {
      if (keep) clients.give(std::move(client));
    }
  } borrowed{uploadClients_};
  CUrlHttpClient& client = *borrowed.client;
  addSignedHeaders(client, login, key);
  client.setUrl(url);
  client.setTotalTimeout(uploadTimeoutMs_);
  client.setMaxResponseBytes(kMaxReplyBytes);
  client.setAbortSignal(abort);
  spdlog::info("{}", url);

  const std::string text = uploadTaskBody(dirInfo, files);
  spdlog::info("upload request : {} 备份文件夹 :{}", files.size(), dirInfo.backupDir);

  const bool transferred = client.doPost(text, kConnectTimeoutMs);
  client.setAbortSignal(nullptr);
  borrowed.keep = transferred;
  // A status of 200 says nothing of a reply cut short (too large, aborted).
  if (!transferred || client.responseCode() != 200) {
    spdlog::error("Upload request failed.{}", client.errorString());
    // An abort says nothing about the worker.
    if (abort == nullptr || !abort->aborted()) {
      noteUploadOutcome(UploadResult::Unavailable, transferred ? "HTTP status " + std::to_string(client.responseCode())
                                                               : "transport error: " + client.errorString());
    }
    return UploadResult::Unavailable;
  }
  const std::string& response = client.responseBody();
  spdlog::critical("Upload response: {}", response);
  if (response.empty()) {
    spdlog::error("Upload response body is empty.");
    noteUploadOutcome(UploadResult::Unavailable, "empty response body");
    return UploadResult::Unavailable;
  }
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(response);
  } catch (const nlohmann::json::exception& e) {
    spdlog::error("not invalid json: {}, what: {}", response, e.what());
    noteUploadOutcome(UploadResult::Unavailable, "response is not JSON");
    return UploadResult::Unavailable;
  }
  const auto code = reply.is_object() ? reply.find("code") : reply.end();
  if (!reply.is_object() || code == reply.end() || !code->is_number()) {
    spdlog::error("upload response has no numeric \"code\": {}", response);
    noteUploadOutcome(UploadResult::Unavailable, "response has no numeric \"code\"");
    return UploadResult::Unavailable;
  }
  // A huge float converted to an integer would be undefined: compare as read.
  const bool accepted = code->is_number_float() ? code->get<double>() == 0.0 : code->get<std::int64_t>() == 0;
  if (!accepted) {
    spdlog::error("upload response:");
    noteUploadOutcome(UploadResult::Refused, "code " + code->dump());
    return UploadResult::Refused;
  }
  noteUploadOutcome(UploadResult::Accepted, "");
  return UploadResult::Accepted;
}

void HttpServer::noteUploadOutcome(UploadResult result, const std::string& failure) {
  mf::MutexLock lock(workerStatusMutex_);
  if (result == UploadResult::Accepted) {
    lastAccepted_ = std::chrono::steady_clock::now();
    anyAccepted_ = true;
    consecutiveFailures_ = 0;
    return;
  }
  ++consecutiveFailures_;
  lastFailure_ = failure;
}

HttpServer::WorkerStatus HttpServer::workerStatus() const {
  mf::MutexLock lock(workerStatusMutex_);
  WorkerStatus status;
  if (anyAccepted_) {
    status.secondsSinceAccepted =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - lastAccepted_).count();
  }
  status.consecutiveFailures = consecutiveFailures_;
  status.lastFailure = lastFailure_;
  return status;
}

void HttpServer::slotRequestElectronDirData(const std::shared_ptr<dirBasicData_t>& data, AbortSignal* abort) {
  const LoginFields login = loginFields();
  const std::string key = authKey(std::string("POST") + kReportPath, login);
  CUrlHttpClient client;
  addSignedHeaders(client, login, key);
  client.setUrl(login.pcHost + kReportPath);
  // Reports go out one at a time: a silent receiver holds the next ones back
  // for at most this long each.
  client.setTotalTimeout(reportTimeoutMs_);
  client.setMaxResponseBytes(kMaxReplyBytes);
  client.setAbortSignal(abort);

  nlohmann::json body = {{"absPath", data->absPath}, {"fileCount", data->fileCount}, {"totalSize", data->totalSize}};
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  spdlog::info("request electron dir data:{}", text);
  const bool ok = client.doPost(text, kConnectTimeoutMs);
  spdlog::info("electron response:{}", ok ? "true" : "false");
}

void HttpServer::dirStatisticsJob(HttpServer* server, std::string path, DirStatisticsKind kind) {
  WorkerThreads::Scope counted;
  const bool defaultPath = kind == DirStatisticsKind::DefaultPath;
  try {
    // A custom path is counted only when it exists and can be read, and
    // otherwise leaves no trace: queryPath asks here, off the event loop,
    // since the file system may take long to answer.
    const bool exists = mf::filesystem::isExists(path);
    if (!defaultPath && !(exists && mf::filesystem::isReadable(path))) return;
    if (defaultPath) {
      spdlog::info("[查询线程] 开始查询默认备份路径：{}", path);
    } else {
      spdlog::info("[查询线程] 开始查询自定义备份路径:{}", path);
    }
    long long fileCount = 0;
    long long totalSize = 0;
    double seconds = 0;
    if (exists) {
      const auto start = std::chrono::steady_clock::now();
      BackupManager::traversalDir(path, fileCount, totalSize);
      const auto end = std::chrono::steady_clock::now();
      seconds = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e9;
    }
    if (g_logout_.load()) {
      if (defaultPath) {
        spdlog::info("[查询线程] 查询终止。 {}", path);
      } else {
        spdlog::info("[查询线程] 查询终止。{}", path);
      }
      return;
    }
    spdlog::info("[查询线程] 查询结束,文件数量:{} 总大小:{}B 耗时:{:.6f}s 路径:{}", fileCount, totalSize, seconds,
                 path);
    auto data = std::make_shared<dirBasicData_t>(dirBasicData_t{path, fileCount, totalSize});
    if (!server->queueReport(std::move(data))) {
      spdlog::error("the statistics of {} are not sent: the agent is stopping", path);
    }
  } catch (const std::exception& e) {
    spdlog::error("[查询线程] {}, {}", e.what(), path);
  }
}

bool HttpServer::queueReport(std::shared_ptr<dirBasicData_t> data) { return reports_.push(std::move(data)); }

void HttpServer::endReports() { reports_.close(); }

bool HttpServer::startDirStatisticsJob(const std::string& path, DirStatisticsKind kind) {
  try {
    std::thread(&HttpServer::dirStatisticsJob, this, path, kind).detach();
    return true;
  } catch (const std::system_error& e) {
    spdlog::error("cannot start the statistics job of {}: {}", path, e.what());
    return false;
  }
}
