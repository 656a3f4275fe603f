// The judgement of the upload worker's answer, over every kind of answer a
// worker (or something in its place) can give: what becomes of the batch,
// the exact log lines, and what the status command shows.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/WorkerReply.h"

namespace {

using spdlog::level::critical;
using spdlog::level::err;

// One expected log line. The test compares these with the verdict's lines index by index, so both
// the number of lines and their order are part of the expectation.
struct Line {
  spdlog::level::level_enum level;
  std::string text;
  // True only in the "not JSON" row. There the comparison stops after
  // "[json.exception.parse_error.101]", so a JSON library that words the rest differently does not
  // break the test.
  bool prefixOnly;  // the rest is the JSON parser's own message
};

// One row of the table. After the name come the six inputs that judge() copies into a reply, then
// the four values expected of the verdict. The rows are filled by position, so a new field must be
// added at the same place in each row, and swapping the two adjacent bools would still compile.
struct Case {
  const char* name;
  // Where this is false the row has a transportError, which is expected twice: directly after
  // "Upload request failed." with no space between, and after "transport error: " in failure.
  bool transferred;
  bool aborted;
  // 0 where no response began. A good status does not outweigh a failed transfer: the row over the
  // size limit has 200 and is still Unavailable.
  int status;
  std::string transportError;
  std::string headers;
  // In the row over the limit this is 65536 bytes of JSON that would be accepted by itself, so
  // that row shows that a body left from a failed transfer is not judged.
  std::string body;
  UploadResult result;
  std::vector<Line> lines;
  // Empty exactly in the Accepted rows. For a refusal it carries the code, as in "code 5", which
  // the error line "upload response:" leaves out.
  std::string failure;
  // Not simply the opposite of aborted: an aborted request whose 200 answer was complete still
  // counts, while one aborted after status 500 does not.
  bool countsForWorker;
};

// The length of 10 fits {"code":0} but is shared by rows with other bodies, the empty one
// included, so the expected verdicts do not depend on it matching.
const char* kJsonHeaders = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n";

// Grows an accepted answer to the given size with trailing spaces, which JSON allows after a
// value, so only the length changes. The size must be at least 10: padded(5) would cut the object
// to {"cod and it would no longer parse.
std::string padded(std::size_t size) {
  std::string body = R"({"code":0})";
  body.resize(size, ' ');
  return body;
}

// Gives failures a readable name instead of a number. A new enumerator needs its own case, because
// two values without one would both become "?" and compare equal.
const char* resultName(UploadResult result) {
  switch (result) {
    case UploadResult::Accepted:
      return "Accepted";
    case UploadResult::Refused:
      return "Refused";
    case UploadResult::Unavailable:
      return "Unavailable";
    case UploadResult::Skipped:
      return "Skipped";
  }
  return "?";
}

// A pattern to keep when adding rows: a completed transfer with status 200 first logs the body at
// critical, and adds an error line unless it is accepted; any other reply logs a single error
// line.
std::vector<Case> cases() {
  // 1048575 bytes, one less than the 1048576 named in the row over the limit. It is kept in a
  // variable because the row needs it twice, as the body and inside the expected log line.
  const std::string huge = padded(1024 * 1024 - 1);
  return {
      // The five ways a request ends.
      {"unreachable",
       false,
       false,
       0,
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       "",
       "",
       UploadResult::Unavailable,
       {{err, "Upload request failed.Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
         false}},
       "transport error: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       true},
      {"status 500",
       true,
       false,
       500,
       "",
       "HTTP/1.1 500 Internal Server Error\r\n\r\n",
       "",
       UploadResult::Unavailable,
       {{err, "Upload request failed.", false}},
       "HTTP status 500",
       true},
      {"empty body",
       true,
       false,
       200,
       "",
       kJsonHeaders,
       "",
       UploadResult::Unavailable,
       {{critical, "Upload response: ", false}, {err, "Upload response body is empty.", false}},
       "empty response body",
       true},
      {"not JSON",
       true,
       false,
       200,
       "",
       kJsonHeaders,
       "not json",
       UploadResult::Unavailable,
       {{critical, "Upload response: not json", false},
        {err, "not invalid json: not json, what: [json.exception.parse_error.101]", true}},
       "response is not JSON",
       true},
      {"refused",
       true,
       false,
       200,
       "",
       kJsonHeaders,
       R"({"code":5,"message":"busy"})",
       UploadResult::Refused,
       {{critical, R"(Upload response: {"code":5,"message":"busy"})", false}, {err, "upload response:", false}},
       "code 5",
       true},
      {"accepted",
       true,
       false,
       200,
       "",
       kJsonHeaders,
       R"({"code":0,"message":""})",
       UploadResult::Accepted,
       {{critical, R"(Upload response: {"code":0,"message":""})", false}},
       "",
       true},
      // JSON that is not the worker's object.
      {"array",
       true,
       false,
       200,
       "",
       kJsonHeaders,
       "[1,2]",
       UploadResult::Unavailable,
       {{critical, "Upload response: [1,2]", false}, {err, "upload response has no numeric \"code\": [1,2]", false}},
       "response has no numeric \"code\"",
       true},
      {"code as text",
       true,
       false,
       200,
       "",
       kJsonHeaders,
       R"({"code":"0"})",
       UploadResult::Unavailable,
       {{critical, R"(Upload response: {"code":"0"})", false},
        {err, R"(upload response has no numeric "code": {"code":"0"})", false}},
       "response has no numeric \"code\"",
       true},
      {"no code",
       true,
       false,
       200,
       "",
       kJsonHeaders,
       R"({"message":""})",
       UploadResult::Unavailable,
       {{critical, R"(Upload response: {"message":""})", false},
        {err, R"(upload response has no numeric "code": {"message":""})", false}},
       "response has no numeric \"code\"",
       true},
      {"huge float code",
       true,
       false,
       200,
       "",
       kJsonHeaders,
       R"({"code":1e300})",
       UploadResult::Refused,
       {{critical, R"(Upload response: {"code":1e300})", false}, {err, "upload response:", false}},
       "code 1e+300",
       true},
      {"code 0.0",
       true,
       false,
       200,
       "",
       kJsonHeaders,
       R"({"code":0.0})",
       UploadResult::Accepted,
       {{critical, R"(Upload response: {"code":0.0})", false}},
       "",
       true},
      {"code beyond int64",
       true,
       false,
       200,
       "",
       kJsonHeaders,
       R"({"code":9223372036854775808})",
       UploadResult::Refused,
       {{critical, R"(Upload response: {"code":9223372036854775808})", false}, {err, "upload response:", false}},
       "code 9223372036854775808",
       true},
      // A body as large as the client lets through is judged like any other;
      // a larger one never reaches the judgement as a body.
      {"1 MiB body",
       true,
       false,
       200,
       "",
       kJsonHeaders,
       huge,
       UploadResult::Accepted,
       {{critical, "Upload response: " + huge, false}},
       "",
       true},
      {"body over the limit",
       false,
       false,
       200,
       "the response body is larger than 1048576 bytes",
       kJsonHeaders,
       padded(64 * 1024),
       UploadResult::Unavailable,
       {{err, "Upload request failed.the response body is larger than 1048576 bytes", false}},
       "transport error: the response body is larger than 1048576 bytes",
       true},
      // The worker's JSON is read whatever type it is labelled with.
      {"wrong content type",
       true,
       false,
       200,
       "",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n",
       R"({"code":0})",
       UploadResult::Accepted,
       {{critical, R"(Upload response: {"code":0})", false}},
       "",
       true},
      // Statuses no worker sends: even with the worker's own body, no batch
      // is taken as accepted.
      {"status 204",
       true,
       false,
       204,
       "",
       "HTTP/1.1 204 No Content\r\n\r\n",
       R"({"code":0})",
       UploadResult::Unavailable,
       {{err, "Upload request failed.", false}},
       "HTTP status 204",
       true},
      {"status 302",
       true,
       false,
       302,
       "",
       "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\n\r\n",
       R"({"code":0})",
       UploadResult::Unavailable,
       {{err, "Upload request failed.", false}},
       "HTTP status 302",
       true},
      {"status 999",
       true,
       false,
       999,
       "",
       "HTTP/1.1 999 Odd\r\n\r\n",
       R"({"code":0})",
       UploadResult::Unavailable,
       {{err, "Upload request failed.", false}},
       "HTTP status 999",
       true},
      // An abort says nothing of the worker, unless the answer was in.
      {"aborted",
       false,
       true,
       0,
       "the transfer was aborted",
       "",
       "",
       UploadResult::Unavailable,
       {{err, "Upload request failed.the transfer was aborted", false}},
       "transport error: the transfer was aborted",
       false},
      {"aborted after status 500",
       true,
       true,
       500,
       "",
       "",
       "",
       UploadResult::Unavailable,
       {{err, "Upload request failed.", false}},
       "HTTP status 500",
       false},
      {"aborted after the answer",
       true,
       true,
       200,
       "",
       kJsonHeaders,
       R"({"code":0})",
       UploadResult::Accepted,
       {{critical, R"(Upload response: {"code":0})", false}},
       "",
       true},
  };
}

// Builds a fresh reply for each row, so nothing carries over between rows. An input added to Case
// has no effect until it is copied here too.
WorkerVerdict judge(const Case& c) {
  WorkerReply reply;
  reply.transferred = c.transferred;
  reply.aborted = c.aborted;
  reply.status = c.status;
  reply.transportError = c.transportError;
  reply.headers = c.headers;
  reply.body = c.body;
  return judgeWorkerReply(reply);
}

TEST(WorkerReply, EachAnswerHasItsVerdictLinesAndStatus) {
  for (const Case& c : cases()) {
    // The rows share the same assertions, so without the name a failure would not tell which row
    // it came from.
    SCOPED_TRACE(c.name);
    const WorkerVerdict verdict = judge(c);
    // Compares characters; EXPECT_EQ on two const char* would compare the pointers.
    EXPECT_STREQ(resultName(verdict.result), resultName(c.result));
    EXPECT_EQ(verdict.failure, c.failure);
    EXPECT_EQ(verdict.countsForWorker, c.countsForWorker);
    // Fatal because the loop below indexes verdict.lines up to the expected count. It leaves the
    // whole test, so the rows after a mismatch are not judged in that run.
    ASSERT_EQ(verdict.lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(verdict.lines[i].level, c.lines[i].level) << "line " << i;
      if (c.lines[i].prefixOnly) {
        // A starts-with check: compare looks at no more than the expected length, and an actual
        // text shorter than the prefix gives a nonzero result and fails.
        EXPECT_EQ(verdict.lines[i].text.compare(0, c.lines[i].text.size(), c.lines[i].text), 0)
            << verdict.lines[i].text;
      } else {
        // Exact, so "upload response:" in the refused rows also asserts that nothing follows the
        // colon.
        EXPECT_EQ(verdict.lines[i].text, c.lines[i].text) << "line " << i;
      }
    }
  }
}

}  // namespace
