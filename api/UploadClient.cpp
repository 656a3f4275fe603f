// The agent's outbound requests: signed upload tasks (backup engine threads)
// and folder statistics reports (report thread).
#include "api/UploadClient.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <random>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ClientSecretDefault.h"
#include "api/PeerPaths.h"
#include "api/UploadBody.h"
#include "api/WorkerReply.h"
#include "base/Globals.h"
#include "fs/MD5.h"
#include "net/AbortSignal.h"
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

void addSignedHeaders(CUrlHttpClient& client, const UploadClient::LoginFields& login, const std::string& key) {
  client.addQueryHeader("platform", login.platform);
  client.addQueryHeader("app-version", std::to_string(login.version));
  client.addQueryHeader("auth-key", key);
  client.addQueryHeader("Content-Type", "application/json");
}

}  // namespace

UploadClient::UploadClient(std::string clientSecret)
    : clientSecret_(std::move(clientSecret)),
      reports_([this](const std::shared_ptr<dirBasicData_t>& data, AbortSignal* abort) {
        slotRequestElectronDirData(data, abort);
      }) {
  if (clientSecret_.empty()) {
    spdlog::warn("the client secret is empty: set KELVRA_CLIENT_SECRET, or the upload worker will refuse the requests");
  }
}

UploadClient::~UploadClient() { endReports(); }

std::string UploadClient::configuredClientSecret() {
  const char* configured = std::getenv("KELVRA_CLIENT_SECRET");
  return configured != nullptr ? std::string(configured) : std::string(KELVRA_DEFAULT_CLIENT_SECRET);
}

UploadClient::LoginFields UploadClient::loginFields() const {
  mf::MutexLock lock(loginMutex_);
  return LoginFields{workerPort, version, pcHost, platform};
}

void UploadClient::setWorkerPort(std::string value) {
  mf::MutexLock lock(loginMutex_);
  workerPort = std::move(value);
}

void UploadClient::setPcHost(std::string value) {
  mf::MutexLock lock(loginMutex_);
  pcHost = std::move(value);
}

void UploadClient::setPlatform(std::string value) {
  mf::MutexLock lock(loginMutex_);
  platform = std::move(value);
}

void UploadClient::setVersion(std::int64_t value) {
  mf::MutexLock lock(loginMutex_);
  version = value;
}

void UploadClient::setTimeouts(long uploadMs, long reportMs) {
  uploadTimeoutMs_.store(uploadMs);
  reportTimeoutMs_.store(reportMs);
}

std::string UploadClient::authKey(const std::string& methodAndPath, const LoginFields& login) const {
  const std::string time = std::to_string(static_cast<long long>(std::time(nullptr)));
  const std::string nonce = std::to_string(nextNonce());
  const std::string signedText = time + "|" + nonce + "|" + methodAndPath + "|" + login.platform + "|" +
                                 std::to_string(login.version) + "|" + clientSecret_;
  return time + "-" + nonce + "-" + MD5(signedText).toStr();
}

std::string UploadClient::getAuthKey(std::string methodAndPath) { return authKey(methodAndPath, loginFields()); }

UploadResult UploadClient::requestUpload(const backupDirInfo_t& dirInfo, const FileBatch& files, AbortSignal* abort) {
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
  client.setTotalTimeout(uploadTimeoutMs_.load());
  client.setMaxResponseBytes(kMaxReplyBytes);
  client.setAbortSignal(abort);
  spdlog::info("{}", url);

  const std::string text = uploadTaskBody(dirInfo, files);
  spdlog::info("upload request : {} 备份文件夹 :{}", files.size(), dirInfo.backupDir);

  const bool transferred = client.doPost(text, kConnectTimeoutMs);
  client.setAbortSignal(nullptr);
  borrowed.keep = transferred;

  WorkerReply reply;
  reply.transferred = transferred;
  reply.aborted = abort != nullptr && abort->aborted();
  reply.status = client.responseCode();
  const std::string transportError = client.errorString();
  reply.transportError = transportError;
  reply.headers = client.responseHeaderText();
  reply.body = client.responseBody();
  const WorkerVerdict verdict = judgeWorkerReply(reply);
  for (const WorkerVerdict::LogLine& line : verdict.lines) spdlog::log(line.level, "{}", line.text);
  if (verdict.countsForWorker) noteVerdict(verdict);
  return verdict.result;
}

void UploadClient::noteVerdict(const WorkerVerdict& verdict) {
  mf::MutexLock lock(workerStatusMutex_);
  if (verdict.result == UploadResult::Accepted) {
    lastAccepted_ = std::chrono::steady_clock::now();
    anyAccepted_ = true;
    consecutiveFailures_ = 0;
    return;
  }
  ++consecutiveFailures_;
  lastFailure_ = verdict.failure;
}

UploadClient::WorkerStatus UploadClient::workerStatus() const {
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

void UploadClient::slotRequestElectronDirData(const std::shared_ptr<dirBasicData_t>& data, AbortSignal* abort) {
  const LoginFields login = loginFields();
  const std::string key = authKey(std::string("POST") + kReportPath, login);
  CUrlHttpClient client;
  addSignedHeaders(client, login, key);
  client.setUrl(login.pcHost + kReportPath);
  // Reports go out one at a time: a silent receiver holds the next ones back
  // for at most this long each.
  client.setTotalTimeout(reportTimeoutMs_.load());
  client.setMaxResponseBytes(kMaxReplyBytes);
  client.setAbortSignal(abort);

  nlohmann::json body = {{"absPath", data->absPath}, {"fileCount", data->fileCount}, {"totalSize", data->totalSize}};
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  spdlog::info("request electron dir data:{}", text);
  const bool ok = client.doPost(text, kConnectTimeoutMs);
  spdlog::info("electron response:{}", ok ? "true" : "false");
}

bool UploadClient::queueReport(std::shared_ptr<dirBasicData_t> data) { return reports_.push(std::move(data)); }

void UploadClient::endReports() { reports_.close(); }
