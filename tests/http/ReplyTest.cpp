/*
 * Compares the exact bytes a reply puts on the wire with literal text, for stock replies and for
 * replies filled in by hand. Replies are flattened through wireBytes, so the status line, header
 * order, blank line and body are checked together. Stock replies bring their own Content-Length
 * and Content-Type, while a hand-filled reply gets nothing beyond what the caller set. The last
 * test looks at the buffer list itself, which refers to the reply's memory instead of copying it.
 */
#include <string>

#include <gtest/gtest.h>

#include "http/AsioHttpReply.h"
#include "tests/http/HttpTestSupport.h"

namespace {

using httptest::wireBytes;

// Spells out one stock reply in full, so a change in header order or spacing shows up here without
// any computed expectation.
TEST(AsioHttpReply, StockBadRequestBytes) {
  const std::string page = "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>";
  // Guards the literal 89 in the expected header: if the page text is edited, this fails first and
  // points at the cause.
  ASSERT_EQ(89U, page.size());
  EXPECT_EQ("HTTP/1.0 400 Bad Request\r\nContent-Length: 89\r\nContent-Type: text/html\r\n\r\n" + page,
            wireBytes(AsioHttpReply::stock_reply(AsioHttpReply::bad_request)));
}

// No Content-Length is added at this level, even for an empty body. Code that needs the header has
// to put it into the reply itself.
TEST(AsioHttpReply, EmptyOkIsTheStatusLineAndAnEmptyLine) {
  AsioHttpReply reply;
  reply.status = AsioHttpReply::ok;
  EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\n", wireBytes(reply));
}

// Headers go out in the order given, with repeats kept and an empty value still followed by its
// line end. The body is treated as bytes: the zero in the middle does not cut it short.
TEST(AsioHttpReply, HeadersAndContentAreWrittenAsGiven) {
  AsioHttpReply reply;
  reply.status = AsioHttpReply::accepted;
  reply.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"Content-Type", "again"}};
  // The explicit length is needed because building from the bare literal would stop at the zero
  // byte after one character.
  reply.content = std::string("a\0b\r\n", 5);
  // The expected text also holds a zero byte, hence its length of 94: 23 for the status line, 32,
  // 11 and 21 for the headers, 2 for the empty line and 5 for the body.
  EXPECT_EQ(std::string("HTTP/1.0 202 Accepted\r\nContent-Type: application/json\r\nX-Empty: \r\n"
                        "Content-Type: again\r\n\r\na\0b\r\n",
                        94),
            wireBytes(reply));
}

