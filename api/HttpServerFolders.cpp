// The backup-folder commands of the control endpoint: addPath, deletePath,
// start, pause, verify and queryPath. All run on the event-loop thread.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/CommandBodies.h"
#include "api/HttpServer.h"
#include "app/SingletonInstance.h"
#include "backup/BackupManager.h"
#include "fs/FileSystem.h"
#include "fs/PathForm.h"

namespace fsys = mf::filesystem;

bool HttpServer::addDir_logic(AsioHttpReply* reply, const std::string& body) {
  const AddPathBody request = readAddPathBody(body);
  switch (request.status) {
    case BodyStatus::NotJson:
      return sendResponse(reply, 65535, "Invalid request param", nullptr);
    case BodyStatus::NotAnObject:
    case BodyStatus::MissingList:
      return sendResponse(reply, 5001, "add backupDir failed.", nullptr);
    case BodyStatus::Ok:
      break;
  }
  // Folders before a rejected element stay registered.
  for (const backupDirInfo_t& info : request.folders) {
    SingletonInstance<BackupManager>::instance()->createBuckupDir(info);
  }
  if (request.rejectedPath) return sendResponse(reply, 5001, "add backupDir failed." + *request.rejectedPath, nullptr);
  return sendResponse(reply, 0, "", nullptr);
}

bool HttpServer::deleteDir_logic(AsioHttpReply* reply, const std::vector<std::string>& parts) {
  std::string path;
  if (!readAbsPath(parts, &path)) return sendResponse(reply, 65535, "Invalid request param", nullptr);
  SingletonInstance<BackupManager>::instance()->deleteBuckupDir(path);
  return sendResponse(reply, 0, "delete dir succeed.", nullptr);
}

bool HttpServer::startBackup_logic(AsioHttpReply* reply, const std::vector<std::string>& parts) {
  std::string path;
  if (!readAbsPath(parts, &path)) return sendResponse(reply, 65535, "Invalid request param", nullptr);
  spdlog::info("start backup path:{}", path);
  SingletonInstance<BackupManager>::instance()->enableBuckup(path, true);
  return sendResponse(reply, 0, "GET request successful.", nullptr);
}

bool HttpServer::pauseBackup_logic(AsioHttpReply* reply, const std::vector<std::string>& parts) {
  std::string path;
  if (!readAbsPath(parts, &path)) return sendResponse(reply, 65535, "Invalid request param", nullptr);
  spdlog::info("pause backup path:{}", path);
  SingletonInstance<BackupManager>::instance()->enableBuckup(path, false);
  return sendResponse(reply, 0, "GET request successful.", nullptr);
}

bool HttpServer::verifyDir_logic(AsioHttpReply* reply, const std::vector<std::string>& parts) {
  std::string path;
  if (!readAbsPath(parts, &path)) return sendResponse(reply, 65535, "Invalid request param", nullptr);
  BackupManager* manager = SingletonInstance<BackupManager>::instance();
  // A relative path names nothing here: the agent's working directory is not
  // the caller's.
  if (!fsys::isAbsolutePath(path) || !fsys::isExists(path)) {
    return sendResponse(reply, 5005, "file does not exist!", nullptr);
  }
  if (manager->isSyncRootDir(path)) return sendResponse(reply, 5002, "is sync root dir!", nullptr);
  if (fsys::isRoot(path)) return sendResponse(reply, 5003, "is root dir!", nullptr);
  if (!fsys::isReadable(path)) return sendResponse(reply, 5004, "is unreadable!", nullptr);
  if (manager->isMountDiskDir(path)) return sendResponse(reply, 5006, "is mount disk path!", nullptr);
  return sendResponse(reply, 0, "GET request succeed.", nullptr);
}

bool HttpServer::queryDir_logic(AsioHttpReply* reply, const std::vector<std::string>& parts) {
  std::string path;
  if (!readAbsPath(parts, &path)) return sendResponse(reply, 65535, "Invalid request param", nullptr);
  sendResponse(reply, 0, "GET request succeed.", nullptr);
  // The counting runs on a thread of its own; its result goes out as a report.
  if (fsys::isAbsolutePath(path) && fsys::isExists(path) && fsys::isReadable(path) && !fsys::isRoot(path) &&
      !SingletonInstance<BackupManager>::instance()->isSyncRootDir(path)) {
    startDirStatisticsJob(path, DirStatisticsKind::CustomPath);
  }
  return true;
}
