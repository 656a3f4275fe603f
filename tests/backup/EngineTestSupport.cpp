#include "tests/backup/EngineTestSupport.h"

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "api/HttpServer.h"
#include "app/Globals.h"
#include "app/SingletonInstance.h"
#include "app/Util.h"
#include "backup/UploadRecordSchema.h"
#include "backup/UploadRecords.h"
#include "fs/FileSystem.h"

namespace enginetest {

backupDirInfo_t folderInfo(const std::string& path, std::int64_t id) {
  backupDirInfo_t info;
  info.dirId = id;
  info.backupDir = path;
  info.cloudDirName = "cloud";
  return info;
}

BackupDir::Timing fastTiming() {
  BackupDir::Timing timing;
  timing.quietInterval = std::chrono::milliseconds(200);
  timing.sleepStep = std::chrono::milliseconds(50);
  timing.exitPoll = std::chrono::milliseconds(10);
  return timing;
}

UploadWorker::UploadWorker()
    : server_([this](const peerkit::HttpRequestRecord&) {
        peerkit::HttpResponseSpec response;
        switch (mode_.load()) {
          case Mode::Accept:
            response.body = R"({"code":0})";
            break;
          case Mode::Fail500:
            response.status = 500;
            break;
          case Mode::Reject:
            response.body = R"({"code":5})";
            break;
          case Mode::Hang:
            response.hang = true;
            break;
        }
        return response;
      }) {}

void UploadWorker::setMode(Mode mode) { mode_.store(mode); }

std::vector<std::vector<std::string>> UploadWorker::batches() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& request : server_.requests()) {
    std::vector<std::string> paths;
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("tasks")) {
      for (const auto& task : body["tasks"]) paths.push_back(task.value("absPath", std::string()));
    }
    out.push_back(std::move(paths));
  }
  return out;
}

std::multiset<std::string> UploadWorker::allPaths() const {
  std::multiset<std::string> all;
  for (const auto& batch : batches()) all.insert(batch.begin(), batch.end());
  return all;
}

EngineEnvironment::EngineEnvironment(std::int64_t uid) {
  setenv("KELVRA_BACKUP_HOME", home.path().c_str(), 1);
  g_uid.store(uid);
  g_logout_.store(false);
  g_localConfigPath_ = Util::appDataPath() + "/kelvra/";
  HttpServer* server = SingletonInstance<HttpServer>::instance();
  server->setWorkerPort(worker.baseUrl());
  server->setPlatform("linux");
  server->setVersion(7);
  server->setOutboundTimeouts(60000, 15000);
}

EngineEnvironment::~EngineEnvironment() { unsetenv("KELVRA_BACKUP_HOME"); }

SqliteDb EngineEnvironment::openRecordsForWriting() const {
  const std::string path = records::databasePath();
  mf::filesystem::createPath(mf::filesystem::parentPath(path));
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  return SqliteDb(db);
}

void EngineEnvironment::recordUploaded(const std::string& folder, const std::string& path) const {
  SqliteDb db = openRecordsForWriting();
  const std::string table = records::tableName(g_uid.load(), folder);
  records::createRecordTable(db.get(), table);
  records::recordUpload(db.get(), table, path, static_cast<long long>(BackupDir::lastWriteTime(path)));
}

}  // namespace enginetest
