// The backup-folder commands of the control endpoint: addPath, deletePath,
// start, pause, verify and queryPath. All run on the event-loop thread.
#include <optional>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/CommandBodies.h"
#include "api/HttpServer.h"
#include "backup/BackupManager.h"
#include "base/SingletonInstance.h"
#include "fs/FileSystem.h"
#include "fs/PathForm.h"
#include "http/AsioDeferredReply.h"
#include "http/AsioHttpReply.h"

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
  SingletonInstance<BackupManager>::instance()->createBuckupDirs(request.folders);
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

namespace {

// The verify checks, in their order; the manager's two predicates were asked
// before. May wait as long as the file system takes.
int verifyCode(const std::string& path, bool syncRoot, bool mountDisk) {
  if (!fsys::isExists(path)) return 5005;
  if (syncRoot) return 5002;
  if (fsys::isRoot(path)) return 5003;
  if (!fsys::isReadable(path)) return 5004;
  if (mountDisk) return 5006;
  return 0;
}

const char* verifyMessage(int code) {
  switch (code) {
    case 5002:
      return "is sync root dir!";
    case 5003:
      return "is root dir!";
    case 5004:
      return "is unreadable!";
    case 5005:
      return "file does not exist!";
    case 5006:
      return "is mount disk path!";
    default:
      return "GET request succeed.";
  }
}

}  // namespace

bool HttpServer::verifyDir_logic(AsioHttpReply* reply, const std::vector<std::string>& parts) {
  std::string path;
  if (!readAbsPath(parts, &path)) return sendResponse(reply, 65535, "Invalid request param", nullptr);
  // A relative path names nothing here: the agent's working directory is not
  // the caller's.
  if (!fsys::isAbsolutePath(path)) return sendResponse(reply, 5005, verifyMessage(5005), nullptr);
  BackupManager* manager = SingletonInstance<BackupManager>::instance();
  const bool syncRoot = manager->isSyncRootDir(path);
  const bool mountDisk = manager->isMountDiskDir(path);
  asio::io_context* loop = eventLoop();
  const std::shared_ptr<AsioDeferredReply> later = loop != nullptr ? deferReply() : nullptr;
  if (!later) {
    const int code = verifyCode(path, syncRoot, mountDisk);
    return sendResponse(reply, static_cast<unsigned short>(code), verifyMessage(code), nullptr);
  }
  // The file system may not answer (a share whose server went away): the
  // checks run on a thread of their own, and the loop goes on meanwhile.
  const long long boundMs = probeBound_.count();
  probes_.ask(
      *loop, probeBound_, [path, syncRoot, mountDisk] { return verifyCode(path, syncRoot, mountDisk); },
      [this, later, path, boundMs](std::optional<int> code) {
        if (!code) {
          spdlog::warn("verify: no answer from the file system within {} ms, answered as unreadable: {}", boundMs,
                       path);
          code = 5004;
        }
        AsioHttpReply answer;
        sendResponse(&answer, static_cast<unsigned short>(*code), verifyMessage(*code), nullptr);
        later->complete(std::move(answer));
      });
  return true;
}

bool HttpServer::queryDir_logic(AsioHttpReply* reply, const std::vector<std::string>& parts) {
  std::string path;
  if (!readAbsPath(parts, &path)) return sendResponse(reply, 65535, "Invalid request param", nullptr);
  sendResponse(reply, 0, "GET request succeed.", nullptr);
  // The counting runs on a thread of its own, which also asks the file
  // system whether the path can be counted; its result goes out as a report.
  if (fsys::isAbsolutePath(path) && !fsys::isRoot(path) &&
      !SingletonInstance<BackupManager>::instance()->isSyncRootDir(path)) {
    startDirStatisticsJob(path, DirStatisticsKind::CustomPath);
  }
  return true;
}
