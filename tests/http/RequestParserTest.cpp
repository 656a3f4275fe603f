/*
 * Drives the request parser with byte strings cut into reads of chosen sizes and checks the
 * result, the byte at which it was decided and the fields filled in. feed plays the part of a
 * connection, keeping one parser and one request across reads until the outcome is no longer
 * incomplete. Most request tables then go through expectSplitInvariant, which repeats the run with
 * other cuts. POST bodies whose end depends on the read boundaries have tests of their own, as do
 * the size limits and the small static helpers.
 */
#include <climits>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/AsioHttpRequestParser.h"

namespace {

using Parser = AsioHttpRequestParser;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What feed saw. For a decided request `consumed` includes the deciding byte itself, so an error
// at the very first byte gives 1.
struct Outcome {
  // Starts as incomplete because feeding no bytes with no read sizes makes no parse call at all,
  // and that has to count as needing more.
  Parser::result_type result = Parser::incomplete;
  // Bytes consumed over all reads up to the deciding byte (all of them when
  // incomplete).
  std::size_t consumed = 0;
  // Result of every parse call, in order.
  std::vector<Parser::result_type> perRead;
  // Filled step by step by all reads, so after an incomplete or invalid outcome it may hold a
  // partial request.
  AsioHttpRequest request;
};

// Feeds `bytes` as consecutive reads of the given sizes (the rest as a last
// read), the way a connection does: it stops at the first decided read.
Outcome feed(const std::string& bytes, const std::vector<std::size_t>& readSizes,
             const AsioHttpRequestLimits& limits = AsioHttpRequestLimits()) {
  Outcome outcome;
  Parser parser(limits);
  std::vector<std::size_t> sizes = readSizes;
  // The sizes may add up to less than the input, and the difference becomes one more read. They
  // must not add up to more, or the pointers below would run past the end of `bytes`.
  std::size_t total = 0;
  for (std::size_t size : sizes) total += size;
  if (total < bytes.size()) sizes.push_back(bytes.size() - total);
  std::size_t offset = 0;
  for (std::size_t size : sizes) {
    const char* begin = bytes.data() + offset;
    const char* end = begin + size;
    const char* reached = nullptr;
    // The same request goes into each call, since the parser continues where the last read
    // stopped.
    std::tie(outcome.result, reached) = parser.parse(outcome.request, begin, end);
    outcome.perRead.push_back(outcome.result);
    if (outcome.result != Parser::incomplete) {
      // `reached` is relative to this read, so the earlier reads are added: 4 bytes in the first
      // read and 3 in the second give 7.
      outcome.consumed = offset + static_cast<std::size_t>(reached - begin);
      return outcome;
    }
    // A parser that wants more must have used up the whole read; bytes left behind would be lost,
    // as the next read starts after them.
    EXPECT_EQ(reached, end);
    offset += size;
  }
  outcome.consumed = offset;
  return outcome;
}

Outcome feedWhole(const std::string& bytes, const AsioHttpRequestLimits& limits = AsioHttpRequestLimits()) {
  return feed(bytes, {bytes.size()}, limits);
}

// Turns headers into pairs, which compare and print in gtest without extra operators. Order and
// repeats are kept, so they take part in the comparison.
Headers headersOf(const AsioHttpRequest& request) {
  Headers headers;
  for (const AsioHttpHeader& header : request.headers) headers.emplace_back(header.name, header.value);
  return headers;
}

void expectSameRequest(const AsioHttpRequest& expected, const AsioHttpRequest& actual) {
  EXPECT_EQ(expected.method, actual.method);
  EXPECT_EQ(expected.uri, actual.uri);
  EXPECT_EQ(expected.decodedUri, actual.decodedUri);
  EXPECT_EQ(expected.content, actual.content);
  EXPECT_EQ(expected.versionMajor, actual.versionMajor);
  EXPECT_EQ(expected.versionMinor, actual.versionMinor);
  EXPECT_EQ(headersOf(expected), headersOf(actual));
}

// Reads at every split point, and one byte per read, must decide exactly as
// one whole read does. Holds for every request whose outcome does not rest
// on where a read ends (all but POST bodies without an exact length).
void expectSplitInvariant(const std::string& bytes) {
  const Outcome whole = feedWhole(bytes);
  // Both ends are included on purpose: split 0 makes an empty first read, which must change
  // nothing, and the last split equals one whole read. For n bytes this makes n + 1 runs, so
  // inputs should stay short.
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    SCOPED_TRACE("split after byte " + std::to_string(split));
    const Outcome parts = feed(bytes, {split});
    EXPECT_EQ(whole.result, parts.result);
    EXPECT_EQ(whole.consumed, parts.consumed);
    expectSameRequest(whole.request, parts.request);
  }
  SCOPED_TRACE("one byte per read");
  const Outcome bytewise = feed(bytes, std::vector<std::size_t>(bytes.size(), 1));
  EXPECT_EQ(whole.result, bytewise.result);
  EXPECT_EQ(whole.consumed, bytewise.consumed);
  expectSameRequest(whole.request, bytewise.request);
}

