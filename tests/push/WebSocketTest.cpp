#include "push/WebSocket.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>

#include "base/Globals.h"
#include "base/PeerSockets.h"
#include "tests/push/RunLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Ports.h"
#include "tools/peerkit/LocalWsServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using peerkit::LocalWsServer;
using peerkit::WsMessage;
using pushtest::runFor;
using pushtest::runUntil;
using pushtest::runUntilIdle;
using pushtest::since;

// Compared as exact text, so key order and spacing count, not just the JSON value.
const std::string kHeartbeat = R"({"data":null,"type":"backup_disk_ping"})";
// The client's log lines, in Chinese: connected, disconnected, connection failed, and reconnecting
// for the first and second time.
const std::string kConnected = "websocket: 连接成功。";
const std::string kDisconnected = "websocket: 连接断开。";
const std::string kFailed = "websocket: 连接失败。";
const std::string kReconnect1 = "websocket: 重新连接...  第1次";
const std::string kReconnect2 = "websocket: 重新连接...  第2次";
// The trailing space belongs to the text; the JSON library's own message follows it.
const std::string kParseFailed = "parse websocket msg failed ";

// Picks one connection's messages in the order the server lists them, so index 0 is that
// connection's greeting. Connections are numbered from 1.
std::vector<WsMessage> messagesOf(const LocalWsServer& server, int connection) {
  std::vector<WsMessage> out;
  for (const WsMessage& m : server.messages()) {
    if (m.connection == connection) out.push_back(m);
  }
  return out;
}

// Puts the global host address back after each test, also when a fatal assertion ended it early. A
// client local to a test body is destroyed before io_, which belongs to the fixture.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { savedHost_ = g_websokcet; }
  void TearDown() override { g_websokcet = savedHost_; }

  testsupport::LogCapture log_;
  asio::io_context io_;

 private:
  std::string savedHost_;
};

TEST_F(WebSocketTest, GreetsWithPingThenSendsHeartbeatsAtTheInterval) {
  LocalWsServer server;
  g_websokcet = server.uri();
  WebSocket socket(200ms, 5000ms);
  socket.start(&io_);

  ASSERT_TRUE(runUntil(
      io_, [&] { return server.messages().size() >= 4; }, 20s));
  const std::vector<WsMessage> messages = server.messages();
  EXPECT_EQ(messages[0].text, "ping");
  for (size_t i = 1; i < messages.size(); ++i) EXPECT_EQ(messages[i].text, kHeartbeat) << "message " << i;
  // Three beats at least 200 ms apart, counted from the opening; the
  // allowance covers a late arrival of the greeting at the server.
  EXPECT_GE(since(messages[0].time, messages[3].time), 3 * 200ms - 100ms);
  EXPECT_EQ(server.connectionCount(), 1);
  EXPECT_TRUE(log_.contains(spdlog::level::info, kConnected));
  EXPECT_EQ(log_.count(kFailed), 0);
}

TEST_F(WebSocketTest, ReconnectsAfterTheHostClosesAndKeepsOneHeartbeatSchedule) {
  constexpr milliseconds kBeat = 300ms;
  // The reconnection must open before the next tick (a second reconnect
  // line otherwise), and five beats outlast a tick: a reconnect timer left
  // running after the opening shows.
  constexpr milliseconds kReconnect = 1000ms;
  static_assert(5 * kBeat > kReconnect);
  LocalWsServer server;
  g_websokcet = server.uri();
  WebSocket socket(kBeat, kReconnect);
  socket.start(&io_);
  ASSERT_TRUE(runUntil(
      io_, [&] { return !messagesOf(server, 1).empty(); }, 20s));

  server.closeAllConnections();
  ASSERT_TRUE(runUntil(
      io_, [&] { return messagesOf(server, 2).size() >= 6; }, 30s));

  const std::vector<WsMessage> second = messagesOf(server, 2);
  EXPECT_EQ(second[0].text, "ping") << "every opening is greeted";
  for (size_t i = 1; i < second.size(); ++i) EXPECT_EQ(second[i].text, kHeartbeat);
  // One schedule takes about 4 beats for 5 heartbeats; a second timer
  // started by the reconnection would squeeze them into about 2.
  EXPECT_GE(since(second[1].time, second[5].time), 3 * kBeat);

  EXPECT_EQ(server.connectionCount(), 2);
  EXPECT_EQ(log_.count(kDisconnected), 1);
  EXPECT_EQ(log_.count(kConnected), 2);
  EXPECT_EQ(log_.count(kReconnect1), 1);
  EXPECT_EQ(log_.count(kReconnect2), 0) << "the opening resets the counter and stops the reconnect timer";
}

