/*
 * Answers folder reports and keeps them for later queries. A report passes a key check, then a
 * shape check; only then is it logged and appended to the list under the mutex, and a refusal
 * leaves the list as it was. reports() hands out a copy, from which reportsJson() builds its
 * array.
 */
#include "tools/peers/DesktopWorker.h"

#include "tools/peers/AuthKey.h"
#include "tools/peers/EventLog.h"
#include "tools/peers/UploadWorker.h"

namespace peers {

DesktopWorker::DesktopWorker(std::string secret, EventLog* events) : secret_(std::move(secret)), events_(events) {}

peerkit::CannedResponse DesktopWorker::handleReport(const peerkit::HttpRequestRecord& request) {
  if (!checkAuthKey(request.header("auth-key"), std::string("POST") + kReportPath, request.header("platform"),
                    request.header("app-version"), secret_)) {
    if (events_ != nullptr) events_->write("desktop: report refused: invalid auth-key");
    return codeReply(401, "invalid auth-key");
  }
  // Parsing without exceptions yields a discarded value for bad text, which is no object, so
  // broken JSON and a JSON array both end in the 400 below. Only integers pass: a fileCount of 3
  // does, 3.0 does not.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  const auto path = body.is_object() ? body.find("absPath") : body.end();
  const auto count = body.is_object() ? body.find("fileCount") : body.end();
  const auto size = body.is_object() ? body.find("totalSize") : body.end();
  if (!body.is_object() || path == body.end() || !path->is_string() || count == body.end() ||
      !count->is_number_integer() || size == body.end() || !size->is_number_integer()) {
    if (events_ != nullptr) events_->write("desktop: report with a malformed body refused");
    return codeReply(400, "invalid request body");
  }
  DirReport report{path->get<std::string>(), count->get<std::int64_t>(), size->get<std::int64_t>()};
  // Logged before the push below, which moves absPath out of the report.
  if (events_ != nullptr) {
    events_->write("desktop: report for " + report.absPath + ": " + std::to_string(report.fileCount) + " files, " +
                   std::to_string(report.totalSize) + " bytes");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(report));
  }
  return jsonReply(nlohmann::json{{"code", 0}});
}

std::vector<DirReport> DesktopWorker::reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

nlohmann::ordered_json DesktopWorker::reportsJson() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // reports() takes the mutex itself, and it is not recursive: locking it here as well would
  // deadlock.
  for (const DirReport& report : reports()) {
    nlohmann::ordered_json item;
    item["absPath"] = report.absPath;
    item["fileCount"] = report.fileCount;
    item["totalSize"] = report.totalSize;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json json;
  json["reports"] = std::move(list);
  return json;
}

}  // namespace peers
