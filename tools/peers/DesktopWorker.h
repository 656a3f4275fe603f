// DesktopWorker: the stand-in for the desktop application's worker, which
// receives the agent's folder statistics reports. It checks each report's
// authentication key and keeps the reports in arrival order.
//
// Thread-safe: handleReport() runs on the HTTP server's connection threads;
// mutex_ guards the report list.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/PeerPaths.h"
#include "tools/peerkit/LocalHttpServer.h"

namespace peers {

class EventLog;

using peerpaths::kReportPath;

struct DirReport {
  std::string absPath;
  std::int64_t fileCount = 0;
  std::int64_t totalSize = 0;
};

class DesktopWorker {
 public:
  // `events` (may be null) must outlive the worker.
  DesktopWorker(std::string secret, EventLog* events);
  DesktopWorker(const DesktopWorker&) = delete;
  DesktopWorker& operator=(const DesktopWorker&) = delete;

  // The reply to POST <kReportPath>.
  peerkit::CannedResponse handleReport(const peerkit::HttpRequestRecord& request);

  std::vector<DirReport> reports() const;
  // {"reports":[{"absPath":..,"fileCount":..,"totalSize":..}, ...]}
  nlohmann::ordered_json reportsJson() const;

 private:
  const std::string secret_;
  EventLog* const events_;

  mutable std::mutex mutex_;
  std::vector<DirReport> reports_;  // guarded by mutex_
};

}  // namespace peers