// One valid request with the fields expected from it. `consumed` may be smaller than the input
// when bytes follow the request.
struct CompleteCase {
  const char* name;
  std::string bytes;
  std::size_t consumed;  // where the request ends
  std::string method;
  std::string uri;
  int major;
  int minor;
  Headers headers;
  std::string content;
};

// Each case is checked field by field as one read and then once more under all the cuts of
// expectSplitInvariant.
TEST(AsioHttpRequestParser, CompleteRequests) {
  const std::string getLine = "GET /backup/start?path=x HTTP/1.1\r\n\r\n";
  // The trailer GARBAGE plus CR LF is 9 bytes, the amount subtracted from the expected end below.
  const std::string withTrailer = "GET / HTTP/1.0\r\n\r\nGARBAGE\r\n";
  // One space after the colon belongs to the syntax and any further one to the value, so "X-Two:
  // b" yields " b".
  const std::string manyHeaders =
      "GET /q HTTP/1.0\r\nHost: 127.0.0.1:80\r\nX-Two:  b\r\nEmpty: \r\nHost: again\r\n\r\n";
  // Blanks that start a continuation line are dropped and the rest is appended directly: "b", "c
  // d" and "z" become "bc dz". The line of blanks after B adds nothing.
  const std::string continued = "GET / HTTP/1.0\r\nA: b\r\n \t c d\r\n\tz\r\nB: 1\r\n  \r\n\r\n";
  const std::string highBytes = "GET /\xe4\xb8\xad?x=\xff HTTP/1.0\r\nV: \xe4\xb8\xad \x80\r\n\r\n";
  const std::string post = "POST /backup/login HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const std::string postEmpty = "POST /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
  // Despite its Content-Length, a PUT ends with its header block, so the three body bytes stay
  // unconsumed.
  const std::string putWithBody = "PUT /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc";
  const CompleteCase cases[] = {
      {"request line only", getLine, getLine.size(), "GET", "/backup/start?path=x", 1, 1, {}, ""},
      {"bytes after the header block are ignored", withTrailer, withTrailer.size() - 9, "GET", "/", 1, 0, {}, ""},
      {"headers keep case, order, repeats and extra spaces",
       manyHeaders,
       manyHeaders.size(),
       "GET",
       "/q",
       1,
       0,
       {{"Host", "127.0.0.1:80"}, {"X-Two", " b"}, {"Empty", ""}, {"Host", "again"}},
       ""},
      {"continuation lines are joined without a separator",
       continued,
       continued.size(),
       "GET",
       "/",
       1,
       0,
       {{"A", "bc dz"}, {"B", "1"}},
       ""},
      {"bytes of 128 and more in target and values", highBytes, highBytes.size(), "GET", "/\xe4\xb8\xad?x=\xff", 1, 0,
       Headers{{"V", "\xe4\xb8\xad \x80"}}, ""},
      {"long version numbers", "GET / HTTP/10.200\r\n\r\n", 21, "GET", "/", 10, 200, {}, ""},
      {"version numbers stop at INT_MAX",
       "GET / HTTP/99999999999.2147483648\r\n\r\n",
       37,
       "GET",
       "/",
       INT_MAX,
       INT_MAX,
       {},
       ""},
      {"any token method", "m-search * HTTP/1.1\r\n\r\n", 23, "m-search", "*", 1, 1, {}, ""},
      {"POST with its exact body", post, post.size(), "POST", "/backup/login", 1, 1, {{"Content-Length", "3"}}, "abc"},
      {"POST with an empty body", postEmpty, postEmpty.size(), "POST", "/x", 1, 0, {{"Content-Length", "0"}}, ""},
      {"only POST has a body", putWithBody, putWithBody.size() - 3, "PUT", "/x", 1, 0, {{"Content-Length", "3"}}, ""},
  };
  for (const CompleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = feedWhole(c.bytes);
    EXPECT_EQ(Parser::complete, outcome.result);
    EXPECT_EQ(c.consumed, outcome.consumed);
    EXPECT_EQ(c.method, outcome.request.method);
    EXPECT_EQ(c.uri, outcome.request.uri);
    // The parser leaves the target as received; decoding it is the request handler's job.
    EXPECT_EQ("", outcome.request.decodedUri);
    EXPECT_EQ(c.major, outcome.request.versionMajor);
    EXPECT_EQ(c.minor, outcome.request.versionMinor);
    EXPECT_EQ(c.headers, headersOf(outcome.request));
    EXPECT_EQ(c.content, outcome.request.content);
    expectSplitInvariant(c.bytes);
  }
}

