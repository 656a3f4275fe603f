// Refused connections in numbers, through the real server on 127.0.0.1: the
// log gets the first refusal of each kind and peer user, then one summary a
// minute (by a clock the test moves); a peer gone before its check is
// refused without a reading of the socket tables, and where the kernel's
// lookup is missing one reading answers many connections. The agent's own
// user is served throughout.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/AsioHttpServer.h"
#include "http/PeerCredentials.h"
#include "tests/http/HttpTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

namespace refusalflood {

using httptest::kDeadlineMs;
using httptest::LoopHold;
using httptest::RequestRecorder;
using httptest::ServerRunner;
using httptest::TestClient;
using httptest::TestClock;
using httptest::wireBytes;
using std::chrono::seconds;

constexpr uid_t kNobody = 65534;
const std::string kStatusGet = "GET /backup/status HTTP/1.0\r\n\r\n";
const std::string kServed = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";

std::string stockPage(AsioHttpReply::status_type status) { return wireBytes(AsioHttpReply::stock_reply(status)); }

std::string request(unsigned short port, const std::string& request) {
  TestClient client(port);
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(client.send(request));
  return client.readUntilClosed(kDeadlineMs);
}

// Every line the server logged about refusals, in full or summed up.
int refusalLines(const testsupport::LogCapture& log) {
  int lines = 0;
  for (const std::string& text : log.texts()) {
    if (text.find("refused") != std::string::npos || text.find("connections are open") != std::string::npos) ++lines;
  }
  return lines;
}

TEST(RefusalFlood, AnotherUsersFloodIsLoggedOnceThenSummedUpAMinuteLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  TestClock time;
  testsupport::LogCapture log;
  AsioHttpServerOptions options;
  options.refusalClock = time.clock();
  RequestRecorder recorder;
  ServerRunner runner(options, recorder.callback());
  constexpr int kFlood = 2000;
  std::future<int> flood = std::async(std::launch::async, [&] {
    return httptest::connectManyAsUser(kNobody, runner.port(), kFlood, stockPage(AsioHttpReply::forbidden));
  });
  int served = 0;
  do {
    EXPECT_EQ(kServed, request(runner.port(), kStatusGet));
    ++served;
  } while (flood.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready);
  ASSERT_EQ(kFlood, flood.get()) << "every connection of the other user got the 403 page";
  EXPECT_EQ(static_cast<std::size_t>(served), recorder.requests().size());

  EXPECT_EQ(1, log.countContaining("refused HTTP connection from 127.0.0.1:"));
  EXPECT_EQ(1, log.countContaining(": the peer belongs to user 65534"));
  EXPECT_EQ(1, refusalLines(log));
  time.advance(seconds(59));
  EXPECT_EQ(kServed, request(runner.port(), kStatusGet));
  EXPECT_EQ(1, refusalLines(log)) << "nothing before the minute is over";

  time.advance(seconds(1));
  EXPECT_EQ(kServed, request(runner.port(), kStatusGet));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "refused " + std::string("1,999") +
                                                    " more HTTP connections of user 65534 in the last 60 s"));
  EXPECT_EQ(2, refusalLines(log));
  ASSERT_TRUE(runner.stopAndJoin());
  EXPECT_EQ(2, refusalLines(log)) << "nothing left to tell at the stop";
}

