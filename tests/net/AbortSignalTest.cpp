#include "net/AbortSignal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/CUrlHttpClient.h"
#include "tests/net/NetTestUtil.h"
#include "tests/support/Wait.h"
#include "tools/peerkit/LocalHttpServer.h"

using peerkit::CannedResponse;
using peerkit::HttpRequestRecord;
using peerkit::LocalHttpServer;

namespace {

constexpr char kAbortedText[] = "Transfer aborted by its abort signal";
// Far below the total time-outs of 20 and 30 seconds set in the tests, so a transfer that ends
// within it was ended by the abort and not by a time-out.
constexpr long long kPromptMs = 1000;

// Lets the server take the request and then stay silent, which leaves the client waiting for a
// reply.
CannedResponse hang(const HttpRequestRecord&) {
  CannedResponse response;
  response.hang = true;
  return response;
}

struct Outcome {
  bool ok = true;
  int curlResult = -1;
  std::string error;
  std::chrono::steady_clock::time_point end;
  long long afterAbortMs = 0;  // from the abort to the transfer's return
};

// Attaches the client to `signal` and aims it at url, with an overall limit
// that only guards: the abort must come long before it.
void attach(CUrlHttpClient& client, AbortSignal& signal, const std::string& url, long limitMs = 30000) {
  client.setAbortSignal(&signal);
  client.setUrl(url);
  client.setTotalTimeout(limitMs);
}

// Runs one transfer of `client` on its own thread; the future gives how it
// ended.
std::future<Outcome> transferAsync(CUrlHttpClient* client, std::function<bool(CUrlHttpClient&)> transfer) {
  return std::async(std::launch::async, [client, transfer = std::move(transfer)] {
    Outcome outcome;
    outcome.ok = transfer(*client);
    outcome.curlResult = client->getCurlResult();
    outcome.error = client->errorString();
    outcome.end = std::chrono::steady_clock::now();
    return outcome;
  });
}

std::future<Outcome> postAsync(CUrlHttpClient* client, std::string body) {
  return transferAsync(client, [body = std::move(body)](CUrlHttpClient& c) { return c.doPost(body, 5000); });
}

// Aborts `signal` and waits for every pending transfer, each at most
// `limit`; the outcomes come in the same order. A transfer that has not
// returned by then fails the assertion.
::testing::AssertionResult abortAndWait(AbortSignal& signal, std::vector<std::future<Outcome>>& pending,
                                        std::vector<Outcome>* outcomes,
                                        std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto abortedAt = std::chrono::steady_clock::now();
  signal.abort();
  outcomes->clear();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].wait_for(limit) != std::future_status::ready) {
      return ::testing::AssertionFailure()
             << "transfer " << i << " has not returned " << limit.count() << " s after the abort";
    }
    Outcome outcome = pending[i].get();
    outcome.afterAbortMs = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.end - abortedAt).count();
    outcomes->push_back(std::move(outcome));
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult abortAndWait(AbortSignal& signal, std::future<Outcome> pending, Outcome* outcome,
                                        std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::vector<std::future<Outcome>> one;
  one.push_back(std::move(pending));
  std::vector<Outcome> outcomes;
  ::testing::AssertionResult returned = abortAndWait(signal, one, &outcomes, limit);
  if (returned) *outcome = outcomes.front();
  return returned;
}

// Whether the transfer failed within a second of the abort, saying the abort
// was the cause.
::testing::AssertionResult endedByTheAbort(const Outcome& outcome) {
  if (outcome.afterAbortMs >= kPromptMs || outcome.ok || outcome.curlResult != CURLE_ABORTED_BY_CALLBACK ||
      outcome.error != kAbortedText) {
    return ::testing::AssertionFailure() << "returned " << outcome.afterAbortMs << " ms after the abort, "
                                         << (outcome.ok ? "succeeded" : "failed") << ", libcurl result "
                                         << outcome.curlResult << ", error \"" << outcome.error << "\"";
  }
  return ::testing::AssertionSuccess();
}

// Posts on its own thread, aborts once the server has the request, and
// tells whether the post then ended by the abort.
::testing::AssertionResult abortAPostInFlight(LocalHttpServer& server, AbortSignal& signal, CUrlHttpClient& client,
                                              Outcome* outcome, std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::future<Outcome> pending = postAsync(&client, "payload");
  if (!server.waitForRequests(1, 10000)) return ::testing::AssertionFailure() << "the post never reached the server";
  ::testing::AssertionResult returned = abortAndWait(signal, std::move(pending), outcome, limit);
  return returned ? endedByTheAbort(*outcome) : returned;
}

