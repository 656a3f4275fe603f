// AsioHttpHeader and AsioHttpRequest: one request of the embedded HTTP
// server as the parser fills it (AsioHttpRequestParser) and the request
// callback receives it.
//
// Plain values without locking: a request belongs to one connection and is
// only touched on the event-loop thread.
#pragma once

#include <string>
#include <vector>

// One header line. Name and value exactly as received: the name keeps its
// case, the value has no line end.
struct AsioHttpHeader {
  std::string name;
  std::string value;
};

struct AsioHttpRequest {
  std::string method;
  // The request target exactly as received; percent escapes are not decoded.
  std::string uri;
  // Empty after parsing; the request handler fills it with the URL-decoded
  // uri on the copy it hands to the request callback.
  std::string decodedUri;
  // The body; only a POST request has one.
  std::string content;
  int versionMajor = 0;
  int versionMinor = 0;
  // In arrival order; a repeated name gives a separate entry.
  std::vector<AsioHttpHeader> headers;
};
