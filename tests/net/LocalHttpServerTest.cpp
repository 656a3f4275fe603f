/*
 * Drives LocalHttpServer over real loopback sockets and checks the reply bytes a client reads as
 * well as the request record the server keeps. A RawClient connects to the port the server
 * reports, writes hand-made request bytes, then reads until the server closes or a time-out
 * passes. The handler given to the server chooses the reply from the parsed request; without a
 * handler the server answers 200 with an empty body. The server closes after its reply, so
 * readAll() needs no parsing to find where a reply ends.
 */
#include "tools/peerkit/LocalHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <memory>
#include <string>

#include "tests/net/NetTestUtil.h"

using peerkit::CannedResponse;
using peerkit::HttpRequestRecord;
using peerkit::LocalHttpServer;

namespace {

// A plain TCP client, to send exactly the bytes a test wants.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A failed socket() leaves -1 in fd_, which connect() rejects, so both failures end in this
    // exception.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. The fatal assertion leaves only send(), not the test that called it.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Everything until the server closes, or what came before the time-out.
  std::string readAll(int timeoutMs, bool* closed = nullptr) {
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      // Counted from one start, so timeoutMs bounds the whole read and not each wait: with 200 ms
      // and data at 150 ms, the next poll gets 50 ms.
      const long long left = timeoutMs - nettest::millisecondsSince(start);
      pollfd fd = {fd_, POLLIN, 0};
      // The test for left comes first because a negative time-out would make poll() wait without
      // limit.
      if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) break;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      // An orderly end (0) and an error such as a reset (-1) both count as closed.
      if (got <= 0) {
        if (closed != nullptr) *closed = true;
        return out;
      }
      out.append(buffer, static_cast<size_t>(got));
    }
    if (closed != nullptr) *closed = false;
    return out;
  }

 private:
  int fd_;
};

TEST(LocalHttpServer, RecordsAChunkedRequestExactlyAndAnswers) {
  LocalHttpServer server([](const HttpRequestRecord& request) {
    CannedResponse response;
    response.status = 201;
    response.headers = {{"X-Echo", request.header("x-case")}};
    response.body = "ok";
    return response;
  });
  // Chunks of 5 and 6 bytes give the 11-byte body "hello world". The chunk extension and the
  // trailer must reach neither the body nor the header list, which stays at three entries.
  const std::string sent =
      "POST /up?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-Case:  Value \r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n";
  RawClient client(server.port());
  // Byte 40 falls right after "Transfer", so the server may get a header name in two pieces.
  client.send(sent.substr(0, 40));
  client.send(sent.substr(40));
  bool closed = false;
  const std::string reply = client.readAll(5000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply, "HTTP/1.1 201 Created\r\nX-Echo: Value\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");

  ASSERT_EQ(server.requestCount(), 1u);
  const HttpRequestRecord request = server.requests().front();
  // raw keeps the chunk framing as sent, while body below is the decoded content.
  EXPECT_EQ(request.raw, sent);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/up?x=1");
  EXPECT_EQ(request.version, "HTTP/1.1");
  ASSERT_EQ(request.headers.size(), 3u);
  EXPECT_EQ(request.headers[2].first, "X-Case");
  EXPECT_EQ(request.headers[2].second, "Value");
  EXPECT_EQ(request.header("TRANSFER-ENCODING"), "chunked");
  EXPECT_EQ(request.header("absent"), "");
  EXPECT_EQ(request.body, "hello world");
}

TEST(LocalHttpServer, ReadsTheBodyByContentLength) {
  LocalHttpServer server;
  RawClient client(server.port());
  client.send("PUT /f HTTP/1.0\r\nContent-Length: 10\r\n\r\n01234");
  EXPECT_FALSE(server.waitForRequests(1, 100));  // half a body is not a request yet
  client.send("56789");
  ASSERT_TRUE(server.waitForRequests(1, 5000));
  EXPECT_EQ(server.requests().front().body, "0123456789");
  // The reply says HTTP/1.1 although the request was HTTP/1.0.
  EXPECT_EQ(client.readAll(5000), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(LocalHttpServer, DelayCloseAndHang) {
  LocalHttpServer server([](const HttpRequestRecord& request) {
    CannedResponse response;
    response.delayMs = request.target == "/delay" ? 200 : 0;
    response.closeWithoutResponse = request.target == "/close";
    response.hang = request.target == "/hang";
    response.body = "late";
    return response;
  });

  RawClient delayed(server.port());
  const auto start = std::chrono::steady_clock::now();
  delayed.send("GET /delay HTTP/1.1\r\n\r\n");
  EXPECT_NE(delayed.readAll(5000).find("\r\n\r\nlate"), std::string::npos);
  // The clock starts before the send, so the 200 ms delay lies wholly inside the measured time;
  // 190 leaves 10 ms of slack.
  EXPECT_GE(nettest::millisecondsSince(start), 190);

  RawClient closing(server.port());
  closing.send("GET /close HTTP/1.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(closing.readAll(5000, &closed), "");
  EXPECT_TRUE(closed);

  RawClient hanging(server.port());
  hanging.send("GET /hang HTTP/1.1\r\n\r\n");
  // closed is still true from the case before, so the check below relies on readAll() setting it
  // to false on a time-out.
  EXPECT_EQ(hanging.readAll(200, &closed), "");
  EXPECT_FALSE(closed);
  const auto stopStart = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(nettest::millisecondsSince(stopStart), 2000);
  EXPECT_EQ(hanging.readAll(5000, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(server.openConnectionCount(), 0u);
  server.stop();  // again: nothing left to do
}

TEST(LocalHttpServer, HandlerExceptionBecomes500) {
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  LocalHttpServer server([](const HttpRequestRecord&) -> CannedResponse { throw std::runtime_error("boom"); });
  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  const std::string reply = client.readAll(5000);
  EXPECT_EQ(reply.find("HTTP/1.1 500 Internal Server Error\r\n"), 0u) << reply;
  EXPECT_NE(reply.find("handler threw: boom"), std::string::npos);
}

// A restarted peer listens again at once on the port a previous run had,
// also one the kernel chose, although that run's closed connections still
// wait in TIME_WAIT.
TEST(LocalHttpServer, ARestartListensAgainOnTheSamePort) {
  int port = 0;
  {
    LocalHttpServer first;
    port = first.port();
    // Destroyed before first, as locals go in reverse order, so both ends are closed when the
    // block ends.
    RawClient client(port);
    client.send("GET / HTTP/1.1\r\n\r\n");
    bool closed = false;
    client.readAll(5000, &closed);
    ASSERT_TRUE(closed) << "the server closes first, so its end waits in TIME_WAIT";
  }
  std::unique_ptr<LocalHttpServer> second;
  // If the constructor throws, second stays null, and the assertion below ends the test before it
  // is dereferenced.
  EXPECT_NO_THROW(second = std::make_unique<LocalHttpServer>(nullptr, port));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port(), port);
}

}  // namespace
