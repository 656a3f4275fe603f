// LocalHttpServer: a small HTTP/1.1 server on 127.0.0.1 for tests of code that
// sends requests. It records every request exactly as received (raw bytes and
// parsed fields) before asking a handler for the reply, and answers each
// connection once, with "Connection: close", unless keep-alive is on: then an
// HTTP/1.1 connection serves one request after another until the client
// closes it or asks for "Connection: close", or it stays idle for the idle
// time.
//
// Thread-safe: every member may be called from any thread. Each accepted
// connection is served on a thread of its own, so the handler may run on
// several threads at once and must be thread-safe itself. stop() (and the
// destructor) ends everything, hanging connections included, and joins every
// thread; a handler that is running then is waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace peerkit {

struct HttpRequestRecord {
  std::string raw;  // the exact request bytes as received (request line, headers, body)
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, as sent
  std::string body;                                          // decoded when it came chunked
  // First value, name compared case-insensitively; "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// What the server answers one request with, set up in advance by the test or
// peer that owns the handler.
struct CannedResponse {
  int status = 200;
  std::string reason;  // default from the status
  // Content-Length and "Connection: close" are added unless given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes of filler (spaces) sent after the body without being held in
  // memory; Content-Length counts them.
  long long fillerBytes = 0;
  // The body followed by filler without end and without a Content-Length,
  // until the client goes away or the server stops.
  bool endless = false;
  int delayMs = 0;    // wait before answering
  bool hang = false;  // never answer; the connection stays open until the client or the server closes it
  bool closeWithoutResponse = false;
};

class LocalHttpServer {
 public:
  using Handler = std::function<CannedResponse(const HttpRequestRecord&)>;

  // Null handler: 200 with an empty body. Listens on 127.0.0.1 at `port`, or
  // at a port the kernel chooses when it is 0; throws std::runtime_error when
  // it cannot.
  explicit LocalHttpServer(Handler handler = nullptr, int port = 0);
  // Stops: closes the listener and every connection, joins all threads.
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"
  void setHandler(Handler handler);
  // Keeps HTTP/1.1 connections open between requests (off by default); a
  // connection that has sent nothing for `idle` is closed.
  void setKeepAlive(bool on, std::chrono::milliseconds idle = std::chrono::milliseconds(30000));

  // Whether requests() keeps every request (the default); a server under a
  // long load counts them only.
  void setKeepRequests(bool keep);
  std::vector<HttpRequestRecord> requests() const;
  size_t requestCount() const;
  // Waits until at least `count` requests were recorded; false on time-out.
  bool waitForRequests(size_t count, int timeoutMs) const;
  // Number of connections accepted so far (also those that sent nothing).
  size_t connectionCount() const;
  // Number of connections currently open on the server side.
  size_t openConnectionCount() const;

  // Idempotent. Afterwards no new connection is accepted.
  void stop();

 private:
  struct Connection;

  void acceptLoop();
  void serve(Connection* connection);
  void reapFinished();  // REQUIRES: mutex_ held

  int listenFd_ = -1;
  int wakeRead_ = -1;  // readable once stop() runs; never drained, so it wakes every waiter
  int wakeWrite_ = -1;
  int port_ = 0;
  std::thread acceptThread_;

  // Lock order: stopMutex_ before mutex_.
  std::mutex stopMutex_;
  bool stopped_ = false;  // guarded by stopMutex_

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Handler handler_;                                     // guarded by mutex_
  std::vector<HttpRequestRecord> requests_;             // guarded by mutex_
  std::list<std::unique_ptr<Connection>> connections_;  // guarded by mutex_
  size_t accepted_ = 0;                                 // guarded by mutex_
  size_t open_ = 0;                                     // guarded by mutex_
  bool keepAlive_ = false;                              // guarded by mutex_
  bool keepRequests_ = true;                            // guarded by mutex_
  size_t unkept_ = 0;                                   // guarded by mutex_: requests counted, not kept
  std::chrono::milliseconds keepAliveIdle_{30000};      // guarded by mutex_
  bool stopping_ = false;                               // guarded by mutex_
};

}  // namespace peerkit
