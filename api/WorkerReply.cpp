#include "api/WorkerReply.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace {

WorkerVerdict unavailable(std::vector<WorkerVerdict::LogLine> lines, std::string failure) {
  WorkerVerdict verdict;
  verdict.result = UploadResult::Unavailable;
  verdict.lines = std::move(lines);
  verdict.failure = std::move(failure);
  return verdict;
}

}  // namespace

WorkerVerdict judgeWorkerReply(const WorkerReply& reply) {
  using spdlog::level::critical;
  using spdlog::level::err;
  // A status of 200 says nothing of a reply cut short (too large, aborted).
  if (!reply.transferred || reply.status != 200) {
    WorkerVerdict verdict = unavailable({{err, "Upload request failed." + std::string(reply.transportError)}},
                                        reply.transferred ? "HTTP status " + std::to_string(reply.status)
                                                          : "transport error: " + std::string(reply.transportError));
    verdict.countsForWorker = !reply.aborted;
    return verdict;
  }
  const std::string body(reply.body);
  WorkerVerdict::LogLine received{critical, "Upload response: " + body};
  if (body.empty()) {
    return unavailable({std::move(received), {err, "Upload response body is empty."}}, "empty response body");
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return unavailable({std::move(received), {err, "not invalid json: " + body + ", what: " + e.what()}},
                       "response is not JSON");
  }
  const auto code = parsed.is_object() ? parsed.find("code") : parsed.end();
  if (!parsed.is_object() || code == parsed.end() || !code->is_number()) {
    return unavailable({std::move(received), {err, "upload response has no numeric \"code\": " + body}},
                       "response has no numeric \"code\"");
  }
  WorkerVerdict verdict;
  // A huge float converted to an integer would be undefined: compare as read.
  const bool accepted = code->is_number_float() ? code->get<double>() == 0.0 : code->get<std::int64_t>() == 0;
  if (!accepted) {
    verdict.result = UploadResult::Refused;
    verdict.lines = {std::move(received), {err, "upload response:"}};
    verdict.failure = "code " + code->dump();
    return verdict;
  }
  verdict.result = UploadResult::Accepted;
  verdict.lines = {std::move(received)};
  return verdict;
}
