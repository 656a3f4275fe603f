// Helpers for the embedded HTTP server's tests: a blocking loopback client,
// a server running its event loop on a test thread, a hold on that loop, a
// clock the test moves, a thread-safe record of the requests the callback
// saw, and clients that run as another user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "http/AsioHttpReply.h"
#include "http/AsioHttpRequest.h"
#include "http/AsioHttpServer.h"

namespace httptest {

// Generous for sanitizer builds on a loaded machine; tests only wait this
// long when they fail.
constexpr int kDeadlineMs = 20000;

// The concatenated bytes of a reply's buffers.
std::string wireBytes(const AsioHttpReply& reply);

// A blocking TCP client on the loopback interface (plain POSIX, so it shares
// nothing with the code under test).
class TestClient {
 public:
  explicit TestClient(unsigned short port, const std::string& address = "127.0.0.1");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends everything; false when the peer is gone.
  bool send(const std::string& bytes);
  void shutdownWrite();
  void close();
  // Reads until the server closes the connection or the time runs out.
  // *closed tells which one happened.
  std::string readUntilClosed(int timeoutMs, bool* closed = nullptr);

 private:
  int fd_ = -1;
};

// An AsioHttpServer on 127.0.0.1 (free port) whose event loop runs on a
// thread of its own. The destructor stops the server and expects the loop
// to run out of work.
class ServerRunner {
 public:
  explicit ServerRunner(const AsioHttpServerOptions& options = AsioHttpServerOptions(),
                        AsioHttpRequestHandler::RequestCallback callback = nullptr);
  ~ServerRunner();
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;

  unsigned short port() const { return server_->port(); }
  // Installs a callback that may answer later; before any request.
  void setDeferringCallback(const AsioHttpRequestHandler::DeferringCallback& callback) {
    server_->setRequestCallback(callback);
  }
  asio::io_context& loop() { return io_; }

  // Runs f on the event loop and returns its result.
  template <typename F>
  auto onLoop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task]() { task(); });
    return result.get();
  }

  std::size_t connectionCount() {
    return onLoop([this]() { return server_->connectionCount(); });
  }
  // Waits until the server holds `count` connections.
  bool waitForConnections(std::size_t count, int timeoutMs = kDeadlineMs);
  // stop(), then waits for the event loop to return. False when it still
  // has work after the deadline.
  bool stopAndJoin(int timeoutMs = kDeadlineMs);

 private:
  asio::io_context io_;
  std::unique_ptr<AsioHttpServer> server_;
  std::future<void> loopDone_;
  std::thread thread_;
  bool joined_ = false;
};

// Holds the event loop in a task of its own from construction until
// release() (or destruction): what connects meanwhile waits in the
// listener's queue, and is accepted in one go afterwards.
class LoopHold {
 public:
  explicit LoopHold(asio::io_context& loop);
  ~LoopHold() { release(); }
  LoopHold(const LoopHold&) = delete;
  LoopHold& operator=(const LoopHold&) = delete;
  void release();

 private:
  std::promise<void> released_;
  bool done_ = false;
};

// A steady clock that stands still until the test moves it; readable from
// any thread.
class TestClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> clock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load())); };
  }
  void advance(std::chrono::nanoseconds by) { now_ += by.count(); }

 private:
  std::atomic<long long> now_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

// The requests a callback received, readable from the test thread.
class RequestRecorder {
 public:
  // A callback that records each request and lets `respond` fill the reply.
  AsioHttpRequestHandler::RequestCallback callback(
      std::function<void(const AsioHttpRequest&, AsioHttpReply*)> respond = nullptr);
  bool waitForCount(std::size_t count, int timeoutMs = kDeadlineMs);
  std::vector<AsioHttpRequest> requests();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AsioHttpRequest> requests_;
};

// Runs in a forked child that switches to `uid`: connects to port, sends
// `request` (if any), reads until the server closes and hands back what it
// read. *ok is false when the child could not do its part.
std::string exchangeAsUser(uid_t uid, unsigned short port, const std::string& request, bool* ok);

// Runs in a forked child that switches to `uid`: `count` times connects to
// port, reads until the server closes and closes its end. The number of
// replies that began with `prefix`, or -1 when the child could not do its
// part.
int connectManyAsUser(uid_t uid, unsigned short port, int count, const std::string& prefix);

}  // namespace httptest
