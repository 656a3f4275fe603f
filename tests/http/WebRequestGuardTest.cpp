/*
 * Checks isForeignWebRequest against a table of header sets, each with the verdict expected for an
 * endpoint on port 4321. Method and URI stay the same in every row, so the headers alone decide.
 * The rows come in groups for Host, Origin, WebSocket signs and Sec-Fetch values, and pair
 * accepted forms with close look-alikes that must be refused.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/WebRequestGuard.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(IsForeignWebRequest, Table) {
  const struct {
    const char* name;
    // A list of pairs and not a map, because a header may occur twice: a good Host followed by a
    // foreign one must still be refused.
    Headers headers;
    // For Sec-Fetch values it takes both headers: cross-site with no-cors is foreign, while
    // no-cors without a site, or cross-site with cors and no Origin, is not.
    bool foreign;
  } cases[] = {
      {"no headers (native client)", {}, false},
      {"curl", {{"Host", "127.0.0.1:4321"}, {"User-Agent", "curl/7.88.1"}, {"Accept", "*/*"}}, false},
      {"host without port", {{"Host", "127.0.0.1"}}, false},
      {"localhost in any case", {{"host", "LocalHost:80"}}, false},
      {"IPv6 loopback", {{"Host", "[::1]:4321"}}, false},
      {"empty port", {{"Host", "localhost:"}}, false},
      {"rebound host", {{"Host", "evil.example:1234"}}, true},
      {"rebound host without port", {{"Host", "evil.example"}}, true},
      {"look-alike host", {{"Host", "127.0.0.1.evil.example"}}, true},
      {"host with a user part", {{"Host", "localhost@evil.example"}}, true},
      {"host with a non-numeric port", {{"Host", "localhost:80x"}}, true},
      {"other loopback address", {{"Host", "127.0.0.2"}}, true},
      {"empty host", {{"Host", ""}}, true},
      {"second host header foreign", {{"Host", "localhost"}, {"Host", "evil.example"}}, true},
      {"the endpoint's own origin", {{"Host", "127.0.0.1:4321"}, {"Origin", "http://127.0.0.1:4321"}}, false},
      {"own origin by name, trailing slash", {{"Origin", "http://LOCALHOST:4321/"}}, false},
      {"page on another local port", {{"Host", "127.0.0.1:4321"}, {"Origin", "http://localhost:3000"}}, true},
      {"page on another local port by address", {{"Origin", "http://127.0.0.1:18471"}}, true},
      {"own port over https", {{"Origin", "https://127.0.0.1:4321"}}, true},
      {"own host without port (port 80)", {{"Origin", "http://localhost"}}, true},
      {"IPv6 loopback origin", {{"Origin", "http://[::1]:4321"}}, true},
      {"cross-site fetch",
       {{"Host", "127.0.0.1:4321"},
        {"Origin", "https://evil.example"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Dest", "empty"}},
       true},
      {"origin scheme in capitals", {{"Origin", "HTTPS://evil.example"}}, true},
      {"origin null", {{"Host", "127.0.0.1:4321"}, {"Origin", "null"}}, true},
      {"origin with a path", {{"Origin", "http://localhost:4321/evil"}}, true},
      {"non-web origin scheme", {{"Origin", "app://desktop"}}, true},
      {"empty origin", {{"Origin", ""}}, true},
      {"page's WebSocket handshake",
       {{"Host", "127.0.0.1:4321"},
        {"Origin", "http://localhost:18471"},
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"}},
       true},
      {"handshake without origin", {{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}}, true},
      {"upgrade header alone", {{"upgrade", "h2c"}}, true},
      {"a Sec-WebSocket header alone", {{"sec-websocket-key", "x"}}, true},
      {"fetch mode websocket", {{"Sec-Fetch-Mode", "WebSocket"}}, true},
      {"img GET",
       {{"Host", "127.0.0.1:4321"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "no-cors"},
        {"Sec-Fetch-Dest", "image"}},
       true},
      {"navigation from a same-site page",
       {{"Host", "localhost:4321"}, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}},
       true},
      {"fetch mode values in capitals", {{"sec-fetch-site", " Cross-Site"}, {"SEC-FETCH-MODE", "No-Cors "}}, true},
      {"same-origin navigation", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}}, false},
      {"user-typed address",
       {{"Host", "127.0.0.1:4321"}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}},
       false},
      {"cross-site cors without origin (a desktop client's browser-engine stack)",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}},
       false},
      {"mode without site", {{"Sec-Fetch-Mode", "no-cors"}}, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share one assertion.
    SCOPED_TRACE(c.name);
    AsioHttpRequest request;
    request.method = "GET";
    request.uri = "/backup/quit";
    // Names and values go in unchanged, so odd capitals and stray spaces are left for the guard to
    // handle.
    for (const auto& [name, value] : c.headers) request.headers.push_back({name, value});
    EXPECT_EQ(c.foreign, isForeignWebRequest(request, 4321));
  }
}

}  // namespace
