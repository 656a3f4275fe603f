// Feeds any answer to the judgement of the upload worker's reply: the first
// byte says whether the exchange completed and whether the request was
// aborted, the rest is the answer as it came over the wire (status line,
// header lines, an empty line, the body). The verdict must hold together:
// a batch is accepted only for a 200 whose body is a JSON object with a
// numeric "code" of 0, the body is logged whole once a 200 arrived, every
// failure names its reason, an abort alone keeps the worker's counts, and
// the headers change nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/WorkerReply.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The status of "HTTP/1.1 200 OK" as libcurl reports it: the three digits
// after the first space, 0 when there are none.
int statusOf(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

bool sameVerdict(const WorkerVerdict& a, const WorkerVerdict& b) {
  if (a.result != b.result || a.failure != b.failure || a.countsForWorker != b.countsForWorker) return false;
  if (a.lines.size() != b.lines.size()) return false;
  for (std::size_t i = 0; i < a.lines.size(); ++i) {
    if (a.lines[i].level != b.lines[i].level || a.lines[i].text != b.lines[i].text) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t headersEnd = wire.find("\r\n\r\n");
  std::size_t bodyStart = headersEnd == std::string_view::npos ? wire.size() : headersEnd + 4;
  if (headersEnd == std::string_view::npos) headersEnd = wire.size();
  const std::string_view head = wire.substr(0, headersEnd);
  // The body in a buffer of its own, so a read past its end is caught.
  const std::string body(wire.substr(bodyStart));

  WorkerReply reply;
  reply.transferred = (flags & 1) == 0;
  reply.aborted = (flags & 2) != 0;
  reply.status = statusOf(head.substr(0, head.find("\r\n")));
  reply.transportError = reply.transferred ? std::string_view() : head;
  reply.headers = head;
  reply.body = body;
  const WorkerVerdict verdict = judgeWorkerReply(reply);

  check(verdict.result != UploadResult::Skipped);
  check(!verdict.lines.empty());
  check((verdict.result == UploadResult::Accepted) == verdict.failure.empty());
  check(verdict.countsForWorker || reply.aborted);

  const bool answered = reply.transferred && reply.status == 200;
  if (!answered) {
    check(verdict.result == UploadResult::Unavailable);
    check(verdict.lines.size() == 1 && verdict.lines[0].level == spdlog::level::err);
    check(verdict.lines[0].text == "Upload request failed." + std::string(reply.transportError));
    check(verdict.countsForWorker == !reply.aborted);
  } else {
    check(verdict.countsForWorker);
    check(verdict.lines[0].level == spdlog::level::critical && verdict.lines[0].text == "Upload response: " + body);
    // What the worker's answer means, read again here.
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    const bool numericCode =
        !parsed.is_discarded() && parsed.is_object() && parsed.contains("code") && parsed["code"].is_number();
    if (!numericCode) {
      check(verdict.result == UploadResult::Unavailable && verdict.lines.size() == 2);
    } else {
      const nlohmann::json& code = parsed["code"];
      const bool zero = code.is_number_float()      ? code.get<double>() == 0.0
                        : code.is_number_unsigned() ? code.get<std::uint64_t>() == 0
                                                    : code.get<std::int64_t>() == 0;
      check(verdict.result == (zero ? UploadResult::Accepted : UploadResult::Refused));
      check(verdict.lines.size() == (zero ? 1u : 2u));
    }
  }

  // The headers are not read.
  WorkerReply bare = reply;
  bare.headers = std::string_view();
  check(sameVerdict(verdict, judgeWorkerReply(bare)));
  return 0;
}
