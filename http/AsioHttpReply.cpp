/*
 * Supplies the fixed status lines and error pages and turns a reply into the bytes sent on the
 * wire. One switch maps a status to its status line, a second to its HTML page, and both fall back
 * to the 500 text when no case matches. stock_reply() fills a reply from the second switch;
 * to_buffers() describes any reply through the first. The buffer list copies no text, it refers to
 * the reply's strings and the constants.
 */
#include "http/AsioHttpReply.h"

namespace {

template <std::size_t N>
asio::const_buffer textBuffer(const char (&text)[N]) {
  // N counts the terminating zero byte, which must not reach the wire: "HTTP/1.0 200 OK" with its
  // CR LF is an array of 18 and gives a buffer of 17 bytes.
  return asio::buffer(text, N - 1);
}

}  // namespace

namespace status_strings {

asio::const_buffer to_buffer(AsioHttpReply::status_type status) {
  // The labels need the class prefix: inside this namespace a bare ok or created names the text
  // array.
  switch (status) {
    case AsioHttpReply::ok:
      return textBuffer(ok);
    case AsioHttpReply::created:
      return textBuffer(created);
    case AsioHttpReply::accepted:
      return textBuffer(accepted);
    case AsioHttpReply::no_content:
      return textBuffer(no_content);
    case AsioHttpReply::multiple_choices:
      return textBuffer(multiple_choices);
    case AsioHttpReply::moved_permanently:
      return textBuffer(moved_permanently);
    case AsioHttpReply::moved_temporarily:
      return textBuffer(moved_temporarily);
    case AsioHttpReply::not_modified:
      return textBuffer(not_modified);
    case AsioHttpReply::bad_request:
      return textBuffer(bad_request);
    case AsioHttpReply::unauthorized:
      return textBuffer(unauthorized);
    case AsioHttpReply::forbidden:
      return textBuffer(forbidden);
    case AsioHttpReply::not_found:
      return textBuffer(not_found);
    case AsioHttpReply::method_not_allowed:
      return textBuffer(method_not_allowed);
    case AsioHttpReply::internal_server_error:
      return textBuffer(internal_server_error);
    case AsioHttpReply::not_implemented:
      return textBuffer(not_implemented);
    case AsioHttpReply::bad_gateway:
      return textBuffer(bad_gateway);
    case AsioHttpReply::service_unavailable:
      return textBuffer(service_unavailable);
  }
  return textBuffer(internal_server_error);
}

}  // namespace status_strings

namespace stock_replies {

std::string to_string(AsioHttpReply::status_type status) {
  switch (status) {
    case AsioHttpReply::ok:
      // No page text exists for ok, so a stock reply with this status carries "Content-Length: 0".
      return std::string();
    case AsioHttpReply::created:
      return created;
    case AsioHttpReply::accepted:
      return accepted;
    case AsioHttpReply::no_content:
      return no_content;
    case AsioHttpReply::multiple_choices:
      return multiple_choices;
    case AsioHttpReply::moved_permanently:
      return moved_permanently;
    case AsioHttpReply::moved_temporarily:
      return moved_temporarily;
    case AsioHttpReply::not_modified:
      return not_modified;
    case AsioHttpReply::bad_request:
      return bad_request;
    case AsioHttpReply::unauthorized:
      return unauthorized;
    case AsioHttpReply::forbidden:
      return forbidden;
    case AsioHttpReply::not_found:
      return not_found;
    case AsioHttpReply::method_not_allowed:
      return method_not_allowed;
    case AsioHttpReply::internal_server_error:
      return internal_server_error;
    case AsioHttpReply::not_implemented:
      return not_implemented;
    case AsioHttpReply::bad_gateway:
      return bad_gateway;
    case AsioHttpReply::service_unavailable:
      return service_unavailable;
  }
  return internal_server_error;
}

}  // namespace stock_replies

std::vector<asio::const_buffer> AsioHttpReply::to_buffers() const {
  std::vector<asio::const_buffer> buffers;
  // Four buffers per header plus status line, empty line and content: two headers need 2 * 4 + 3 =
  // 11.
  buffers.reserve(headers.size() * 4 + 3);
  buffers.push_back(status_strings::to_buffer(status));
  for (const AsioHttpHeader& header : headers) {
    buffers.push_back(asio::buffer(header.name));
    buffers.push_back(textBuffer(misc_strings::name_value_separator));
    buffers.push_back(asio::buffer(header.value));
    buffers.push_back(textBuffer(misc_strings::crlf));
  }
  // Follows the last header's own CR LF, or the status line's when there are no headers, and so
  // forms the empty line that ends the head.
  buffers.push_back(textBuffer(misc_strings::crlf));
  buffers.push_back(asio::buffer(content));
  return buffers;
}

AsioHttpReply AsioHttpReply::stock_reply(status_type status) {
  AsioHttpReply reply;
  reply.status = status;
  // The content must be set before its size is taken below. As the length header is already here,
  // passing this reply to finishReply() would add a second one.
  reply.content = stock_replies::to_string(status);
  reply.headers.resize(2);
  reply.headers[0].name = "Content-Length";
  reply.headers[0].value = std::to_string(reply.content.size());
  reply.headers[1].name = "Content-Type";
  reply.headers[1].value = "text/html";
  return reply;
}
