/*
 * Checks CUrlHttpClient's string helpers and URL encoding on plain values, and its transfers by
 * real HTTP exchanges with a server inside the test process. In the transfer tests, settings are
 * put on the client first and a doGet, doPost or doUpload call then runs the exchange. The server
 * records what arrived and, where a handler is set, returns a scripted response, so a test can
 * compare both ends. Several tests run two or more transfers on one client, because the line
 * between settings that last and settings used up by one transfer is part of what they pin down.
 */
#include "net/CUrlHttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/net/NetTestUtil.h"
#include "tools/peerkit/LocalHttpServer.h"

using peerkit::CannedResponse;
using peerkit::HttpRequestRecord;
using peerkit::LocalHttpServer;

namespace {

// Runs of separators count as one and those at either end are dropped, so no empty piece ever
// appears in these results. That holds until the limit is reached: the last permitted piece is the
// untouched rest of the text.
TEST(CUrlHttpClientInternal, SplitString) {
  struct Case {
    std::string text;
    // A set of single characters, not one long separator: " \t" splits "a b\tc" at the blank and
    // at the tab. An empty set leaves the text whole.
    std::string separators;
    // The highest number of pieces, or -1 for no cap. With 2, "a:b:" gives "a" and "b:", the
    // second colon surviving as part of the rest. Two pieces are not guaranteed: "X-Empty:" gives
    // just one, so code that splits a header line must check the size before reading a value.
    int limit;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a:b:c", ":", -1, {"a", "b", "c"}},
      {"::a::b::", ":", -1, {"a", "b"}},
      {"", ":", -1, {}},
      {":::", ":", -1, {}},
      {"a b\tc", " \t", -1, {"a", "b", "c"}},
      {"Location: http://h:80/x\r", ":", 2, {"Location", " http://h:80/x\r"}},
      {"a:b:", ":", 2, {"a", "b:"}},
      {"::a:b", ":", 2, {"a", "b"}},
      {"a:b:c", ":", 1, {"a:b:c"}},
      {"HTTP/1.1 200 OK\r", ":", 2, {"HTTP/1.1 200 OK\r"}},
      {"X-Empty:", ":", 2, {"X-Empty"}},
      {"X-Empty:\r", ":", 2, {"X-Empty", "\r"}},
      {"line1\nline2\n\n", "\n", -1, {"line1", "line2"}},
      {"whole", "", -1, {"whole"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces;
    CUrlHttpClientInternal::SplitString(c.text, c.separators, &pieces, c.limit);
    EXPECT_EQ(pieces, c.pieces) << '"' << c.text << "\" at \"" << c.separators << "\" limit " << c.limit;
  }

  // Pieces are appended and the vector is not cleared first, so a caller reusing one has to empty
  // it itself.
  std::vector<std::string> appended = {"kept"};
  CUrlHttpClientInternal::SplitString("x,y", ",", &appended, -1);
  EXPECT_EQ(appended, (std::vector<std::string>{"kept", "x", "y"}));
}

TEST(CUrlHttpClientInternal, TrimAndLower) {
  // Blank, tab, CR and LF are cut from both ends, while inner blanks stay. The "\vx\v" row keeps
  // its vertical tabs, so replacing the set with isspace would break this test.
  const std::pair<std::string, std::string> trims[] = {
      {"  value \r\n", "value"}, {"\t a b \t", "a b"}, {" \r\n\t", ""}, {"", ""}, {"x", "x"}, {"\vx\v", "\vx\v"},
  };
  for (const auto& [text, trimmed] : trims) EXPECT_EQ(CUrlHttpClientInternal::TrimString(text), trimmed) << text;

  EXPECT_EQ(CUrlHttpClientInternal::StrToLower("Content-TYPE"), "content-type");
  EXPECT_EQ(CUrlHttpClientInternal::StrToLower("ÄB1-z"), "Äb1-z");  // ASCII letters only
}

TEST(CUrlHttpClient, UrlEncode) {
  // Letters, digits and "-._~" pass through; other bytes become a percent sign and two uppercase
  // hex digits. A blank turns into %20 rather than "+", and a real "+" into %2B, so a form decoder
  // cannot confuse them. Encoding goes byte by byte, which is why one Chinese character yields
  // three groups. The NUL row needs its explicit length of 2, since a plain literal would end at
  // the first byte.
  const std::pair<std::string, std::string> cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"-._~", "-._~"},
      {"b c", "b%20c"},
      {"a&b=c/d?e+f", "a%26b%3Dc%2Fd%3Fe%2Bf"},
      {"中", "%E4%B8%AD"},
      {std::string("\0x", 2), "%00x"},
      {"", ""},
  };
  CUrlHttpClient client;
  for (const auto& [text, encoded] : cases) EXPECT_EQ(client.urlEncode(text), encoded) << text;
}

// GoogleTest builds a new fixture object for each test, so neither recorded requests nor client
// settings cross from one test to another. Members are destroyed in reverse order, which means the
// client goes away while its server still exists.
class CUrlHttpClientTest : public ::testing::Test {
 protected:
  // ASSERT macros cannot be used in a function that returns a value, so a wrong count is reported
  // with EXPECT and the function goes on. The empty check then avoids calling front() on an empty
  // vector and hands back a blank record.
  HttpRequestRecord onlyRequest() {
    const std::vector<HttpRequestRecord> requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? HttpRequestRecord{} : requests.front();
  }