// A client that closes before the server looks at it leaves a TIME_WAIT
// entry (a reset one leaves nothing, not even its address on our socket):
// the kernel's lookup finds no live socket, and that is the answer.
TEST(RefusalFlood, PeersGoneBeforeTheCheckAreRefusedWithoutReadingTheSocketTables) {
  TestClock time;
  testsupport::LogCapture log;
  std::atomic<int> reads{0};
  AsioHttpServerOptions options;
  options.refusalClock = time.clock();
  options.socketTableReader = [&reads](SocketTables* tables) {
    ++reads;
    return readSocketTables(tables);
  };
  RequestRecorder recorder;
  ServerRunner runner(options, recorder.callback());
  constexpr int kGone = 40;
  {
    LoopHold hold(runner.loop());
    const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), runner.port());
    for (int i = 0; i < kGone; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(runner.port());
      ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length));
      const asio::ip::tcp::endpoint client(asio::ip::address_v4(ntohl(local.sin_addr.s_addr)), ntohs(local.sin_port));
      if (i % 4 == 3) {
        const linger reset{1, 0};
        ASSERT_EQ(0, ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
      }
      ::close(fd);
      uid_t uid = 0;
      ASSERT_TRUE(testsupport::waitUntil([&] { return !peer_credentials::ownerByNetlink(client, server, &uid); },
                                         kDeadlineMs, 2));
    }
  }
  // Accepted after the gone ones, so their checks are done once it is served.
  EXPECT_EQ(kServed, request(runner.port(), kStatusGet));
  ASSERT_EQ(1, refusalLines(log));
  const testsupport::LogLine first = log.lines().back();
  EXPECT_EQ(spdlog::level::err, first.level);
  EXPECT_EQ(0U, first.text.find("refused HTTP connection from 127.0.0.1:")) << first.text;
  EXPECT_NE(std::string::npos, first.text.find(": the owner of the peer socket cannot be determined")) << first.text;
  time.advance(seconds(60));
  EXPECT_EQ(kServed, request(runner.port(), kStatusGet));
  EXPECT_TRUE(log.contains(spdlog::level::err, "refused " + std::to_string(kGone - 1) +
                                                   " more HTTP connections whose peer's owner cannot be determined "
                                                   "in the last 60 s"))
      << "every gone peer was accepted and refused";
  EXPECT_EQ(2, refusalLines(log));
  EXPECT_EQ(2U, recorder.requests().size());
  EXPECT_EQ(0, reads.load()) << "the socket tables were read";
}

