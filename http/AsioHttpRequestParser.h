// AsioHttpRequestParser: the incremental parser of the embedded HTTP server.
// It fills one AsioHttpRequest byte by byte and tells after every read
// whether the request is complete, malformed or needs more bytes.
//
// The accepted protocol is a strict subset of HTTP/1.x: one request per
// connection, lines ended by CR LF, exactly one space between the parts of
// the request line and after a header's colon, version numbers of any
// length (saturating at INT_MAX), no chunked bodies, and a body
// only for "POST", sized by the (case-sensitive) "Content-Length" header and
// complete at the end of a read that holds at least that many body bytes.
//
// A request whose framing can be read two ways is invalid at the end of its
// header block, whatever its method: one with a "Transfer-Encoding" header
// (no transfer coding is supported), or with more than one
// "Content-Length" header (names compared ignoring ASCII case), the shapes
// of request smuggling.
//
// Size limits: the request line and headers together, line ends included,
// may take at most maxHeaderBytes; a body, declared or received, at most
// maxBodyBytes. Beyond either the request is invalid at once, and so is a
// POST whose "Content-Length" is negative.
//
// A parser and its request belong to one connection and are used on one
// thread only (the event-loop thread in the server).
#pragma once

#include <cstddef>
#include <tuple>

#include "http/AsioHttpRequest.h"

struct AsioHttpRequestLimits {
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
};

class AsioHttpRequestParser {
 public:
  enum result_type { complete = 0, invalid = 1, incomplete = 2 };

  enum state {
    method_first,
    method_rest,
    target,
    version_h,
    version_t1,
    version_t2,
    version_p,
    version_slash,
    major_first,
    major_rest,
    minor_first,
    minor_rest,
    request_line_lf,
    line_start,
    value_continuation,
    name_chars,
    value_space,
    value_chars,
    header_lf,
    final_lf,
    body,
  };

  AsioHttpRequestParser() = default;
  explicit AsioHttpRequestParser(const AsioHttpRequestLimits& limits) : limits_(limits) {}

  // Back to method_first for a new request. The request itself is not
  // cleared.
  void reset();

  // Consumes bytes from begin. Returns complete or invalid with the position
  // just after the byte that decided it (the rest of the read is not looked
  // at), or incomplete with end. A POST body is judged at the end of the
  // read only: complete once it holds at least "Content-Length" bytes (0
  // without that header).
  template <typename InputIterator>
  std::tuple<result_type, InputIterator> parse(AsioHttpRequest& request, InputIterator begin, InputIterator end) {
    while (begin != end) {
      const result_type result = consume(request, *begin++);
      if (result == complete || result == invalid) return std::make_tuple(result, begin);
    }
    if (state_ == body && static_cast<long long>(request.content.size()) >= contentLength_) {
      return std::make_tuple(complete, end);
    }
    return std::make_tuple(incomplete, end);
  }

  // One step of the state machine.
  result_type consume(AsioHttpRequest& request, char input);

  state currentState() const { return state_; }

  // Character classes; c is a byte value from 0 to 255.
  static bool isChar(int c);
  static bool isCtl(int c);
  static bool isTspecial(int c);
  static bool isDigit(int c);

  // The value of the first header named exactly "Content-Length", read the
  // way atoi reads text (leading white space, an optional sign, digits) but
  // clamped instead of overflowing; 0 without such a header.
  static long long contentLength(const AsioHttpRequest& request);
  // False for a request with a "Transfer-Encoding" header or more than one
  // "Content-Length" header.
  static bool framedOnce(const AsioHttpRequest& request);

 private:
  static bool isToken(int c);

  state state_ = method_first;
  AsioHttpRequestLimits limits_;
  // Bytes of the request line and headers consumed so far.
  std::size_t headerBytes_ = 0;
  // contentLength() of the request, fixed when the header block ends.
  long long contentLength_ = 0;
};