TEST(AbortSignal, EndsATransferWaitingOnASilentPeerAndResets) {
  LocalHttpServer server(&hang);
  AbortSignal signal;
  CUrlHttpClient client;
  attach(client, signal, server.baseUrl());
  Outcome outcome;
  EXPECT_TRUE(abortAPostInFlight(server, signal, client, &outcome));
  RecordProperty("abort_to_return_ms", std::to_string(outcome.afterAbortMs));

  // Aborted stays aborted until reset; then the same client works again.
  EXPECT_TRUE(signal.aborted());
  EXPECT_FALSE(client.doPost("refused", 5000));
  signal.reset();
  EXPECT_FALSE(signal.aborted());
  server.setHandler(nullptr);
  EXPECT_TRUE(client.doPost("again", 5000)) << client.errorString();
  EXPECT_EQ(client.responseCode(), 200);
  EXPECT_EQ(client.errorString(), "");
  const std::vector<HttpRequestRecord> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, "again");
}

// A reply that streams without end is ended by an abort at once, and by the
// client's size limit without one.
TEST(AbortSignal, EndsAReplyThatStreamsWithoutEnd) {
  LocalHttpServer server([](const HttpRequestRecord&) {
    CannedResponse endless;
    endless.body = "x";
    endless.endless = true;
    return endless;
  });
  AbortSignal signal;
  CUrlHttpClient client;
  attach(client, signal, server.baseUrl());
  // The reply streams from the moment the request is recorded.
  Outcome outcome;
  EXPECT_TRUE(abortAPostInFlight(server, signal, client, &outcome));

  signal.reset();
  client.setMaxResponseBytes(256 * 1024);
  EXPECT_FALSE(client.doPost("again", 5000));
  EXPECT_EQ(client.errorString(), "the response body is larger than 262144 bytes");
  EXPECT_LE(client.responseBody().size(), 256u * 1024);
}

TEST(AbortSignal, EndsATransferWithProgressReportingOff) {
  // Without the progress function only the shut-down socket wakes libcurl.
  LocalHttpServer server(&hang);
  AbortSignal signal;
  CUrlHttpClient client;
  attach(client, signal, server.baseUrl(), 20000);
  ASSERT_TRUE(client.setCurlOptionInt(CURLOPT_NOPROGRESS, 1L));
  Outcome outcome;
  ASSERT_TRUE(abortAPostInFlight(server, signal, client, &outcome, std::chrono::seconds(30)));
}

TEST(AbortSignal, TransferStartedAfterAbortFailsWithoutConnecting) {
  LocalHttpServer server;
  AbortSignal signal;
  // The signal is aborted before the client even knows it, so attaching must pick up the present
  // state and not just later aborts.
  signal.abort();
  CUrlHttpClient client;
  client.setAbortSignal(&signal);
  client.setUrl(server.baseUrl());
  // Meant for the next transfer only; the end of the test checks that the refused one consumed it.
  client.addQueryHeader("X-Queued", "1");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.doPost("x", 5000));
  EXPECT_LT(nettest::millisecondsSince(start), 500);
  EXPECT_EQ(client.getCurlResult(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(client.errorString(), kAbortedText);
  EXPECT_FALSE(client.doGet("", 5000));
  // Covers the refused post and the refused get: neither opened a connection.
  EXPECT_EQ(server.connectionCount(), 0u);

  // The refused transfer still used up its settings.
  signal.reset();
  ASSERT_TRUE(client.doPost("y", 5000)) << client.errorString();
  const std::vector<HttpRequestRecord> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].hasHeader("X-Queued"));
}

TEST(AbortSignal, EndsAnUploadBlockedOnAPeerThatNeverReads) {
  // A listener that never accepts: the kernel takes the connection and the
  // first bytes, then the client blocks with a full send buffer.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  AbortSignal signal;
  CUrlHttpClient client;
  attach(client, signal, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  std::atomic<bool> sending{false};
  client.setProgressCallback(
      [](void* flag, double, double, double, double uploadNow) {
        if (uploadNow > 0) static_cast<std::atomic<bool>*>(flag)->store(true);
        return 0;
      },
      &sending);

  std::future<Outcome> pending =
      transferAsync(&client, [](CUrlHttpClient& c) { return c.doUpload("", std::string(24u << 20, 'u'), 5000); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return sending.load(); }, 10000, 5));
  Outcome outcome;
  ASSERT_TRUE(abortAndWait(signal, std::move(pending), &outcome));
  EXPECT_TRUE(endedByTheAbort(outcome));
  ::close(listener);
}

