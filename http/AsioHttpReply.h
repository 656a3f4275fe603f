// AsioHttpReply: the reply the embedded HTTP server writes back on a
// connection, its wire form and the fixed status lines and error pages.
//
// The status line always names HTTP/1.0. to_buffers() adds no header: a
// reply carries exactly the headers its builder put in (the request handler
// adds "Content-Length" to every reply it builds).
//
// A reply belongs to one connection on the event-loop thread. The fixed
// strings below are constants, readable from any thread.
#pragma once

#include <string>
#include <vector>

#include <asio/buffer.hpp>

#include "http/AsioHttpRequest.h"

class AsioHttpReply {
 public:
  // Any int is a valid value; one outside the table is written as 500.
  enum status_type : int {
    ok = 200,
    created = 201,
    accepted = 202,
    no_content = 204,
    multiple_choices = 300,
    moved_permanently = 301,
    moved_temporarily = 302,
    not_modified = 304,
    bad_request = 400,
    unauthorized = 401,
    forbidden = 403,
    not_found = 404,
    method_not_allowed = 405,
    internal_server_error = 500,
    not_implemented = 501,
    bad_gateway = 502,
    service_unavailable = 503,
  };

  status_type status = ok;
  std::vector<AsioHttpHeader> headers;
  std::string content;

  // The wire form: status line, each header as name ": " value CR LF, an
  // empty line, the content. The buffers point into this reply and into the
  // fixed strings, so the reply must stay alive and unchanged until the
  // write has finished.
  std::vector<asio::const_buffer> to_buffers() const;

  // The error page of a status with exactly the headers "Content-Length"
  // and "Content-Type: text/html".
  static AsioHttpReply stock_reply(status_type status);
};

namespace status_strings {

inline constexpr char ok[] = "HTTP/1.0 200 OK\r\n";
inline constexpr char created[] = "HTTP/1.0 201 Created\r\n";
inline constexpr char accepted[] = "HTTP/1.0 202 Accepted\r\n";
inline constexpr char no_content[] = "HTTP/1.0 204 No Content\r\n";
inline constexpr char multiple_choices[] = "HTTP/1.0 300 Multiple Choices\r\n";
inline constexpr char moved_permanently[] = "HTTP/1.0 301 Moved Permanently\r\n";
inline constexpr char moved_temporarily[] = "HTTP/1.0 302 Moved Temporarily\r\n";
inline constexpr char not_modified[] = "HTTP/1.0 304 Not Modified\r\n";
inline constexpr char bad_request[] = "HTTP/1.0 400 Bad Request\r\n";
inline constexpr char unauthorized[] = "HTTP/1.0 401 Unauthorized\r\n";
inline constexpr char forbidden[] = "HTTP/1.0 403 Forbidden\r\n";
inline constexpr char not_found[] = "HTTP/1.0 404 Not Found\r\n";
inline constexpr char method_not_allowed[] = "HTTP/1.0 405 Method Not Allowed\r\n";
inline constexpr char internal_server_error[] = "HTTP/1.0 500 Internal Server Error\r\n";
inline constexpr char not_implemented[] = "HTTP/1.0 501 Not Implemented\r\n";
inline constexpr char bad_gateway[] = "HTTP/1.0 502 Bad Gateway\r\n";
inline constexpr char service_unavailable[] = "HTTP/1.0 503 Service Unavailable\r\n";

// The status line of a status, CR LF included; the 500 line for a value
// outside the table.
asio::const_buffer to_buffer(AsioHttpReply::status_type status);

}  // namespace status_strings

namespace stock_replies {

inline constexpr char created[] = "<html><head><title>Created</title></head><body><h1>201 Created</h1></body></html>";
inline constexpr char accepted[] =
    "<html><head><title>Accepted</title></head><body><h1>202 Accepted</h1></body></html>";
// The heading says "204 Content": peers have always seen it so.
inline constexpr char no_content[] =
    "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>";
inline constexpr char multiple_choices[] =
    "<html><head><title>Multiple Choices</title></head><body><h1>300 Multiple Choices</h1></body></html>";
inline constexpr char moved_permanently[] =
    "<html><head><title>Moved Permanently</title></head><body><h1>301 Moved Permanently</h1></body></html>";
inline constexpr char moved_temporarily[] =
    "<html><head><title>Moved Temporarily</title></head><body><h1>302 Moved Temporarily</h1></body></html>";
inline constexpr char not_modified[] =
    "<html><head><title>Not Modified</title></head><body><h1>304 Not Modified</h1></body></html>";
inline constexpr char bad_request[] =
    "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>";
inline constexpr char unauthorized[] =
    "<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>";
inline constexpr char forbidden[] =
    "<html><head><title>Forbidden</title></head><body><h1>403 Forbidden</h1></body></html>";
inline constexpr char not_found[] =
    "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>";
inline constexpr char method_not_allowed[] =
    "<html><head><title>Method Not Allowed</title></head><body><h1>405 Method Not Allowed</h1></body></html>";
inline constexpr char internal_server_error[] =
    "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>";
inline constexpr char not_implemented[] =
    "<html><head><title>Not Implemented</title></head><body><h1>501 Not Implemented</h1></body></html>";
inline constexpr char bad_gateway[] =
    "<html><head><title>Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>";
inline constexpr char service_unavailable[] =
    "<html><head><title>Service Unavailable</title></head><body><h1>503 Service Unavailable</h1></body></html>";

// The page of a status: empty for ok, the 500 page for a value outside the
// table.
std::string to_string(AsioHttpReply::status_type status);

}  // namespace stock_replies

namespace misc_strings {

inline constexpr char name_value_separator[] = ": ";
inline constexpr char crlf[] = "\r\n";

}  // namespace misc_strings