// The kernel's lookup unavailable (injected): the first connection waits for
// a reading at once, and a batch that arrives within the interval after it
// waits for one more, which answers them all. The tables still tell a peer
// of another user and a closed one from ours.
TEST(RefusalFlood, WithoutTheKernelsLookupOneReadingOfTheTablesAnswersManyConnections) {
  testsupport::LogCapture log;
  std::atomic<int> reads{0};
  AsioHttpServerOptions options;
  options.peerOwnerLookup = [](const asio::ip::tcp::socket&) { return PeerOwner{PeerOwner::unavailable, 0}; };
  options.socketTableReader = [&reads](SocketTables* tables) {
    ++reads;
    return readSocketTables(tables);
  };
  options.socketTableInterval = std::chrono::milliseconds(1000);
  RequestRecorder recorder;
  ServerRunner runner(options, recorder.callback());
  EXPECT_EQ(kServed, request(runner.port(), kStatusGet));
  EXPECT_EQ(1, reads.load());

  constexpr int kBatch = 20;
  std::vector<std::unique_ptr<TestClient>> clients;
  {
    LoopHold hold(runner.loop());
    for (int i = 0; i < kBatch; ++i) {
      clients.push_back(std::make_unique<TestClient>(runner.port()));
      ASSERT_TRUE(clients.back()->send(kStatusGet));
    }
    // Closed before its reading: only its TIME_WAIT entry is in the tables.
    TestClient gone(runner.port());
    ASSERT_TRUE(gone.connected());
  }
  for (const auto& client : clients) EXPECT_EQ(kServed, client->readUntilClosed(kDeadlineMs));
  EXPECT_EQ(2, reads.load()) << "one reading for the whole batch";
  EXPECT_EQ(static_cast<std::size_t>(kBatch + 1), recorder.requests().size());
  EXPECT_TRUE(runner.waitForConnections(0));
  EXPECT_EQ(1, log.countContaining(": the owner of the peer socket cannot be determined"));

  if (::geteuid() == 0) {
    bool ok = false;
    EXPECT_EQ(stockPage(AsioHttpReply::forbidden), httptest::exchangeAsUser(kNobody, runner.port(), "", &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(1, log.countContaining(": the peer belongs to user 65534"));
    EXPECT_EQ(3, reads.load());
  }
  EXPECT_EQ(static_cast<std::size_t>(kBatch + 1), recorder.requests().size());
}

TEST(RefusalFlood, WebPageRequestsAreLoggedOnceThenSummedUp) {
  TestClock time;
  testsupport::LogCapture log;
  AsioHttpServerOptions options;
  options.refusalClock = time.clock();
  RequestRecorder recorder;
  ServerRunner runner(options, recorder.callback());
  const std::string fromAPage = "POST /backup/login HTTP/1.0\r\nOrigin: null\r\nContent-Length: 2\r\n\r\n{}";
  constexpr int kPages = 25;
  for (int i = 0; i < kPages; ++i) {
    EXPECT_EQ(stockPage(AsioHttpReply::forbidden), request(runner.port(), fromAPage));
    EXPECT_EQ(kServed, request(runner.port(), kStatusGet));
  }
  EXPECT_EQ(1, log.count("refused a request sent by a web page: POST /backup/login"));
  EXPECT_EQ(1, refusalLines(log));
  time.advance(seconds(60));
  EXPECT_EQ(kServed, request(runner.port(), kStatusGet));
  EXPECT_EQ(1, log.count("refused 24 more requests sent by web pages in the last 60 s"));
  EXPECT_EQ(2, refusalLines(log));
  EXPECT_EQ(static_cast<std::size_t>(kPages + 1), recorder.requests().size()) << "only ours reached the callback";
}

// An idle connection closing and another taking its place: each spell
// beyond the limit would say so twice. Within a minute of the last line
// they are counted instead.
TEST(RefusalFlood, ConnectionsBeyondTheLimitAreLoggedOnceAMinute) {
  TestClock time;
  testsupport::LogCapture log;
  AsioHttpServerOptions options;
  options.refusalClock = time.clock();
  options.maxConnections = 2;
  RequestRecorder recorder;
  ServerRunner runner(options, recorder.callback());
  const std::string refused = stockPage(AsioHttpReply::service_unavailable);
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(std::make_unique<TestClient>(runner.port()));
  ASSERT_TRUE(runner.waitForConnections(2));
  for (int i = 0; i < 10; ++i) {
    TestClient extra(runner.port());
    EXPECT_EQ(refused, extra.readUntilClosed(kDeadlineMs));
  }
  EXPECT_EQ(1, log.count("2 connections are open: further ones get the 503 page until fewer are"));
  EXPECT_EQ(1, refusalLines(log));
  time.advance(seconds(60));
  {
    TestClient extra(runner.port());
    EXPECT_EQ(refused, extra.readUntilClosed(kDeadlineMs));
  }
  EXPECT_EQ(1,
            log.count("refused 9 more HTTP connections with the 503 page beyond the 2 open at once in the last 60 s"));
  EXPECT_EQ(2, refusalLines(log));

  idle.pop_back();
  ASSERT_TRUE(runner.waitForConnections(1));
  EXPECT_EQ(kServed, request(runner.port(), kStatusGet));
  EXPECT_EQ(1, log.count("serving connections again (11 refused)"));
  EXPECT_EQ(3, refusalLines(log));

  for (int round = 0; round < 5; ++round) {
    idle.push_back(std::make_unique<TestClient>(runner.port()));
    ASSERT_TRUE(runner.waitForConnections(2));
    TestClient extra(runner.port());
    EXPECT_EQ(refused, extra.readUntilClosed(kDeadlineMs));
    idle.pop_back();
    ASSERT_TRUE(runner.waitForConnections(1));
    EXPECT_EQ(kServed, request(runner.port(), kStatusGet));
  }
  EXPECT_EQ(3, refusalLines(log)) << "spells within the minute are counted";
  time.advance(seconds(60));
  EXPECT_EQ(kServed, request(runner.port(), kStatusGet));
  EXPECT_EQ(1,
            log.count("refused 5 more HTTP connections with the 503 page beyond the 2 open at once in the last 60 s"));
  EXPECT_EQ(4, refusalLines(log));
}

}  // namespace refusalflood