// Checks each listed status in three places: the status line, the page text and the stock reply
// made of both. The page for ok is empty, so its stock reply announces a Content-Length of 0 and
// still names text/html.
TEST(AsioHttpReply, EveryStatusHasItsLineAndPage) {
  const struct {
    AsioHttpReply::status_type status;
    const char* line;
    const char* page;
  } cases[] = {
      {AsioHttpReply::ok, "HTTP/1.0 200 OK\r\n", ""},
      {AsioHttpReply::created, "HTTP/1.0 201 Created\r\n",
       "<html><head><title>Created</title></head><body><h1>201 Created</h1></body></html>"},
      {AsioHttpReply::accepted, "HTTP/1.0 202 Accepted\r\n",
       "<html><head><title>Accepted</title></head><body><h1>202 Accepted</h1></body></html>"},
      {AsioHttpReply::no_content, "HTTP/1.0 204 No Content\r\n",
       "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>"},
      {AsioHttpReply::multiple_choices, "HTTP/1.0 300 Multiple Choices\r\n",
       "<html><head><title>Multiple Choices</title></head><body><h1>300 Multiple Choices</h1></body></html>"},
      {AsioHttpReply::moved_permanently, "HTTP/1.0 301 Moved Permanently\r\n",
       "<html><head><title>Moved Permanently</title></head><body><h1>301 Moved Permanently</h1></body></html>"},
      {AsioHttpReply::moved_temporarily, "HTTP/1.0 302 Moved Temporarily\r\n",
       "<html><head><title>Moved Temporarily</title></head><body><h1>302 Moved Temporarily</h1></body></html>"},
      {AsioHttpReply::not_modified, "HTTP/1.0 304 Not Modified\r\n",
       "<html><head><title>Not Modified</title></head><body><h1>304 Not Modified</h1></body></html>"},
      {AsioHttpReply::bad_request, "HTTP/1.0 400 Bad Request\r\n",
       "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>"},
      {AsioHttpReply::unauthorized, "HTTP/1.0 401 Unauthorized\r\n",
       "<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>"},
      {AsioHttpReply::forbidden, "HTTP/1.0 403 Forbidden\r\n",
       "<html><head><title>Forbidden</title></head><body><h1>403 Forbidden</h1></body></html>"},
      {AsioHttpReply::not_found, "HTTP/1.0 404 Not Found\r\n",
       "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>"},
      {AsioHttpReply::method_not_allowed, "HTTP/1.0 405 Method Not Allowed\r\n",
       "<html><head><title>Method Not Allowed</title></head><body><h1>405 Method Not Allowed</h1></body></html>"},
      {AsioHttpReply::internal_server_error, "HTTP/1.0 500 Internal Server Error\r\n",
       "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>"},
      {AsioHttpReply::not_implemented, "HTTP/1.0 501 Not Implemented\r\n",
       "<html><head><title>Not Implemented</title></head><body><h1>501 Not Implemented</h1></body></html>"},
      {AsioHttpReply::bad_gateway, "HTTP/1.0 502 Bad Gateway\r\n",
       "<html><head><title>Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>"},
      {AsioHttpReply::service_unavailable, "HTTP/1.0 503 Service Unavailable\r\n",
       "<html><head><title>Service Unavailable</title></head><body><h1>503 Service Unavailable</h1></body></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const asio::const_buffer line = status_strings::to_buffer(c.status);
    // A buffer is a pointer and a size without a promised terminator, so the string is built from
    // both. The line includes its own CR LF.
    EXPECT_EQ(c.line, std::string(static_cast<const char*>(line.data()), line.size()));
    EXPECT_EQ(c.page, stock_replies::to_string(c.status));
    const std::string page = c.page;
    // The expected length is computed from the page in the table, so a new row needs no count by
    // hand.
    EXPECT_EQ(std::string(c.line) + "Content-Length: " + std::to_string(page.size()) +
                  "\r\nContent-Type: text/html\r\n\r\n" + page,
              wireBytes(AsioHttpReply::stock_reply(c.status)));
  }
}

TEST(AsioHttpReply, StatusOutsideTheTableIsWrittenAs500) {
  const std::string page =
      "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>";
  // The values lie below, between and far above the known codes, so neither a range check nor a
  // lookup by hundreds alone would pass.
  for (const int code : {0, 199, 299, 600, 100000}) {
    SCOPED_TRACE(code);
    const auto status = static_cast<AsioHttpReply::status_type>(code);
    EXPECT_EQ(page, stock_replies::to_string(status));
    AsioHttpReply reply;
    reply.status = status;
    reply.content = "x";
    // Just the status line falls back to 500; the caller's body "x" is kept and no error page
    // replaces it.
    EXPECT_EQ("HTTP/1.0 500 Internal Server Error\r\n\r\nx", wireBytes(reply));
    EXPECT_EQ("HTTP/1.0 500 Internal Server Error\r\nContent-Length: 109\r\nContent-Type: text/html\r\n\r\n" + page,
              wireBytes(AsioHttpReply::stock_reply(status)));
  }
}

// The buffers borrow the reply's strings, so the reply must stay alive and unchanged until the
// write has finished. Short strings may be stored inside the string object, so even moving the
// reply could leave the buffers dangling.
TEST(AsioHttpReply, BuffersPointIntoTheReply) {
  AsioHttpReply reply;
  reply.headers = {{"A", "b"}};
  reply.content = "body";
  const std::vector<asio::const_buffer> buffers = reply.to_buffers();
  // One header gives seven entries. Its name comes right after the status line, at index 1, and
  // the content comes last.
  ASSERT_EQ(7U, buffers.size());
  EXPECT_EQ(static_cast<const void*>(reply.headers[0].name.data()), buffers[1].data());
  EXPECT_EQ(static_cast<const void*>(reply.content.data()), buffers.back().data());
}

}  // namespace
