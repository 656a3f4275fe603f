// The folder statistics jobs: each counts one folder on a thread of its
// own and queues the report on the upload client.
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "api/HttpServer.h"
#include "backup/BackupManager.h"
#include "base/Globals.h"
#include "base/WorkerThreads.h"
#include "fs/FileSystem.h"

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
    if (!server->uploadClient().queueReport(std::move(data))) {
      spdlog::error("the statistics of {} are not sent: the agent is stopping", path);
    }
  } catch (const std::exception& e) {
    spdlog::error("[查询线程] {}, {}", e.what(), path);
  }
}

bool HttpServer::startDirStatisticsJob(const std::string& path, DirStatisticsKind kind) {
  try {
    std::thread(&HttpServer::dirStatisticsJob, this, path, kind).detach();
    return true;
  } catch (const std::system_error& e) {
    spdlog::error("cannot start the statistics job of {}: {}", path, e.what());
    return false;
  }
}