  LocalHttpServer server_;
  CUrlHttpClient client_;
};

TEST_F(CUrlHttpClientTest, PostSendsBodyAndHeadersInOrder) {
  server_.setHandler([](const HttpRequestRecord&) {
    CannedResponse response;
    response.body = R"({"code":0})";
    return response;
  });
  client_.setUrl(server_.baseUrl() + "/svc/create?x=1");
  client_.addQueryHeader("platform", "linux");
  client_.addQueryHeader("Content-Type", "application/json");
  client_.addQueryHeader("auth-key", "k1");

  ASSERT_TRUE(client_.doPost(R"({"a":1})", 5000)) << client_.errorString();
  EXPECT_EQ(client_.responseCode(), 200);
  EXPECT_EQ(client_.responseBody(), R"({"code":0})");
  EXPECT_EQ(client_.errorString(), "");

  const HttpRequestRecord request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/svc/create?x=1");
  EXPECT_EQ(request.version, "HTTP/1.1");
  // The queued headers keep their order and spelling; no Expect, no User-Agent.
  EXPECT_EQ(nettest::headerNames(request), (std::vector<std::string>{"Host", "Accept", "Accept-Encoding", "platform",
                                                                     "Content-Type", "auth-key", "Content-Length"}));
  // A lookup by name could not show spelling or position. Searching the raw text proves that the
  // three queued headers stand next to each other, in the order they were added and with their
  // letter case intact.
  EXPECT_NE(request.raw.find("\r\nplatform: linux\r\nContent-Type: application/json\r\nauth-key: k1\r\n"),
            std::string::npos)
      << request.raw;
  EXPECT_EQ(request.header("Content-Length"), "7");
  EXPECT_EQ(request.body, R"({"a":1})");
}

TEST_F(CUrlHttpClientTest, PostWithEmptyBodySendsEncodedTextParams) {
  client_.setUrl(server_.baseUrl());
  // These parameters are used because the body passed to doPost below is empty; a non-empty body
  // would take their place.
  client_.addQueryParam("a", "1");
  client_.addQueryParamFile("file", "/etc/hostname", "h.txt", "text/plain");  // not part of a plain post
  client_.addQueryParam("b c", "2");

  ASSERT_TRUE(client_.doPost("", 5000)) << client_.errorString();
  const HttpRequestRecord request = onlyRequest();
  // Names are encoded as well as values, and a "&" follows every pair including the last: "a=1&"
  // and "b%20c=2&" are simply joined.
  EXPECT_EQ(request.body, "a=1&b%20c=2&");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(CUrlHttpClientTest, BodyWinsOverParamsWhichAreClearedAnyway) {
  client_.setUrl(server_.baseUrl());
  client_.addQueryParam("a", "1");
  ASSERT_TRUE(client_.doPost("raw body", 5000));
  // An empty body falls back on queued parameters, so this post would send "a=1&" if the first one
  // had left its unused parameter behind.
  ASSERT_TRUE(client_.doPost("", 5000));

  const std::vector<HttpRequestRecord> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "raw body");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
}

TEST_F(CUrlHttpClientTest, NextTransferCarriesOnlyItsOwnSettings) {
  client_.setUrl(server_.baseUrl());
  client_.addQueryHeader("X-First", "1");
  client_.setMethod("PATCH");
  // The URL is set once for both posts: it stays on the client, while the method and the queued
  // headers are spent by this transfer.
  ASSERT_TRUE(client_.doPost("one", 5000));
  client_.addQueryHeader("X-Second", "2");
  ASSERT_TRUE(client_.doPost("two", 5000));

  const std::vector<HttpRequestRecord> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_TRUE(requests[0].hasHeader("X-First"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_FALSE(requests[1].hasHeader("X-First"));
  EXPECT_EQ(requests[1].header("X-Second"), "2");
  // Content-Type comes last because libcurl adds its own form type when no such header is queued.
  // In the test with a queued one, it stays at its place in the queue instead.
  EXPECT_EQ(
      nettest::headerNames(requests[1]),
      (std::vector<std::string>{"Host", "Accept", "Accept-Encoding", "X-Second", "Content-Length", "Content-Type"}));
}

TEST_F(CUrlHttpClientTest, EmptyExpectHeaderSuppressesContinueHandshake) {
  // libcurl announces a PUT body over HTTP/1.1 with "Expect: 100-continue"
  // unless the request names its own Expect header.
  client_.setUrl(server_.baseUrl());
  client_.setMethod("PUT");
  const std::string data = nettest::patternBytes(70000);
  // An empty path selects the in-memory data as the source. This form normally posts, and the
  // method set above turns it into a PUT.
  ASSERT_TRUE(client_.doUpload("", data, 5000)) << client_.errorString();

  const HttpRequestRecord request = onlyRequest();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.version, "HTTP/1.1");
  // On failure just the header block is printed, since the body is 70000 bytes of pattern data.
  EXPECT_FALSE(request.hasHeader("Expect")) << request.raw.substr(0, request.raw.find("\r\n\r\n"));
  EXPECT_EQ(request.body, data);
}

TEST_F(CUrlHttpClientTest, PostSendsWholeBinaryBodyWithItsOwnLength) {
  // A body with NUL bytes goes out whole, and the length of an earlier,
  // larger memory upload on the same handle does not leak into the post.
  client_.setUrl(server_.baseUrl());
  // This leaves a body length of 1000 behind on the reused curl handle. Were it not replaced, the
  // post below would announce 1000 bytes while holding 5.
  ASSERT_TRUE(client_.doUpload("", std::string(1000, 'm'), 5000));
  // The length argument matters: without it the string would stop at the first NUL and hold "a"
  // alone, and the test would no longer cover binary data.
  const std::string binary("a\0b\0c", 5);
  ASSERT_TRUE(client_.doPost(binary, 5000)) << client_.errorString();

  const std::vector<HttpRequestRecord> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Content-Length"), "5");
  ASSERT_EQ(requests[1].body.size(), binary.size());
  EXPECT_EQ(requests[1].body, binary);
}

TEST_F(CUrlHttpClientTest, CustomMethodAfterPostSendsNoStaleBody) {
  client_.setUrl(server_.baseUrl());
  ASSERT_TRUE(client_.doPost("payload", 5000));
  client_.setMethod("DELETE");
  // The empty URL reuses the stored one. Options stay on a curl handle between transfers, so doGet
  // has to undo the post state; changing the verb alone would send "payload" again with the
  // DELETE.
  ASSERT_TRUE(client_.doGet("", 5000)) << client_.errorString();

  const std::vector<HttpRequestRecord> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_FALSE(requests[1].hasHeader("Content-Length"));
  EXPECT_EQ(requests[1].body, "");
}

// Method names are case-sensitive in HTTP, so "put" must not be folded into PUT. It replaces the
// verb on the request line, while body and default content type remain those of an ordinary post.
TEST_F(CUrlHttpClientTest, LowercasePutIsSentAsCustomMethod) {
  client_.setUrl(server_.baseUrl());
  client_.setMethod("put");
  ASSERT_TRUE(client_.doPost("body", 5000)) << client_.errorString();

  const HttpRequestRecord request = onlyRequest();
  EXPECT_EQ(request.method, "put");
  EXPECT_EQ(request.body, "body");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(CUrlHttpClientTest, RedirectIsFollowedWithCookiesAndBothHeaderBlocks) {
  server_.setHandler([](const HttpRequestRecord& request) {
    CannedResponse response;
    if (request.target == "/start") {
      response.status = 301;
      // The relative Location is resolved against the first request's URL. Path=/ makes the cookie
      // valid for /final too, and the client sends back the name and value without the attributes.
      response.headers = {{"Location", "/final"}, {"Set-Cookie", "session=abc123; Path=/"}};
    } else {
      response.headers = {{"X-Final", "yes"}};
      response.body = "arrived";
    }
    return response;
  });

  ASSERT_TRUE(client_.doGet(server_.baseUrl() + "/start", 5000)) << client_.errorString();
  EXPECT_EQ(client_.responseCode(), 200);
  EXPECT_EQ(client_.responseBody(), "arrived");

  const std::vector<HttpRequestRecord> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/final");
  EXPECT_EQ(requests[1].header("Cookie"), "session=abc123");
  // No referer was set by the test: the client fills in the address it was redirected from.
  EXPECT_EQ(requests[1].header("Referer"), server_.baseUrl() + "/start");

  std::vector<std::string> names;
  // The index runs over the headers of both responses in order of arrival, four from the 301 and
  // three from the 200. Status lines are not counted, and repeated names such as Content-Length
  // keep an entry for each response.
  for (int i = 0; i < client_.responseHeaderCount(); ++i) {
    std::string name;
    client_.responseHeaderByIndex(i, &name);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Location", "Set-Cookie", "Content-Length", "Connection", "X-Final",
                                             "Content-Length", "Connection"}));
  std::string name;
  EXPECT_EQ(client_.responseHeaderByIndex(0, &name), "/final");
  // The name argument is optional; null asks for the value alone.
  EXPECT_EQ(client_.responseHeaderByIndex(1, nullptr), "session=abc123; Path=/");
  const std::string& text = client_.responseHeaderText();
  // Unlike the indexed list, the text keeps status lines and the blank line between blocks. A
  // match at 0 means that it begins with the redirect's response.
  EXPECT_EQ(text.find("HTTP/1.1 301 Moved Permanently\r\n"), 0u) << text;
  EXPECT_NE(text.find("\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << text;
}

TEST_F(CUrlHttpClientTest, ResponseHeadersByNameIgnoreCaseAndTrimValues) {
  server_.setHandler([](const HttpRequestRecord&) {
    CannedResponse response;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"X-Spaced", "   padded value \t"},
                        {"X-Colons", "a:b:c"},
                        {"X-Empty", ""},
                        {"x-twice", "first"},
                        {"X-Twice", "second"}};
    return response;
  });
  ASSERT_TRUE(client_.doGet(server_.baseUrl(), 5000));

  // For a name sent twice, in whatever letter case, the first value wins: "X-TWICE" finds "first".
  // A header that is absent and one with an empty value both give "", so this lookup cannot tell
  // them apart. Colons inside a value are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "text/plain; charset=utf-8"},
      {"CONTENT-TYPE", "text/plain; charset=utf-8"},
      {"x-spaced", "padded value"},
      {"X-Colons", "a:b:c"},
      {"X-Empty", ""},
      {"X-TWICE", "first"},
      {"X-Absent", ""},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(client_.responseHeaderByName(name), value) << name;
  EXPECT_EQ(client_.responseHeaderCount(), 8);  // the six above, Content-Length and Connection
}

TEST_F(CUrlHttpClientTest, GzipBodyIsDecoded) {
  // gzip of {"message":"decoded from gzip"}
  static const unsigned char kGzip[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab, 0x56, 0xca,
                                        0x4d, 0x2d, 0x2e, 0x4e, 0x4c, 0x4f, 0x55, 0xb2, 0x52, 0x4a, 0x49, 0x4d, 0xce,
                                        0x4f, 0x49, 0x4d, 0x51, 0x48, 0x2b, 0xca, 0xcf, 0x55, 0x48, 0xaf, 0xca, 0x2c,
                                        0x50, 0xaa, 0x05, 0x00, 0x11, 0xe0, 0x2e, 0x34, 0x1f, 0x00, 0x00, 0x00};
  // The handler needs no capture because kGzip is static.
  server_.setHandler([](const HttpRequestRecord&) {
    CannedResponse response;
    response.headers = {{"Content-Encoding", "gzip"}};
    // The size is passed explicitly because the data contains zero bytes, at which a C-string
    // assignment would stop.
    response.body.assign(reinterpret_cast<const char*>(kGzip), sizeof kGzip);
    return response;
  });
  ASSERT_TRUE(client_.doGet(server_.baseUrl(), 5000)) << client_.errorString();
  EXPECT_EQ(client_.responseBody(), R"({"message":"decoded from gzip"})");
  // Decoding depends on the client having offered gzip in its request, so the offer is checked as
  // well.
  EXPECT_NE(onlyRequest().header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(CUrlHttpClientTest, HttpErrorStatusIsACompletedTransfer) {
  server_.setHandler([](const HttpRequestRecord&) {
    CannedResponse response;
    response.status = 500;
    response.body = "oops";
    return response;
  });
  client_.setUrl(server_.baseUrl());
  // True means that the exchange finished, not that the server was content. Callers have to look
  // at responseCode() to notice a 500.
  EXPECT_TRUE(client_.doPost("x", 5000));
  EXPECT_EQ(client_.responseCode(), 500);
  EXPECT_EQ(client_.responseBody(), "oops");
  EXPECT_EQ(client_.errorString(), "");
  EXPECT_EQ(client_.getCurlResult(), CURLE_OK);
}

TEST_F(CUrlHttpClientTest, FailedTransferReportsWhyAndStillClearsItsSettings) {
  // No server listens on this port, so the connection is refused at once and no time-out is
  // involved.
  client_.setUrl("http://127.0.0.1:" + std::to_string(nettest::unusedPort()) + "/");
  client_.addQueryHeader("X-Stale", "1");
  client_.setMethod("PATCH");
  EXPECT_FALSE(client_.doPost("x", 5000));
  EXPECT_EQ(client_.getCurlResult(), CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(client_.errorString().empty());
  EXPECT_EQ(client_.getCurlResultString(), curl_easy_strerror(CURLE_COULDNT_CONNECT));
  // The code is 0 because no response ever arrived.
  EXPECT_EQ(client_.responseCode(), 0);

  client_.setUrl(server_.baseUrl());
  // The same client must recover: the old error text is cleared, and neither PATCH nor X-Stale
  // from the failed attempt may show up in this request.
  ASSERT_TRUE(client_.doPost("y", 5000));
  EXPECT_EQ(client_.errorString(), "");
  const HttpRequestRecord request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_FALSE(request.hasHeader("X-Stale"));
}

TEST_F(CUrlHttpClientTest, TotalTimeoutEndsAHangingExchange) {
  server_.setHandler([](const HttpRequestRecord&) {
    CannedResponse response;
    response.hang = true;
    return response;
  });
  client_.setUrl(server_.baseUrl());
  // This limit covers the whole exchange and takes effect here although doPost is given 5000. It
  // is needed because the server accepts the request and then never answers.
  client_.setTotalTimeout(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_.doPost("x", 5000));
  const long long elapsed = nettest::millisecondsSince(start);
  EXPECT_EQ(client_.getCurlResult(), CURLE_OPERATION_TIMEDOUT);
  // The lower bound leaves 50 ms of slack under the 300 ms limit for timer rounding. The upper
  // bound shows that the short limit ended the exchange, not the 5000 passed to doPost.
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 5000);
  EXPECT_FALSE(client_.errorString().empty());
}

TEST_F(CUrlHttpClientTest, UserAgentAndRefererPersist) {
  client_.setUrl(server_.baseUrl());
  ASSERT_TRUE(client_.doGet("", 5000));
  client_.setUserAgent("KelvraTest/1.0");
  client_.setReferer("http://127.0.0.1/from");
  ASSERT_TRUE(client_.doGet("", 5000));
  ASSERT_TRUE(client_.doPost("x", 5000));

  const std::vector<HttpRequestRecord> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Without a configured agent the header is left out altogether; there is no default value.
  EXPECT_FALSE(requests[0].hasHeader("User-Agent"));
  // Both values were set once, before the second request, yet must appear in the second and the
  // third. They outlast a transfer, unlike queued headers, and apply to GET and POST alike.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(requests[i].header("User-Agent"), "KelvraTest/1.0") << i;
    EXPECT_EQ(requests[i].header("Referer"), "http://127.0.0.1/from") << i;
  }
}

TEST_F(CUrlHttpClientTest, ProgressCallbackSeesDownloadAndCanAbort) {
  server_.setHandler([](const HttpRequestRecord&) {
    CannedResponse response;
    response.body = std::string(100000, 'd');
    return response;
  });
  struct Seen {
    double downloadTotal = 0;
    double downloadNow = 0;
    int stopAt = -1;  // abort when downloadNow reaches this
  } seen;
  // A lambda without captures converts to a plain function pointer, so its state travels through
  // the data pointer. The client keeps that pointer for later transfers, which means that seen
  // must live as long as they run.
  client_.setProgressCallback(
      [](void* data, double downloadTotal, double downloadNow, double, double) {
        auto* s = static_cast<Seen*>(data);
        s->downloadTotal = downloadTotal;
        s->downloadNow = downloadNow;
        // Non-zero aborts the transfer. The default stopAt of -1 switches the check off, and the
        // first condition is what keeps 0 usable as a real threshold.
        return s->stopAt >= 0 && downloadNow >= s->stopAt ? 1 : 0;
      },
      &seen);

  ASSERT_TRUE(client_.doGet(server_.baseUrl(), 5000)) << client_.errorString();
  EXPECT_EQ(seen.downloadTotal, 100000);
  EXPECT_EQ(seen.downloadNow, 100000);

  // The callback is still installed from the first download. With a threshold of 0 its first call
  // already matches, even when no byte has arrived.
  seen.stopAt = 0;
  EXPECT_FALSE(client_.doGet(server_.baseUrl(), 5000));
  EXPECT_EQ(client_.getCurlResult(), CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace
