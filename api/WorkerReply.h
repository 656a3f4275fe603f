// The judgement of the upload worker's answer to one upload-task request:
// what became of the batch, what the log says about it and what the status
// command shows of the worker. A pure function of what the HTTP client
// received; it sends, logs and counts nothing, so tests and the fuzzer call
// it directly. Stateless; any thread.
//
// The worker accepts a batch by answering 200 with a JSON object whose
// "code" is 0. Only the status and the body are read: the headers are
// handed in as they came and left unread, so a worker that labels its JSON
// as another type (or not at all) is judged by its body as before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "backup/Uploader.h"

// What the HTTP client received for one request.
struct WorkerReply {
  bool transferred = false;         // the exchange completed (any status)
  bool aborted = false;             // the request's abort signal was raised
  int status = 0;                   // the HTTP status; 0 when none arrived
  std::string_view transportError;  // the client's text on the failed exchange; empty otherwise
  std::string_view headers;         // the header lines as received; not read
  std::string_view body;
};

struct WorkerVerdict {
  struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
  };
  // Never Skipped: that is decided before anything is sent.
  UploadResult result = UploadResult::Unavailable;
  // The lines to log, in order; at least one.
  std::vector<LogLine> lines;
  // The status command's "lastFailure" for this answer ("HTTP status 500",
  // "code 5", ...); empty when accepted.
  std::string failure;
  // False for a request ended by its abort signal, which says nothing of
  // the worker: it is then left out of the worker's counts.
  bool countsForWorker = true;
};

WorkerVerdict judgeWorkerReply(const WorkerReply& reply);