TEST_F(WebSocketTest, MessagesFromTheHostAreOnlyParsed) {
  struct Case {
    const char* payload;
    bool logged;
  };
  // logged tells whether the payload fails to parse. A bare word, an empty text and a comment are
  // not accepted as JSON, while null is a complete JSON document.
  const Case cases[] = {
      {"pong", true},  {"", true}, {"/* comment */ {}", true}, {"{\"type\":\"x\",\"data\":[1,2]}", false},
      {"null", false},
  };
  LocalWsServer server;
  g_websokcet = server.uri();
  WebSocket socket(200ms, 5000ms);
  socket.start(&io_);
  ASSERT_TRUE(runUntil(
      io_, [&] { return server.messages().size() >= 1; }, 20s));

  // A running total, since the log is not cleared between the cases.
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    server.sendToAll(c.payload);
    // Frames are handled in order: once the marker's line is there, the
    // payload before it was handled too.
    server.sendToAll("marker");
    // The marker is not JSON either and adds one line of its own, so a bad payload adds two and a
    // good one adds one: the totals run 2, 4, 6, 7, 8.
    expected += (c.logged ? 1 : 0) + 1;
    ASSERT_TRUE(runUntil(
        io_, [&] { return log_.countContaining(kParseFailed) >= expected; }, 20s));
    // The wait above ends as soon as the count is reached; this extra time lets a surplus line
    // show up before the exact comparison.
    runFor(io_, 20ms);
    EXPECT_EQ(log_.countContaining(kParseFailed), expected);
  }
  for (const testsupport::LogLine& line : log_.lines()) {
    if (line.text.find(kParseFailed) == std::string::npos) continue;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.text.rfind(kParseFailed + "[json.exception.parse_error", 0), 0u) << line.text;
    EXPECT_EQ(line.level, spdlog::level::err);
  }

  // The connection stays and keeps beating; nothing is sent in reply.
  const size_t before = server.messages().size();
  ASSERT_TRUE(runUntil(
      io_, [&] { return server.messages().size() >= before + 2; }, 20s));
  EXPECT_EQ(server.connectionCount(), 1);
  EXPECT_EQ(server.openConnectionCount(), 1);
  const std::vector<WsMessage> messages = server.messages();
  // Starts at 1 to skip the greeting. A reply to any payload would show up here as something other
  // than a heartbeat.
  for (size_t i = 1; i < messages.size(); ++i) EXPECT_EQ(messages[i].text, kHeartbeat);
}