TEST(AbortSignal, OneSignalEndsTheTransfersOfSeveralClients) {
  LocalHttpServer server(&hang);
  AbortSignal signal;
  constexpr int kClients = 3;
  std::vector<std::unique_ptr<CUrlHttpClient>> clients;
  std::vector<std::future<Outcome>> pending;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<CUrlHttpClient>());
    attach(*clients.back(), signal, server.baseUrl());
    pending.push_back(postAsync(clients.back().get(), "client " + std::to_string(i)));
  }
  ASSERT_TRUE(server.waitForRequests(kClients, 10000));
  std::vector<Outcome> outcomes;
  ASSERT_TRUE(abortAndWait(signal, pending, &outcomes));
  for (const Outcome& outcome : outcomes) EXPECT_TRUE(endedByTheAbort(outcome));
}

TEST(AbortSignal, DetachedClientIsNotAffected) {
  LocalHttpServer server;
  AbortSignal signal;
  CUrlHttpClient client;
  client.setUrl(server.baseUrl());
  client.setAbortSignal(&signal);
  ASSERT_TRUE(client.doPost("attached", 5000));
  // Detaching after a successful post shows that the client also lets go of a signal it has
  // already used.
  client.setAbortSignal(nullptr);
  signal.abort();
  EXPECT_TRUE(client.doPost("detached", 5000)) << client.errorString();
  // Both posts arrived, the second one after the abort.
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST(AbortSignal, ForgetsTheSocketsOfClientsThatLeftIt) {
  // A kept-alive connection stays registered while its client is attached.
  // Once the client detaches or is destroyed, an abort must not shut down
  // whatever the kernel hands out next under the same descriptor number.
  LocalHttpServer server([](const HttpRequestRecord&) {
    CannedResponse response;
    response.headers = {{"Connection", "keep-alive"}};
    response.body = "kept";
    return response;
  });
  // Both ways of leaving are tried: detaching first, and being destroyed while still attached.
  for (const bool detachFirst : {true, false}) {
    AbortSignal signal;
    // Lives outside the block, so the descriptor number is still known after the client is gone.
    curl_socket_t used = CURL_SOCKET_BAD;
    {
      CUrlHttpClient client;
      client.setAbortSignal(&signal);
      ASSERT_TRUE(client.doGet(server.baseUrl(), 5000)) << client.errorString();
      ASSERT_EQ(curl_easy_getinfo(client.getCurlHandle(), CURLINFO_ACTIVESOCKET, &used), CURLE_OK);
      ASSERT_NE(used, CURL_SOCKET_BAD) << "libcurl kept no connection";
      if (detachFirst) client.setAbortSignal(nullptr);
    }
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::dup3(pair[0], used, O_CLOEXEC), used);
    signal.abort();
    // Had the signal shut down this descriptor, the send would fail and return -1; MSG_NOSIGNAL
    // keeps that from killing the process with SIGPIPE.
    EXPECT_EQ(::send(used, "x", 1, MSG_NOSIGNAL), 1) << (detachFirst ? "detached" : "destroyed");
    char byte = 0;
    EXPECT_EQ(::recv(pair[1], &byte, 1, 0), 1);
    ::close(used);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(AbortSignal, AbortRacingTransfersEndsEachCleanly) {
  // Aborts land before, during and after short exchanges; each transfer
  // either completes or reports the abort, and none is left waiting.
  LocalHttpServer server([](const HttpRequestRecord&) {
    CannedResponse response;
    response.delayMs = 15;
    response.body = "ok";
    return response;
  });
  AbortSignal signal;
  CUrlHttpClient client;
  attach(client, signal, server.baseUrl());
  int completed = 0;
  int aborted = 0;
  for (int round = 0; round < 20; ++round) {
    std::future<Outcome> pending = postAsync(&client, "round " + std::to_string(round));
    // The abort lands at another moment of the exchange each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 2));
    Outcome outcome;
    ASSERT_TRUE(abortAndWait(signal, std::move(pending), &outcome)) << round;
    EXPECT_LT(outcome.afterAbortMs, kPromptMs) << round;
    if (outcome.ok) {
      ++completed;
      EXPECT_EQ(client.responseBody(), "ok");
    } else {
      ++aborted;
      EXPECT_EQ(outcome.curlResult, CURLE_ABORTED_BY_CALLBACK) << round << ": " << outcome.error;
    }
    signal.reset();
  }
  EXPECT_GT(aborted, 0);
  EXPECT_EQ(completed + aborted, 20);
}

}  // namespace