// `before` is accepted; the first byte of `rest` makes the request invalid.
struct InvalidCase {
  const char* name;
  std::string before;
  std::string rest;
};

// Pins down not just the refusal but the exact byte that causes it. With two spaces after the
// method, the second one ends an empty target, so the error falls on the "/" found where the
// version should start. Faults in body framing are noticed at the line feed that ends the header
// block, which is why those cases keep it in `rest`. Header names are compared without regard to
// case there, and the method makes no difference.
TEST(AsioHttpRequestParser, InvalidRequestsStopAtTheOffendingByte) {
  const InvalidCase cases[] = {
      {"two spaces after the method", "GET  ", "/ HTTP/1.1\r\n\r\n"},
      {"version in lower case", "GET / ", "http/1.0\r\n\r\n"},
      {"HTTPS instead of HTTP", "GET / HTTP", "S/1.1\r\n\r\n"},
      {"no space after the colon", "GET / HTTP/1.0\r\nA:", "b\r\n\r\n"},
      {"tab after the colon", "GET / HTTP/1.0\r\nA:", "\tb\r\n\r\n"},
      {"continuation before any header", "GET / HTTP/1.0\r\n", " A: b\r\n\r\n"},
      {"separator in the method", "GE", "/T / HTTP/1.0\r\n\r\n"},
      {"byte 128 in the method", "G", "\x80T / HTTP/1.0\r\n\r\n"},
      {"leading space", "", " GET / HTTP/1.0\r\n\r\n"},
      {"empty line first", "", "\r\nGET / HTTP/1.0\r\n\r\n"},
      {"bare line feed after the request line", "GET / HTTP/1.0", "\n\r\n"},
      {"bare line feed after a header", "GET / HTTP/1.0\r\nA: b", "\n\r\n"},
      {"bare line feed as the empty line", "GET / HTTP/1.0\r\n", "\n"},
      {"carriage return not followed by line feed", "GET / HTTP/1.0\r\n\r", "x"},
      {"carriage return alone in a header", "GET / HTTP/1.0\r\nA: b\r", "x\r\n\r\n"},
      {"tab inside a header value", "GET / HTTP/1.0\r\nA: b", "\tc\r\n\r\n"},
      {"space inside a header name", "GET / HTTP/1.0\r\nA", " : b\r\n\r\n"},
      {"colon starting a header line", "GET / HTTP/1.0\r\n", ":b\r\n\r\n"},
      {"byte 128 in a header name", "GET / HTTP/1.0\r\n", "\x80: b\r\n\r\n"},
      {"control byte in a continuation", "GET / HTTP/1.0\r\nA: b\r\n ", "\x01\r\n\r\n"},
      {"control byte in the target", "GET /a", std::string("\x01 HTTP/1.0\r\n\r\n")},
      {"DEL in the target", "GET /a", "\x7f HTTP/1.0\r\n\r\n"},
      {"zero byte in the target", "GET /a", std::string("\0 HTTP/1.0\r\n\r\n", 14)},
      {"no major version", "GET / HTTP/", ".1\r\n\r\n"},
      {"no minor version", "GET / HTTP/1.", "\r\n\r\n"},
      {"no dot in the version", "GET / HTTP/1", "\r\n\r\n"},
      {"space after the version", "GET / HTTP/1.1", " \r\n\r\n"},
      {"carriage return in a POST body", "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nab", "\rcd"},
      {"negative body length", "POST / HTTP/1.0\r\nContent-Length: -5\r\n\r", "\nabcde"},
      {"negative body length, blanks first", "POST / HTTP/1.0\r\nContent-Length:  -1\r\n\r", "\n"},
      // Framing that can be read two ways (request smuggling) fails at the
      // end of the header block.
      {"two body lengths", "POST / HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r", "\nabcde"},
      {"two equal body lengths", "POST / HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r", "\nabc"},
      {"two body lengths, one in lower case", "POST / HTTP/1.0\r\nContent-Length: 3\r\ncontent-length: 5\r\n\r",
       "\nabc"},
      {"a length and a transfer coding", "POST / HTTP/1.0\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r",
       "\nabc"},
      {"a transfer coding in another case", "POST / HTTP/1.0\r\ntransfer-ENCODING: chunked\r\n\r", "\n3\r\nabc"},
      {"a transfer coding on a GET", "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r", "\n"},
      {"two lengths on a GET", "GET / HTTP/1.0\r\nContent-Length: 0\r\nContent-Length: 9\r\n\r", "\n"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.before + c.rest;
    const Outcome outcome = feedWhole(bytes);
    EXPECT_EQ(Parser::invalid, outcome.result);
    // The offending byte counts as consumed, hence the one added: for an empty `before` the result
    // is 1.
    EXPECT_EQ(c.before.size() + 1, outcome.consumed);
    expectSplitInvariant(bytes);
  }
}

// Each input is a valid beginning, including no bytes at all, a header block short of its last
// line feed, and a POST with 4 of its 10 body bytes.
TEST(AsioHttpRequestParser, IncompleteRequestsNeedMoreBytes) {
  const std::string cases[] = {
      "",
      "GET",
      "GET / HTTP/1.1\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n\r",
      "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(Parser::incomplete, feedWhole(bytes).result);
    expectSplitInvariant(bytes);
  }
}

// The declared length is a minimum tested when a read ends, not a point at which the body is cut
// off. Code using the content must therefore expect it to be longer than Content-Length says.
TEST(AsioHttpRequestParser, PostBodyIsJudgedAtTheEndOfEachRead) {
  const std::string head = "POST /backup/addPath HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  // Body in reads of 4 and 6 bytes.
  Outcome outcome = feed(head + "0123456789", {head.size() + 4});
  // After the first read 4 of 10 bytes are there, so it is incomplete; the second brings the total
  // to 10.
  EXPECT_EQ((std::vector<Parser::result_type>{Parser::incomplete, Parser::complete}), outcome.perRead);
  EXPECT_EQ("0123456789", outcome.request.content);

  // Bytes beyond the declared length in the same read stay in the body.
  outcome = feedWhole(head + "0123456789abc");
  EXPECT_EQ(Parser::complete, outcome.result);
  EXPECT_EQ("0123456789abc", outcome.request.content);

  // The first read leaves 8 of 10 bytes, and the second takes the body to 12, which is enough. All
  // 12 are kept.
  outcome = feed(head + "01234567" + "89ab", {head.size() + 8});
  EXPECT_EQ(Parser::complete, outcome.result);
  EXPECT_EQ("0123456789ab", outcome.request.content);
}

// For the body length the header name must match in exact case. Any other spelling counts as no
// declared length, and then the body is whatever the read that ends the header block still holds.
TEST(AsioHttpRequestParser, PostWithoutExactContentLengthEndsWithItsFirstRead) {
  const std::string heads[] = {
      "POST /x HTTP/1.0\r\ncontent-length: 10\r\n\r\n",
      "POST /x HTTP/1.0\r\nCONTENT-LENGTH: 10\r\n\r\n",
      "POST /x HTTP/1.0\r\n\r\n",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    // With nothing after the header block the POST is complete at once with an empty body, instead
    // of waiting for data.
    Outcome outcome = feedWhole(head);
    EXPECT_EQ(Parser::complete, outcome.result);
    EXPECT_EQ("", outcome.request.content);

    // The "z" would arrive in a second read, but feed stops at the first decided one, so it is not
    // part of the content.
    outcome = feed(head + "xy" + "z", {head.size() + 2});
    EXPECT_EQ(Parser::complete, outcome.result);
    EXPECT_EQ("xy", outcome.request.content);
  }
  // The header block itself split over reads: complete at the end of the
  // read that ends it.
  const Outcome outcome = feed(heads[0] + "ab", {10});
  EXPECT_EQ((std::vector<Parser::result_type>{Parser::incomplete, Parser::complete}), outcome.perRead);
}

// Blanks and one sign may come first, digits are read up to the first other character, and no
// digits means 0. "12abc" gives 12, while "- 4" gives 0 because the blank after the sign ends the
// number.
TEST(AsioHttpRequestParser, ContentLengthIsReadLikeAtoi) {
  const struct {
    std::string value;
    long long length;
  } cases[] = {
      {"10", 10}, {" 10", 10}, {"+7", 7}, {"-3", -3}, {"12abc", 12},
      {"1 2", 1}, {"abc", 0},  {"", 0},   {"- 4", 0}, {"0000000000000000000000000000042", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    AsioHttpRequest request;
    // The exact spelling is picked over the lower-case header before it, and the first exact one
    // wins over the later 5. An empty first value still decides, giving 0.
    request.headers = {{"content-length", "99"}, {"Content-Length", c.value}, {"Content-Length", "5"}};
    EXPECT_EQ(c.length, Parser::contentLength(request));
  }
  AsioHttpRequest none;
  none.headers = {{"content-length", "99"}};
  EXPECT_EQ(0, Parser::contentLength(none));
  // Far beyond any integer: clamped, never wrapped.
  AsioHttpRequest huge;
  huge.headers = {{"Content-Length", "99999999999999999999999999999999"}};
  // The bound of 2^40 is deliberately loose: it shows that the value stays huge with the right
  // sign without fixing the clamp itself. A wrapped value could look like a small valid length and
  // slip under the body limit.
  EXPECT_GT(Parser::contentLength(huge), 1LL << 40);
  huge.headers[0].value = "-99999999999999999999999999999999";
  EXPECT_LT(Parser::contentLength(huge), -(1LL << 40));
}

// Runs over all byte values. The total of 19 together with the 19 distinct characters listed
// proves the set exactly, with nothing extra. The 33 control characters are 0 to 31 plus 127.
TEST(AsioHttpRequestParser, CharacterClasses) {
  const std::string tspecials = "()<>@,;:\\\"/[]?={} \t";
  int tspecialCount = 0;
  int ctlCount = 0;
  for (int c = 0; c < 256; ++c) {
    tspecialCount += Parser::isTspecial(c) ? 1 : 0;
    ctlCount += Parser::isCtl(c) ? 1 : 0;
    EXPECT_EQ(c < 128, Parser::isChar(c)) << c;
    EXPECT_EQ(c >= '0' && c <= '9', Parser::isDigit(c)) << c;
  }
  EXPECT_EQ(19, tspecialCount);
  for (const char c : tspecials) EXPECT_TRUE(Parser::isTspecial(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(33, ctlCount);
  EXPECT_TRUE(Parser::isCtl(0));
  EXPECT_TRUE(Parser::isCtl(31));
  EXPECT_TRUE(Parser::isCtl(127));
  EXPECT_FALSE(Parser::isCtl(128));
}

// A finished parser can serve another request after reset. The second parse fills a fresh request,
// so "/a" cannot be left over from the first.
TEST(AsioHttpRequestParser, ResetStartsANewRequest) {
  Parser parser;
  AsioHttpRequest first;
  const std::string bytes = "GET /a HTTP/1.0\r\n\r\n";
  EXPECT_EQ(Parser::complete, std::get<0>(parser.parse(first, bytes.data(), bytes.data() + bytes.size())));
  parser.reset();
  EXPECT_EQ(Parser::method_first, parser.currentState());
  AsioHttpRequest second;
  EXPECT_EQ(Parser::complete, std::get<0>(parser.parse(second, bytes.data(), bytes.data() + bytes.size())));
  EXPECT_EQ("/a", second.uri);
}

// A request whose line and headers take exactly `size` bytes.
std::string headerBlockOfSize(std::size_t size, const std::string& method = "GET") {
  // `size` must cover the fixed parts, or the unsigned subtraction below wraps around to a huge
  // count. For GET these are 19 and 4 bytes, so 23 is the minimum, and size 64 gets 41 filler
  // characters.
  const std::string start = method + " / HTTP/1.0\r\nX: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'v') + end;
}

// The limit is inclusive and counts the request line, the headers and the final empty line
// together. A block of exactly `limit` bytes passes, and one byte more fails on that byte.
TEST(AsioHttpRequestParser, HeaderBlockLimit) {
  for (const std::size_t limit : {std::size_t{64}, std::size_t{1000}}) {
    SCOPED_TRACE(limit);
    AsioHttpRequestLimits limits;
    limits.maxHeaderBytes = limit;
    const std::string atLimit = headerBlockOfSize(limit);
    EXPECT_EQ(Parser::complete, feedWhole(atLimit, limits).result);
    const std::string overLimit = headerBlockOfSize(limit + 1);
    const Outcome outcome = feedWhole(overLimit, limits);
    EXPECT_EQ(Parser::invalid, outcome.result);
    EXPECT_EQ(limit + 1, outcome.consumed);
    // Split reads do not reset the count.
    EXPECT_EQ(Parser::invalid, feed(overLimit, std::vector<std::size_t>(overLimit.size(), 1), limits).result);
  }
  // The body does not count against the header block.
  AsioHttpRequestLimits limits;
  limits.maxHeaderBytes = 64;
  // The header block is 40 bytes and fits into 64, although the whole request has 140.
  const std::string post = "POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b');
  EXPECT_EQ(Parser::complete, feedWhole(post, limits).result);
}

// The limit is applied twice: to the declared length when the header block ends, and to the bytes
// as they arrive. The second check is needed for a POST that declares no length.
TEST(AsioHttpRequestParser, BodyLimit) {
  AsioHttpRequestLimits limits;
  limits.maxBodyBytes = 100;
  const auto post = [](const std::string& length) {
    return "POST / HTTP/1.0\r\nContent-Length: " + length + "\r\n\r\n";
  };
  Outcome outcome = feedWhole(post("100") + std::string(100, 'b'), limits);
  EXPECT_EQ(Parser::complete, outcome.result);
  EXPECT_EQ(100U, outcome.request.content.size());

  // A declared length over the limit fails as soon as the header block ends.
  for (const std::string length : {"101", "99999999999999999999999999"}) {
    SCOPED_TRACE(length);
    outcome = feedWhole(post(length) + "bbbb", limits);
    EXPECT_EQ(Parser::invalid, outcome.result);
    // `consumed` stops at the end of the header block, so none of the four body bytes were looked
    // at. The long number shows that a clamped length is still over the limit.
    EXPECT_EQ(post(length).size(), outcome.consumed);
  }
  // So does a body that grows past it, declared or not.
  const std::string undeclared = "POST / HTTP/1.0\r\n\r\n";
  outcome = feedWhole(undeclared + std::string(101, 'b'), limits);
  EXPECT_EQ(Parser::invalid, outcome.result);
  // The first 100 body bytes are accepted and the 101st is the one that fails.
  EXPECT_EQ(undeclared.size() + 101, outcome.consumed);
  // Here the declared length is within the limit, but bytes past it count too, so the surplus byte
  // that would otherwise stay in the body makes the request invalid.
  outcome = feedWhole(post("100") + std::string(101, 'b'), limits);
  EXPECT_EQ(Parser::invalid, outcome.result);
}

// Checks the values in force when the caller sets none, at the limit and one byte beyond it.
TEST(AsioHttpRequestParser, DefaultLimitsAre64KiBAnd16MiB) {
  EXPECT_EQ(Parser::complete, feedWhole(headerBlockOfSize(64 * 1024)).result);
  EXPECT_EQ(Parser::invalid, feedWhole(headerBlockOfSize(64 * 1024 + 1)).result);
  const auto post = [](long long length) {
    return "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Incomplete means that the length was accepted and the parser is waiting for the body, so 16
  // MiB need not be sent to test the bound. One more byte in the declared length is refused at
  // once.
  EXPECT_EQ(Parser::incomplete, feedWhole(post(16 * 1024 * 1024)).result);
  EXPECT_EQ(Parser::invalid, feedWhole(post(16 * 1024 * 1024 + 1)).result);
}

}  // namespace
