/*
 * Runs the HTTP server on loopback ports and compares its replies byte for byte, so status line,
 * header order and length are part of what is checked. A typical test starts a ServerRunner with
 * chosen options, lets TestClients send raw request text, reads until the server closes, and then
 * asks the RequestRecorder which requests reached the callback. Because client and server proceed
 * independently, waits on the connection or request count come before steps that depend on the
 * server's state. Refusals are checked from three sides: the reply, an empty recorder and, where
 * the server reports them, the captured log lines.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/PeerSockets.h"
#include "http/AsioHttpServer.h"
#include "tests/http/HttpTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/Process.h"
#include "tests/support/TestDir.h"
#include "tests/support/Wait.h"

namespace {

using httptest::kDeadlineMs;
using httptest::RequestRecorder;
using httptest::ServerRunner;
using httptest::TestClient;
using httptest::wireBytes;

// Far more than the socket buffers of both ends of a connection hold.
constexpr std::size_t kHugeReplySize = 64 * 1024 * 1024;

// The query holds both an escaped slash and a plus, so one request covers both decodings:
// "/a%2Fb+c" becomes "/a/b c". It asks for HTTP/1.1, yet the expected status lines still say
// HTTP/1.0.
const std::string kGet = "GET /backup/start?absPath=/a%2Fb+c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Takes the expected bytes from the server's own stock replies, so a comparison with it shows
// which stock reply was sent, not that its text is right.
std::string stock(AsioHttpReply::status_type status) { return wireBytes(AsioHttpReply::stock_reply(status)); }

// Sends `request` on a new connection and returns everything until the
// server closes it.
std::string exchange(unsigned short port, const std::string& request, bool* closed = nullptr) {
  // These are EXPECT checks because the ASSERT macros return without a value and cannot be used in
  // a function that returns a string. After a failed connect or send the read still runs, and the
  // caller's comparison fails as well.
  TestClient client(port);
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(client.send(request));
  return client.readUntilClosed(kDeadlineMs, closed);
}

// What textReply's reply looks like on the wire.
std::string textOk(const std::string& body) {
  // Content-Type comes first because textReply adds it, and the length follows although textReply
  // never sets one. For the body "GET / " the length is 6.
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Echoes what the server parsed, so that one comparison covers method, decoding and body. The
// second space is written even when the body is empty, which is why the replies expected for GET
// requests end in a space.
void textReply(const AsioHttpRequest& request, AsioHttpReply* reply) {
  reply->headers.push_back({"Content-Type", "text/plain"});
  reply->content = request.method + " " + request.decodedUri + " " + request.content;
}

TEST(AsioHttpServer, ServesOneRequestPerConnectionAndCloses) {
  RequestRecorder recorder;
  ServerRunner runner(AsioHttpServerOptions(), recorder.callback(textReply));
  bool closed = false;
  // The length counts the decoded text: 4 for "GET ", 28 for "/backup/start?absPath=/a/b c" and 1
  // for the trailing space make 33.
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 33\r\n\r\nGET /backup/start?absPath=/a/b c ",
      exchange(runner.port(), kGet, &closed));
  EXPECT_TRUE(closed);
  const auto requests = recorder.requests();
  ASSERT_EQ(1U, requests.size());
  // The request keeps the URI as it was sent beside the decoded one, so decoding must not
  // overwrite it.
  EXPECT_EQ("/backup/start?absPath=/a%2Fb+c", requests[0].uri);
  EXPECT_EQ(1, requests[0].versionMinor);
  EXPECT_TRUE(runner.waitForConnections(0));
  EXPECT_TRUE(runner.stopAndJoin());
}

TEST(AsioHttpServer, WithoutCallbackEveryRequestGetsAnEmpty200) {
  ServerRunner runner;
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", exchange(runner.port(), kGet));
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
            exchange(runner.port(), "POST /x HTTP/1.0\r\nContent-Length: 2\r\n\r\nab"));
}

TEST(AsioHttpServer, MalformedRequestsAndBadEscapesGet400) {
  RequestRecorder recorder;
  ServerRunner runner(AsioHttpServerOptions(), recorder.callback());
  // In order: an escape that is not hexadecimal, an escape cut short, a doubled space before the
  // URI, lines ended by a bare line feed, and a carriage return inside the body. The last body has
  // exactly the four bytes it declares, so its length is not what gets it refused.
  const std::string requests[] = {
      "GET /a%zz HTTP/1.0\r\n\r\n",
      "GET /a%4 HTTP/1.0\r\n\r\n",
      "GET  / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\n\n",
      "POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\na\rbc",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    bool closed = false;
    EXPECT_EQ(stock(AsioHttpReply::bad_request), exchange(runner.port(), request, &closed));
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(recorder.requests().empty());
}

TEST(AsioHttpServer, PostBodyOverSeveralWrites) {
  RequestRecorder recorder;
  ServerRunner runner(AsioHttpServerOptions(), recorder.callback(textReply));
  TestClient client(runner.port());
  // Only four of the ten declared bytes go out here. Waiting for the connection before sending the
  // other six lets the server take it up while the body is incomplete, and the echo must then hold
  // all ten in order.
  ASSERT_TRUE(client.send("POST /backup/addPath HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123"));
  ASSERT_TRUE(runner.waitForConnections(1));
  ASSERT_TRUE(client.send("456789"));
  const std::string reply = client.readUntilClosed(kDeadlineMs);
  EXPECT_EQ(textOk("POST /backup/addPath 0123456789"), reply);
}

TEST(AsioHttpServer, TwoClientsAtOnceAreBothServed) {
  RequestRecorder recorder;
  ServerRunner runner(AsioHttpServerOptions(), recorder.callback(textReply));
  TestClient first(runner.port());
  TestClient second(runner.port());
  // Both requests lack the blank line that ends the header block, so neither can be answered yet.
  // Reaching a count of two therefore proves that the connections are open at the same time.
  ASSERT_TRUE(first.send("GET /first HTTP/1.0\r\n"));
  ASSERT_TRUE(second.send("GET /second HTTP/1.0\r\n"));
  ASSERT_TRUE(runner.waitForConnections(2));
  // The second finishes first: nothing waits for the first.
  ASSERT_TRUE(second.send("\r\n"));
  EXPECT_EQ(textOk("GET /second "), second.readUntilClosed(kDeadlineMs));
  ASSERT_TRUE(first.send("\r\n"));
  EXPECT_EQ(textOk("GET /first "), first.readUntilClosed(kDeadlineMs));
  EXPECT_EQ(2U, recorder.requests().size());
}

TEST(AsioHttpServer, ClientClosingRightAfterSendingStillReachesTheCallback) {
  testsupport::LogCapture log;
  RequestRecorder recorder;
  ServerRunner runner(AsioHttpServerOptions(), recorder.callback(textReply));
  {
    // The client lives only in this block; leaving it ends the connection with the reply unread.
    TestClient client(runner.port());
    // Once the server holds the connection its peer has been checked.
    ASSERT_TRUE(runner.waitForConnections(1));
    ASSERT_TRUE(client.send("GET /backup/quit HTTP/1.0\r\n\r\n"));
  }
  // The callback may run after the client is gone, so the wait must come before element 0 is read
  // from what could still be an empty list.
  ASSERT_TRUE(recorder.waitForCount(1));
  EXPECT_EQ("/backup/quit", recorder.requests()[0].decodedUri);
  EXPECT_TRUE(runner.waitForConnections(0));
  // The failed write left no trace and the server goes on.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(textOk("GET / "), exchange(runner.port(), "GET / HTTP/1.0\r\n\r\n"));
}

TEST(AsioHttpServer, StopClosesTheListenerAndEveryConnection) {
  ServerRunner runner;
  TestClient pending(runner.port());
  // Without the blank line the request stays unfinished, so the stop meets a connection in the
  // middle of a request. It must end with no bytes at all, not even a stock error reply.
  ASSERT_TRUE(pending.send("GET / HTTP/1.0\r\n"));
  ASSERT_TRUE(runner.waitForConnections(1));
  const unsigned short port = runner.port();
  ASSERT_TRUE(runner.stopAndJoin());
  bool closed = false;
  EXPECT_EQ("", pending.readUntilClosed(kDeadlineMs, &closed));
  EXPECT_TRUE(closed);
  TestClient late(port);
  EXPECT_FALSE(late.connected());
}

// The listener and every open connection are listed while they are open,
// so that the end of the process can shut them down from any thread: then a
// connect is refused and an open connection ends for its peer. Whatever the
// server closes leaves the list, so no number there can be one the kernel
// hands out again.
TEST(AsioHttpServer, ListsTheListenerAndEveryOpenConnection) {
  // The server is given a pointer to this list, so the list is declared before the runner and is
  // destroyed after it.
  PeerSockets list;
  AsioHttpServerOptions options;
  options.peerSockets = &list;
  ServerRunner runner(options, textReply);
  // The one entry is the listener. The count returns to 1 after a served connection and rises to 2
  // while the idle one is open.
  EXPECT_EQ(list.size(), 1U);
  EXPECT_EQ(textOk("GET / "), exchange(runner.port(), "GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(runner.waitForConnections(0));
  EXPECT_EQ(list.size(), 1U) << "the connection served and closed is still listed";
  TestClient idle(runner.port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.0\r\n"));
  ASSERT_TRUE(runner.waitForConnections(1));
  EXPECT_EQ(list.size(), 2U);

  // This is called while the server is still running, and the effect is checked from outside: the
  // idle client sees its connection end without a reply, and a new connect is refused. The list is
  // required to be empty only after the runner has stopped.
  list.shutDownAll();
  bool closed = false;
  EXPECT_EQ("", idle.readUntilClosed(kDeadlineMs, &closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ(testsupport::connectOutcome(runner.port(), 5000), ECONNREFUSED);
  ASSERT_TRUE(runner.stopAndJoin());
  EXPECT_EQ(list.size(), 0U);
}

TEST(AsioHttpServer, ConstructionFailuresThrow) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. This server stays alive through the test, so the
  // second one asking for the same port finds it taken.
  AsioHttpServer first(&io, "127.0.0.1", 0);
  EXPECT_THROW(AsioHttpServer(&io, "127.0.0.1", first.port()), std::system_error);
  EXPECT_THROW(AsioHttpServer(&io, "not an address", 0), std::system_error);
  // The largest port is 65535. Cut to 16 bits, 70000 would turn into 4464 and the server would
  // listen there, so the value has to be rejected before it is narrowed.
  EXPECT_THROW(AsioHttpServer(&io, "127.0.0.1", 70000), std::system_error);
}

// Limits low enough to be crossed with short requests: 600 bytes in one header exceed 512, and a
// declared body of 1025 is one byte over 1024.
AsioHttpServerOptions smallLimits() {
  AsioHttpServerOptions options;
  options.limits.maxHeaderBytes = 512;
  options.limits.maxBodyBytes = 1024;
  return options;
}

TEST(AsioHttpServer, OversizeHeaderBlockGets400) {
  RequestRecorder recorder;
  ServerRunner runner(smallLimits(), recorder.callback());
  const std::string request = "GET / HTTP/1.0\r\nX: " + std::string(600, 'v') + "\r\n\r\n";
  EXPECT_EQ(stock(AsioHttpReply::bad_request), exchange(runner.port(), request));
  EXPECT_TRUE(recorder.requests().empty());
}

TEST(AsioHttpServer, DefaultHeaderLimitHolds) {
  RequestRecorder recorder;
  ServerRunner runner(AsioHttpServerOptions(), recorder.callback());
  // Sent while the server answers: it must not wait for the rest.
  TestClient client(runner.port());
  // The result of the send is deliberately not checked: the server may answer and close before it
  // has taken all 71680 filler bytes, which can make the send fail.
  client.send("GET / HTTP/1.0\r\nX: " + std::string(70 * 1024, 'v') + "\r\n\r\n");
  EXPECT_EQ(stock(AsioHttpReply::bad_request), client.readUntilClosed(kDeadlineMs));
  EXPECT_TRUE(recorder.requests().empty());
}

TEST(AsioHttpServer, OversizeDeclaredBodyGets400BeforeTheBodyArrives) {
  RequestRecorder recorder;
  ServerRunner runner(smallLimits(), recorder.callback());
  TestClient client(runner.port());
  // No body byte is sent, so the 400 can only come from the declared length. A server that waited
  // for the body first would leave this client without the reply.
  ASSERT_TRUE(client.send("POST /backup/login HTTP/1.0\r\nContent-Length: 1025\r\n\r\n"));
  EXPECT_EQ(stock(AsioHttpReply::bad_request), client.readUntilClosed(kDeadlineMs));
  EXPECT_TRUE(recorder.requests().empty());
  // A body at the limit is served.
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
            exchange(runner.port(), "POST /x HTTP/1.0\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b')));
  ASSERT_EQ(1U, recorder.requests().size());
  EXPECT_EQ(1024U, recorder.requests()[0].content.size());
}

TEST(AsioHttpServer, IncompleteRequestIsDroppedAfterTheTimeOut) {
  AsioHttpServerOptions options;
  options.requestTimeout = std::chrono::milliseconds(300);
  RequestRecorder recorder;
  ServerRunner runner(options, recorder.callback());
  // Taken before either client connects, so the measured time includes the whole time-out and the
  // lower bound of 300 ms cannot fail merely because the clock was started late.
  const auto start = std::chrono::steady_clock::now();
  // One client never sends a byte and the other stops after its first header line, so the time-out
  // has to cover both waiting for a request and waiting for the rest of one. Neither gets a reply.
  TestClient silent(runner.port());
  TestClient partial(runner.port());
  ASSERT_TRUE(partial.send("GET / HTTP/1.0\r\n"));
  for (TestClient* client : {&silent, &partial}) {
    bool closed = false;
    EXPECT_EQ("", client->readUntilClosed(kDeadlineMs, &closed));
    EXPECT_TRUE(closed);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(runner.waitForConnections(0));
  EXPECT_TRUE(recorder.requests().empty());
}

TEST(AsioHttpServer, TrickleOfBytesDoesNotExtendTheTimeOut) {
  AsioHttpServerOptions options;
  options.requestTimeout = std::chrono::milliseconds(300);
  ServerRunner runner(options);
  TestClient client(runner.port());
  const auto start = std::chrono::steady_clock::now();
  // One header byte every 20 ms, never finishing the request.
  bool closed = false;
  ASSERT_TRUE(client.send("GET / HTTP/1.0\r\nX: "));
  // The 20 ms read is both the pause between bytes and the check for the close. If each byte
  // renewed the time-out, the loop would run until the deadline and leave closed false, which
  // fails the test instead of hanging it.
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kDeadlineMs)) {
    client.send("v");
    EXPECT_EQ("", client.readUntilClosed(20, &closed));
  }
  EXPECT_TRUE(closed);
}

TEST(AsioHttpServer, ReplyNotTakenIsDroppedAfterTheTimeOut) {
  AsioHttpServerOptions options;
  options.requestTimeout = std::chrono::milliseconds(300);
  RequestRecorder recorder;
  ServerRunner runner(options, recorder.callback([](const AsioHttpRequest&, AsioHttpReply* reply) {
    reply->content.assign(kHugeReplySize, 'x');
  }));
  TestClient client(runner.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n"));
  // Waiting for the callback first matters: the connection count is also zero before the server
  // has accepted anything, so the next check could otherwise pass too early.
  ASSERT_TRUE(recorder.waitForCount(1));
  // The client does not read; the server lets go all the same.
  EXPECT_TRUE(runner.waitForConnections(0));
  bool closed = false;
  // What can still be read is what had already been sent when the server gave up, so it must be
  // less than the full 64 MiB.
  EXPECT_LT(client.readUntilClosed(kDeadlineMs, &closed).size(), kHugeReplySize);
  EXPECT_TRUE(closed);
}

TEST(AsioHttpServer, PeerOfAnotherUserGets403BeforeAnyRequestIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  testsupport::LogCapture log;
  RequestRecorder recorder;
  ServerRunner runner(AsioHttpServerOptions(), recorder.callback());
  // The empty request shows that the 403 does not wait for any input; the complete one shows that
  // a valid request from that user is still not passed on.
  for (const std::string request : {"", "GET /backup/quit HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    bool ok = false;
    EXPECT_EQ(stock(AsioHttpReply::forbidden), httptest::exchangeAsUser(65534, runner.port(), request, &ok));
    EXPECT_TRUE(ok);
  }
  EXPECT_TRUE(recorder.requests().empty());
  // The first in full, the second counted for the summary.
  EXPECT_EQ(1, log.countContaining("the peer belongs to user 65534"));
  // The same user is served as before.
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", exchange(runner.port(), kGet));
  EXPECT_EQ(1U, recorder.requests().size());
  // Stopping tells the count that waits for its summary.
  ASSERT_TRUE(runner.stopAndJoin());
  EXPECT_EQ(1, log.countContaining("refused 1 more HTTP connection of user 65534 in the last "));
}

TEST(AsioHttpServer, UnknownOrForeignPeerOwnerIsRefused) {
  // Each case pairs a way of looking up the peer's owner with the log level expected for the
  // refusal. An owner who is known but different is a warning; not being able to tell is an error.
  // The client gets the same 403 in each case.
  const struct {
    const char* name;
    AsioHttpServerOptions::PeerOwnerLookup lookup;
    spdlog::level::level_enum level;
  } cases[] = {
      {"owner unknown",
       [](const asio::ip::tcp::socket&) {
         return PeerOwner{PeerOwner::notFound, 0};
       },
       spdlog::level::err},
      {"no lookup", nullptr, spdlog::level::err},
      {"another owner",
       [](const asio::ip::tcp::socket&) {
         // Adding one gives an id that differs from the user running the test, whoever that is.
         return PeerOwner{PeerOwner::found, ::geteuid() + 1};
       },
       spdlog::level::warn},
      // Nor can the tables tell, as no peer lies behind these tuples.
      {"lookup unavailable, tables unreadable", [](const asio::ip::tcp::socket&) { return PeerOwner{}; },
       spdlog::level::err},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    AsioHttpServerOptions options;
    options.peerOwnerLookup = c.lookup;
    // Reports failure, so no case can learn the owner from the socket tables instead of from its
    // lookup.
    options.socketTableReader = [](SocketTables*) { return false; };
    RequestRecorder recorder;
    ServerRunner runner(options, recorder.callback());
    EXPECT_EQ(stock(AsioHttpReply::forbidden), exchange(runner.port(), kGet));
    EXPECT_TRUE(recorder.requests().empty());
    // Asserted, not just expected, because the next lines read element 0.
    ASSERT_EQ(1U, log.lines().size());
    EXPECT_EQ(c.level, log.lines()[0].level);
    // Position 0 means the line starts with this text. The comparison stops at the colon because
    // the client's port differs from run to run.
    EXPECT_EQ(0U, log.lines()[0].text.find("refused HTTP connection from 127.0.0.1:")) << log.lines()[0].text;
  }
}

TEST(AsioHttpServer, WebPageRequestsGetTheStock403AndNeverReachTheCallback) {
  testsupport::LogCapture log;
  RequestRecorder recorder;
  ServerRunner runner(AsioHttpServerOptions(), recorder.callback());
  const std::string own = std::to_string(runner.port());
  // The Host header names this server correctly, but the Origin has another host name and port.
  // Being on the same machine is therefore not enough to count as the server's own origin.
  const std::string handshake =
      "GET /backup/deletePath?absPath=/f HTTP/1.1\r\nHost: 127.0.0.1:" + own +
      "\r\nOrigin: http://localhost:18471\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  EXPECT_EQ(stock(AsioHttpReply::forbidden), exchange(runner.port(), handshake));
  EXPECT_EQ(stock(AsioHttpReply::forbidden),
            exchange(runner.port(), "POST /backup/login HTTP/1.0\r\nOrigin: null\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_TRUE(recorder.requests().empty());
  // Two requests were refused but only the first is logged in full; the second appears in the
  // summary written when the runner stops.
  EXPECT_EQ(1, log.countContaining("refused a request sent by a web page: "));

  // The endpoint's own origin and native clients are served.
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
            exchange(runner.port(), "GET / HTTP/1.0\r\nOrigin: http://127.0.0.1:" + own + "\r\n\r\n"));
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", exchange(runner.port(), kGet));
  EXPECT_EQ(2U, recorder.requests().size());
  ASSERT_TRUE(runner.stopAndJoin());
  EXPECT_EQ(1, log.countContaining("refused 1 more request sent by web pages in the last "));

  // The same handshake passes once the guard is off, which shows that the Origin check alone
  // caused the earlier 403. The upgrade is not taken up: the reply is the ordinary empty 200.
  AsioHttpServerOptions open;
  open.refuseWebPages = false;
  ServerRunner unguarded(open);
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", exchange(unguarded.port(), handshake));
}

TEST(AsioHttpServer, ListensWithTheSystemsLargestBacklog) {
  const std::string somaxconn = testsupport::readFile("/proc/sys/net/core/somaxconn");
  ServerRunner runner;
  // For a listening socket ss shows the backlog as Send-Q.
  testsupport::ProcessOptions options;
  // The filter leaves only this server's port and -H drops the heading, so the first line read is
  // the listening socket itself.
  options.argv = {"/usr/bin/ss", "-ltnH", "sport = :" + std::to_string(runner.port())};
  testsupport::ChildProcess ss(options);
  const std::string line = ss.readAll(10000);
  std::istringstream fields(line);
  std::string state, recvQ, sendQ;
  fields >> state >> recvQ >> sendQ;
  EXPECT_EQ(state, "LISTEN") << line;
  // The kernel cuts a requested backlog down to somaxconn, so equality means that the server asked
  // for at least that much.
  EXPECT_EQ(std::stol(sendQ), std::stol(somaxconn)) << line;
}

// A listening socket with a connection waiting stays readable: an accept
// that fails for lack of descriptors must not be retried in a busy loop.
TEST(AsioHttpServer, AcceptPausesWhileOutOfDescriptors) {
  testsupport::LogCapture log;
  AsioHttpServerOptions options;
  // With a 50 ms pause, the one second measured below has room for about twenty retries, yet only
  // one log line is expected.
  options.acceptPause = std::chrono::milliseconds(50);
  RequestRecorder recorder;
  ServerRunner runner(options, recorder.callback());
  // The client's socket is made first; it connects once no descriptor is left.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(runner.port());

  testsupport::NoFreeDescriptors exhausted;
  // Connecting uses the descriptor made above, and the kernel completes the handshake from the
  // listen queue without an accept. It therefore succeeds although the server cannot take the
  // connection.
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  timespec before{};
  // This clock adds up the CPU time of the whole process, including the server's threads, while
  // sleeping costs next to nothing. A busy accept loop would use close to a full second, well over
  // the 0.3 allowed.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  // The CPU time spent over this second is what is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  timespec after{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  exhausted.release();
  ASSERT_EQ(connected, 0);

  // The nanosecond difference may be negative and is then offset by the seconds: from 1.9 s to 2.1
  // s gives 1 + (0.1 - 0.9) = 0.2.
  const double cpu = static_cast<double>(after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_LT(cpu, 0.3) << "CPU seconds spent while accepts failed";
  EXPECT_EQ(1, log.countContaining("cannot accept connections: ")) << "said once per pause";
  // Descriptors again: the waiting connection is served.
  ASSERT_EQ(static_cast<ssize_t>(kGet.size()), ::send(client, kGet.data(), kGet.size(), MSG_NOSIGNAL));
  std::string reply;
  char buffer[4096];
  // Ends when recv returns 0 at the server's close, or a negative value on an error, so it relies
  // on the server closing after its one reply.
  for (ssize_t got; (got = ::recv(client, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(got));
  ::close(client);
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", reply);
  EXPECT_TRUE(log.waitFor("accepting connections again", kDeadlineMs));
}

}  // namespace
// Beyond maxConnections open at once, a connection gets the stock 503 page
// and is closed, so idle connections cannot pile up; once fewer are open,
// connections are served again. Each way is said once.
TEST(AsioHttpServer, ConnectionsBeyondTheLimitGetThe503PageAtOnce) {
  testsupport::LogCapture log;
  AsioHttpServerOptions options;
  options.maxConnections = 3;
  RequestRecorder recorder;
  ServerRunner runner(options, recorder.callback());
  // Holds the clients so that their connections stay open while the limit is tested; dropping one
  // would free a place.
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<TestClient>(runner.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // A successful connect only means that the kernel queued the connection. The server itself must
  // hold three before the next client can count as one too many.
  ASSERT_TRUE(runner.waitForConnections(3));
  // Written out in full, unlike the other error replies, so this also checks the page text. The
  // body is 105 bytes long.
  const std::string refused =
      "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 105\r\nContent-Type: text/html\r\n\r\n"
      "<html><head><title>Service Unavailable</title></head><body><h1>503 Service Unavailable</h1></body></html>";
  for (int i = 0; i < 2; ++i) {
    TestClient extra(runner.port());
    ASSERT_TRUE(extra.connected());
    // The extra client sends nothing, so the page has to come without waiting for a request.
    // Refused connections must not stay in the count, which is checked to be still three.
    EXPECT_EQ(extra.readUntilClosed(kDeadlineMs), refused);
  }
  EXPECT_EQ(runner.connectionCount(), 3u);
  EXPECT_EQ(log.countContaining("3 connections are open: further ones get the 503 page until fewer are"), 1);

  // One close brings the count from three to two, below the limit. The wait is needed because a
  // client connecting before the server notices the close would be refused too.
  idle.front()->close();
  ASSERT_TRUE(runner.waitForConnections(2));
  TestClient served(runner.port());
  ASSERT_TRUE(served.send(kGet));
  EXPECT_EQ(served.readUntilClosed(kDeadlineMs), "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(log.waitFor("serving connections again (2 refused)", kDeadlineMs));
}

// A callback that answers later: the connection writes nothing when the
// callback returns, and the reply goes out when it is completed on the loop,
// with its Content-Length; one whose client went away meanwhile is dropped.
TEST(AsioHttpServer, ADeferredReplyGoesOutWhenCompleted) {
  ServerRunner runner;
  // Guards the list of pending replies, which the callback fills while the test body polls its
  // size.
  std::mutex mutex;
  std::vector<std::shared_ptr<AsioDeferredReply>> pending;
  runner.setDeferringCallback(
      [&](const AsioHttpRequest&, AsioHttpReply* reply, const AsioHttpRequestHandler::Defer& defer) {
        // Once defer has been called, the reply passed to the callback must be ignored; if this
        // text reached the client, the final comparison would fail.
        reply->content = "not this one";
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(defer());
      });
  const auto pendingCount = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return pending.size();
  };
  TestClient waiting(runner.port());
  ASSERT_TRUE(waiting.send(kGet));
  TestClient leaving(runner.port());
  ASSERT_TRUE(leaving.send(kGet));
  // Both requests must have been deferred before one client leaves, otherwise the close could come
  // before the callback and the case of a vanished client would not be tested.
  ASSERT_TRUE(testsupport::waitUntil([&] { return pendingCount() == 2; }, kDeadlineMs));
  leaving.close();
  ASSERT_TRUE(runner.waitForConnections(2)) << "a deferred connection waits for its reply";
  runner.onLoop([&] {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& later : pending) {
      AsioHttpReply reply;
      reply.content = "later";
      // Completes the reply of the departed client as well as that of the waiting one. The first
      // must be dropped without disturbing the second, and the count falling to zero at the end
      // shows that both connections were released.
      later->complete(std::move(reply));
      // Only the first completion counts.
      AsioHttpReply again;
      again.content = "again";
      later->complete(std::move(again));
    }
    return true;
  });
  EXPECT_EQ(waiting.readUntilClosed(kDeadlineMs), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nlater");
  EXPECT_TRUE(runner.waitForConnections(0));
}