// With ticks at about 250, 500 and 750 ms, the client tries at 0, 250 and 500 ms and gives up at
// 750 ms. The same schedule must hold whether an attempt fails later on the loop or at once inside
// the connecting call.
TEST_F(WebSocketTest, GivesUpAtTheThirdReconnectTickWithoutAnOpening) {
  constexpr milliseconds kInterval = 250ms;
  const std::string refused = "ws://127.0.0.1:" + std::to_string(testsupport::unusedPort()) + "/push";
  struct Case {
    std::string host;
    std::string attemptLine;  // logged at error level once per attempt
    bool prefixOnly;          // the library's reason follows
    bool loggedAtOnce;        // by connectSocket itself, before the reconnect line
    bool withAction;
  };
  const std::string noConnection = "could not create connection because: ";
  // Nothing listens on the refused port, so that attempt fails only once the loop runs. The empty
  // address also covers giving up with no action set.
  const Case cases[] = {
      {refused, kFailed, false, false, true},
      {"wss://127.0.0.1:1/push", noConnection, true, true, true},
      {"ws://127.0.0.1:notaport/push", noConnection, true, true, true},
      {"", "websocket host address is null.", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("host '" + c.host + "'");
    log_.clear();
    // A loop for each case, because giving up stops it.
    asio::io_context io;
    g_websokcet = c.host;
    WebSocket socket(100ms, kInterval);
    int actionRuns = 0;
    // Starts as true so that the check below can pass only if the action ran and saw a running
    // loop.
    bool loopStoppedAtAction = true;
    if (c.withAction) {
      socket.setGiveUpAction([&] {
        ++actionRuns;
        loopStoppedAtAction = io.stopped();
      });
    }

    const Clock::time_point started = Clock::now();
    socket.start(&io);
    // 20 s is only an upper limit; run_for() returns as soon as the loop is stopped.
    io.run_for(20s);
    const milliseconds elapsed = since(started, Clock::now());

    ASSERT_TRUE(io.stopped()) << "the give-up stops the loop";
    // A loop that merely ran out of work would also report stopped(), but it would get there
    // before three intervals had passed.
    EXPECT_GE(elapsed, 3 * kInterval);
    if (c.withAction) {
      EXPECT_EQ(actionRuns, 1);
      EXPECT_FALSE(loopStoppedAtAction) << "the action runs before the loop is stopped";
    }

    // Three attempts (at start and at the first two ticks), two reconnect
    // lines, nothing at the third tick.
    const std::vector<testsupport::LogLine> lines = log_.lines();
    // An empty entry stands for an attempt's error line. A failure logged at once comes before the
    // reconnect line of its tick, so the start and the first tick give two error lines in a row; a
    // later failure comes after that line.
    const std::vector<std::string> order = c.loggedAtOnce
                                               ? std::vector<std::string>{"", "", kReconnect1, "", kReconnect2}
                                               : std::vector<std::string>{"", kReconnect1, "", kReconnect2, ""};
    // Fatal, because the loop below indexes lines by the size of order.
    ASSERT_EQ(lines.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      SCOPED_TRACE(lines[i].text);
      if (!order[i].empty()) {
        EXPECT_EQ(lines[i].text, order[i]);
        EXPECT_EQ(lines[i].level, spdlog::level::info);
      } else if (c.prefixOnly) {
        EXPECT_EQ(lines[i].text.rfind(c.attemptLine, 0), 0u);
        EXPECT_GT(lines[i].text.size(), c.attemptLine.size());
        EXPECT_EQ(lines[i].level, spdlog::level::err);
      } else {
        EXPECT_EQ(lines[i].text, c.attemptLine);
        EXPECT_EQ(lines[i].level, spdlog::level::err);
      }
    }

    // Given up means given up: nothing more happens on the loop.
    EXPECT_TRUE(runUntilIdle(io, 5s));
    EXPECT_EQ(log_.lines().size(), 5u);
  }
}

// A client whose transport cannot be set up retries it at each reconnect
// tick and gives up like one whose host stays away.
TEST_F(WebSocketTest, ATransportThatCannotBeSetUpIsRetriedAndGivenUp) {
  // A reachable server, so that any connection made in spite of the failing setup would be
  // counted.
  LocalWsServer server;
  g_websokcet = server.uri();
  int attempts = 0;
  // The third argument is called with the loop on each attempt; throwing from it stands for a
  // transport that cannot be set up.
  WebSocket socket(100ms, 150ms, [&attempts](asio::io_context*) {
    ++attempts;
    throw std::runtime_error("transport unavailable");
  });
  bool gaveUp = false;
  socket.setGiveUpAction([&] { gaveUp = true; });
  socket.start(&io_);
  io_.run_for(20s);
  EXPECT_TRUE(io_.stopped()) << "the give-up stops the loop";
  EXPECT_TRUE(gaveUp);
  EXPECT_EQ(attempts, 3) << "at start and at the first two ticks";
  // The text of the exception must reach the log, once for each attempt.
  EXPECT_EQ(log_.count("websocket start failed: transport unavailable"), 3);
  EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(WebSocketTest, StopWhileReconnectingEndsAllActivity) {
  g_websokcet = "ws://127.0.0.1:" + std::to_string(testsupport::unusedPort()) + "/push";
  WebSocket socket(100ms, 100ms);
  bool gaveUp = false;
  socket.setGiveUpAction([&] { gaveUp = true; });
  socket.start(&io_);
  ASSERT_TRUE(runUntil(
      io_, [&] { return log_.contains(kReconnect1); }, 20s));

  // Comes soon after the first tick at about 100 ms. Without it the second tick would follow at
  // about 200 ms and the give-up at about 300 ms, both well within the 5 s of the idle run.
  socket.stop();
  EXPECT_TRUE(runUntilIdle(io_, 5s)) << "no timer and no attempt may be left";
  EXPECT_EQ(log_.count(kReconnect2), 0);
  EXPECT_FALSE(gaveUp);
}

TEST_F(WebSocketTest, StopWhileOpenEndsAllActivity) {
  LocalWsServer server;
  g_websokcet = server.uri();
  // A reconnect tick before the opening (a slow handshake on a busy machine)
  // would make a second attempt: the interval is longer than any opening.
  // A timer left running after stop keeps the loop from running idle.
  WebSocket socket(100ms, 60s);
  socket.start(&io_);
  ASSERT_TRUE(runUntil(
      io_, [&] { return server.messages().size() >= 2; }, 20s));

  socket.stop();
  const size_t sent = server.messages().size();
  server.closeAllConnections();
  EXPECT_TRUE(runUntilIdle(io_, 10s)) << "no heartbeat and no reconnection after stop";
  EXPECT_EQ(server.messages().size(), sent);
  EXPECT_EQ(server.connectionCount(), 1);
  EXPECT_EQ(log_.count(kReconnect1), 0);
}

// The library finishes an attempt on its own; the client may be gone by then.
// Whatever it left is closed, and the loop runs out of work.
TEST_F(WebSocketTest, DestructionLeavesNothingOpenOrRunning) {
  struct Case {
    const char* name;
    bool waitForOpening;
  };
  const Case cases[] = {{"attempt in flight", false}, {"connection open", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    PeerSockets list;
    asio::io_context io;
    LocalWsServer server;
    g_websokcet = server.uri();
    // No reconnect tick before the opening, however slow it is.
    auto socket = std::make_unique<WebSocket>(100ms, 60s, nullptr, &list);
    socket->start(&io);
    if (c.waitForOpening) {
      ASSERT_TRUE(runUntil(
          io, [&] { return server.messages().size() >= 1; }, 20s));
    }
    socket.reset();

    EXPECT_TRUE(runUntilIdle(io, 15s));
    EXPECT_TRUE(server.waitForConnections(1, 5000));
    EXPECT_TRUE(server.waitForOpenConnections(0, 5000)) << "the client closed its connection";
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(log_.count(kConnected), c.waitForOpening ? 1 : 0);
    if (!c.waitForOpening) {
      EXPECT_TRUE(server.messages().empty()) << "an unwanted opening is not greeted";
    }
    EXPECT_EQ(log_.count(kReconnect1), 0);
    EXPECT_EQ(list.size(), 0U) << "a socket closed with its connection is still listed";
  }
}

// The socket is listed from the moment it is connected until the connection
// has ended, so that the end of the process can shut it down from any
// thread: the host then sees the channel close, as when the client closes.
TEST_F(WebSocketTest, ListsTheConnectedSocketUntilTheConnectionEnds) {
  PeerSockets list;
  LocalWsServer server;
  g_websokcet = server.uri();
  {
    // No reconnection within the test.
    WebSocket socket(10000ms, 60000ms, nullptr, &list);
    socket.start(&io_);
    ASSERT_TRUE(runUntil(
        io_, [&] { return server.openConnectionCount() == 1; }, 20s));
    EXPECT_EQ(list.size(), 1U);

    list.shutDownAll();
    EXPECT_TRUE(server.waitForOpenConnections(0, 20000));
    EXPECT_TRUE(runUntil(
        io_, [&] { return log_.contains(kDisconnected); }, 20s));
    EXPECT_EQ(list.size(), 0U);
    socket.stop();
  }
  EXPECT_TRUE(runUntilIdle(io_, 10s));
}

}  // namespace
