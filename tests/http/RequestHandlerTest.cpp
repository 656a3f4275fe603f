/*
 * Tests the step between a parsed request and its reply: decode the target, run the callback on a
 * copy of the request, then complete the reply. The decoding tests pin down which escapes are
 * accepted, first by a table and then by comparing all byte pairs with standard stream input. The
 * handler tests cover the normal path, a missing callback, and the two failures, where a stock
 * reply replaces whatever the reply held.
 */
#include <ios>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/AsioHttpRequestHandler.h"
#include "tests/http/HttpTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using httptest::wireBytes;

// An escape takes two bytes and reads them as a hex number the way a stream does, so blanks and
// signs count. "%4g" gives 4, as the g ends the number but is still consumed; "%-f" gives -15,
// whose low byte is 0xf1. "%%25" fails because its pair is "%2". A plus becomes a space before the
// question mark too.
TEST(UrlDecode, Table) {
  const struct {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"/backup/start?absPath=/a/b", true, "/backup/start?absPath=/a/b"},
      {"/a%2Fb", true, "/a/b"},
      {"/a%2fb", true, "/a/b"},
      {"a+b?c=d+e", true, "a b?c=d e"},
      {"%2B+%20", true, "+  "},
      {"%3F%26%3D", true, "?&="},
      {"%e4%b8%ad", true, "\xe4\xb8\xad"},
      {"a%00b", true, std::string("a\0b", 3)},
      {"%4g", true, "\x04"},
      {"%4gz", true, "\x04z"},
      {"% 1", true, "\x01"},
      {"%+1", true, "\x01"},
      {"%-1", true, "\xff"},
      {"%-f", true, "\xf1"},
      {"%\t9", true, "\x09"},
      {"%00", true, std::string(1, '\0')},
      {"%ff%FF", true, "\xff\xff"},
      {"%%25", false, ""},
      {"/a%zz", false, ""},
      {"/a%4", false, ""},
      {"/a%", false, ""},
      {"%g1", false, ""},
      {"%  ", false, ""},
      {"%+ ", false, ""},
      {"%- ", false, ""},
      {"%0x", false, ""},
      {"%0X1", false, ""},
      {"ok%2Fthen%zzlate", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The old text must be replaced, not appended to; the empty input shows this. After a failure
    // the content of `out` is left unchecked.
    std::string out = "left over";
    EXPECT_EQ(c.ok, AsioHttpRequestHandler::urlDecode(c.in, out));
    if (c.ok) {
      EXPECT_EQ(c.out, out);
    }
  }
}

// The escape reader must agree with formatted stream input of an int in
// base 16 over every possible pair of bytes.
TEST(UrlDecode, EscapesReadLikeFormattedHexInput) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::string pair{static_cast<char>(first), static_cast<char>(second)};
      std::istringstream stream(pair);
      // The classic locale keeps a changed global locale from altering how blanks and digits are
      // read.
      stream.imbue(std::locale::classic());
      int value = 0;
      stream >> std::hex >> value;
      std::string out;
      const bool ok = AsioHttpRequestHandler::urlDecode("%" + pair, out);
      // Reading a full pair such as "41" runs into the end of the stream, which sets eof but not
      // fail, so fail is the right test. ASSERT stops at the first of 65536 pairs that differs.
      ASSERT_EQ(!stream.fail(), ok) << "bytes " << first << " " << second;
      if (ok) {
        ASSERT_EQ(std::string(1, static_cast<char>(value & 0xFF)), out) << "bytes " << first << " " << second;
      }
    }
  }
}

// The reply starts as not_found, yet the callback sees ok, so the handler resets it first. The
// decoded target appears in the callback's request alone, and the caller's object stays as it was.
// Content-Length is 10, the size of {"code":0} as the callback left it.
TEST(AsioHttpRequestHandler, CallbackGetsTheDecodedCopyAndContentLengthFollowsItsHeaders) {
  AsioHttpRequestHandler handler;
  AsioHttpRequest seen;
  AsioHttpReply::status_type statusSeen = AsioHttpReply::not_found;
  handler.setRequestCallback([&](const AsioHttpRequest& request, AsioHttpReply* reply) {
    seen = request;
    statusSeen = reply->status;
    reply->headers.push_back({"Content-Type", "application/json"});
    reply->content = "{\"code\":0}";
  });
  AsioHttpRequest request;
  request.method = "GET";
  request.uri = "/backup/start?absPath=/a%20b+c";
  AsioHttpReply reply;
  reply.status = AsioHttpReply::not_found;
  handler.handleRequest(request, reply);
  EXPECT_EQ(AsioHttpReply::ok, statusSeen);
  EXPECT_EQ("/backup/start?absPath=/a b c", seen.decodedUri);
  EXPECT_EQ(request.uri, seen.uri);
  EXPECT_EQ("", request.decodedUri);
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"code\":0}",
            wireBytes(reply));
}

// Content-Length: 0 is still written, but no Content-Type is made up.
TEST(AsioHttpRequestHandler, WithoutCallbackTheReplyIsAnEmpty200) {
  AsioHttpRequestHandler handler;
  AsioHttpRequest request;
  request.method = "POST";
  request.uri = "/anything";
  request.content = "body";
  AsioHttpReply reply;
  handler.handleRequest(request, reply);
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", wireBytes(reply));
}

// The comparison with the full stock reply also shows that the header set beforehand is dropped.
TEST(AsioHttpRequestHandler, BadEscapeGets400WithoutCallingTheCallback) {
  AsioHttpRequestHandler handler;
  int calls = 0;
  handler.setRequestCallback([&calls](const AsioHttpRequest&, AsioHttpReply*) { ++calls; });
  for (const std::string uri : {"/a%zz", "/a%4"}) {
    AsioHttpRequest request;
    request.method = "GET";
    request.uri = uri;
    AsioHttpReply reply;
    reply.headers.push_back({"Stale", "header"});
    handler.handleRequest(request, reply);
    EXPECT_EQ(wireBytes(AsioHttpReply::stock_reply(AsioHttpReply::bad_request)), wireBytes(reply));
  }
  EXPECT_EQ(0, calls);
}

// The exception must not leave handleRequest, and the half-written body must not reach the client.
// The log capture is created first so that it sees the error line.
TEST(AsioHttpRequestHandler, ThrowingCallbackGets500AndOneErrorLine) {
  testsupport::LogCapture log;
  AsioHttpRequestHandler handler;
  handler.setRequestCallback([](const AsioHttpRequest&, AsioHttpReply* reply) {
    reply->content = "half";
    throw std::runtime_error("type must be string");
  });
  AsioHttpRequest request;
  request.uri = "/x";
  AsioHttpReply reply;
  handler.handleRequest(request, reply);
  EXPECT_EQ(wireBytes(AsioHttpReply::stock_reply(AsioHttpReply::internal_server_error)), wireBytes(reply));
  EXPECT_EQ(1U, log.lines().size());
  EXPECT_TRUE(log.contains(spdlog::level::err, "request callback failed: type must be string"));
}

}  // namespace
