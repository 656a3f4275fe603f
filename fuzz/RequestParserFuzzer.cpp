// Feeds the request parser the way a connection does, in several reads.
//
// Input layout: the low 3 bits of byte 0 give n, the next n bytes the
// sizes of the first n reads (0 counts as 1), and the rest of the input is
// the request, whose remainder after those reads is one last read.
//
// Invariants: every result is complete, invalid or incomplete; incomplete
// consumes the whole read; a request other than POST never gets a body;
// reads split anywhere decide a non-POST request exactly as one whole read;
// tighter limits only ever turn a request invalid, never change it; a
// complete request has its framing beyond doubt (no transfer coding, at
// most one length, names in any case).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "http/AsioHttpRequestHandler.h"
#include "http/AsioHttpRequestParser.h"
#include "http/WebRequestGuard.h"

namespace {

using Parser = AsioHttpRequestParser;

struct Outcome {
  Parser::result_type result = Parser::incomplete;
  std::size_t consumed = 0;
  AsioHttpRequest request;
};

void check(bool condition) {
  if (!condition) std::abort();
}

Outcome feed(const char* bytes, std::size_t length, const std::vector<std::size_t>& reads,
             const AsioHttpRequestLimits& limits) {
  Outcome outcome;
  Parser parser(limits);
  std::size_t offset = 0;
  std::size_t next = 0;
  while (offset < length) {
    std::size_t size = next < reads.size() ? reads[next++] : length - offset;
    if (size > length - offset) size = length - offset;
    const char* begin = bytes + offset;
    const char* end = begin + size;
    const char* reached = nullptr;
    std::tie(outcome.result, reached) = parser.parse(outcome.request, begin, end);
    check(outcome.result == Parser::complete || outcome.result == Parser::invalid ||
          outcome.result == Parser::incomplete);
    check(reached > begin && reached <= end);
    if (outcome.result != Parser::incomplete) {
      outcome.consumed = offset + static_cast<std::size_t>(reached - begin);
      return outcome;
    }
    check(reached == end);
    offset += size;
  }
  outcome.consumed = offset;
  return outcome;
}

bool sameRequest(const AsioHttpRequest& a, const AsioHttpRequest& b) {
  if (a.method != b.method || a.uri != b.uri || a.content != b.content || a.versionMajor != b.versionMajor ||
      a.versionMinor != b.versionMinor || a.headers.size() != b.headers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.headers.size(); ++i) {
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
  }
  return true;
}

void checkOutcome(const Outcome& outcome, std::size_t length, const AsioHttpRequestLimits& limits) {
  check(outcome.consumed <= length);
  if (outcome.result == Parser::incomplete) check(outcome.consumed == length);
  if (outcome.result == Parser::complete && outcome.request.method != "POST") check(outcome.request.content.empty());
  check(outcome.request.content.size() <= limits.maxBodyBytes);
  if (outcome.result == Parser::complete) {
    int lengths = 0;
    for (const AsioHttpHeader& header : outcome.request.headers) {
      std::string name = header.name;
      for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      check(name != "transfer-encoding");
      lengths += name == "content-length" ? 1 : 0;
    }
    check(lengths <= 1);
    // Line and headers plus the body make up what was consumed.
    check(outcome.consumed - outcome.request.content.size() <= limits.maxHeaderBytes);
    std::string decoded;
    AsioHttpRequestHandler::urlDecode(outcome.request.uri, decoded);
    isForeignWebRequest(outcome.request, 4321);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t splits = data[0] & 7U;
  if (size < 1 + splits) return 0;
  std::vector<std::size_t> reads;
  for (std::size_t i = 1; i <= splits; ++i) reads.push_back(data[i] == 0 ? 1 : data[i]);
  const char* bytes = reinterpret_cast<const char*>(data + 1 + splits);
  const std::size_t length = size - 1 - splits;

  const AsioHttpRequestLimits defaults;
  AsioHttpRequestLimits small;
  small.maxHeaderBytes = 200;
  small.maxBodyBytes = 64;

  const Outcome whole = feed(bytes, length, {}, defaults);
  const Outcome split = feed(bytes, length, reads, defaults);
  const Outcome tight = feed(bytes, length, reads, small);
  checkOutcome(whole, length, defaults);
  checkOutcome(split, length, defaults);
  checkOutcome(tight, length, small);

  if (whole.request.method != "POST") {
    check(whole.result == split.result);
    check(whole.consumed == split.consumed);
    check(sameRequest(whole.request, split.request));
  }
  if (tight.result == Parser::complete) {
    check(split.result == Parser::complete);
    check(split.consumed == tight.consumed);
    check(sameRequest(split.request, tight.request));
  }
  return 0;
}
