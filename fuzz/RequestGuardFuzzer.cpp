// Feeds any header block to the web-page guard of the control endpoint and
// checks its rules against their plain statement: a protocol upgrade and any
// Origin but the endpoint's own are always refused, a request without
// headers never is, and a further header never turns a refusal into a pass.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/AsioHttpRequest.h"
#include "http/WebRequestGuard.h"

namespace {

constexpr unsigned short kOwnPort = 4321;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The endpoint's own origin, written out.
bool ownOrigin(const std::string& value) {
  std::string origin = lower(trimmed(value));
  if (!origin.empty() && origin.back() == '/') origin.pop_back();
  const std::string port = std::to_string(kOwnPort);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One header per line, "name:value"; a line without a colon is a name.
  const std::string text(reinterpret_cast<const char*>(data), size);
  AsioHttpRequest request;
  request.method = "GET";
  request.uri = "/backup/quit";
  check(!isForeignWebRequest(request, kOwnPort));

  bool mustRefuse = false;
  bool refused = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':');
    AsioHttpHeader header{line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 1)};
    const std::string name = lower(header.name);
    if (name == "upgrade" || name.rfind("sec-websocket-", 0) == 0) mustRefuse = true;
    if (name == "origin" && !ownOrigin(header.value)) mustRefuse = true;
    if (name == "sec-fetch-mode" && lower(trimmed(header.value)) == "websocket") mustRefuse = true;
    request.headers.push_back(header);

    const bool now = isForeignWebRequest(request, kOwnPort);
    check(!(refused && !now));  // monotone in the headers
    refused = now;
    if (mustRefuse) check(refused);
  }
  return 0;
}
