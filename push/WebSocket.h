// WebSocket: keeps a WebSocket connection from the agent to the push host
// (the URI in g_websokcet) open for as long as the agent runs. It greets the
// host with "ping" on every opening, sends the heartbeat
// {"data":null,"type":"backup_disk_ping"} every heartbeat interval after the
// first opening, and after a drop retries every reconnect interval. The
// third reconnect tick without an opening gives up: both timers stop, the
// give-up action runs and the event loop is stopped.
//
// Not thread-safe and lock-free by design: the constructor, start, stop, the
// destructor, the library's handlers and both timer callbacks all run on the
// event loop's thread (construction and start may also run before the loop
// does). The process-wide instance is SingletonInstance<WebSocket>.
//
// After stop() or the give-up nothing of the object runs again: no attempt,
// no frame. A connection attempt still under way when the object is stopped
// or destroyed ends on its own; if it opens after all, it is closed at once.
// Each connection's socket is listed in the given PeerSockets from the
// moment it is connected until the connection has ended (one that the loop
// drops unfinished, as the loop itself is destroyed, stays listed: the
// process's list is shut down before that).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "base/PeerSockets.h"

namespace asio {
class io_context;
}
class RepeatedTimer;

class WebSocket {
 public:
  static constexpr std::chrono::milliseconds kHeartbeatInterval{10000};
  static constexpr std::chrono::milliseconds kReconnectInterval{5000};

  // Binds the client's transport to the loop; throws when it cannot. Tests
  // replace it to simulate a failure.
  using TransportSetup = std::function<void(asio::io_context*)>;

  // Sets up the client endpoint: access log off, handlers registered.
  // Nothing connects before start(). An empty setUpTransport binds the
  // library's transport. peerSockets must outlive every connection, which
  // may outlive the object (until the loop is destroyed).
  explicit WebSocket(std::chrono::milliseconds heartbeatInterval = kHeartbeatInterval,
                     std::chrono::milliseconds reconnectInterval = kReconnectInterval,
                     TransportSetup setUpTransport = nullptr, PeerSockets* peerSockets = &PeerSockets::process());
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Runs in the give-up step, after both timers stopped and before the loop
  // is stopped. Set before start().
  void setGiveUpAction(std::function<void()> action);

  // Starts the reconnect timer, binds the client to the loop and makes the
  // first attempt. Called once; never throws. A transport that cannot be set
  // up is logged and tried again at every reconnect tick, so a client that
  // never got going gives up like one whose host stays away.
  void start(asio::io_context* ioContext);
  // Stops the reconnect timer and then the heartbeat timer; from now on no
  // handler reconnects or sends. The connection itself is left as it is.
  void stop();

  // One connection attempt to g_websokcet.
  void connectSocket();

  // What the status command shows of the push channel. Any thread.
  struct Status {
    bool connected = false;
    // Since the last heartbeat frame went out; negative: none yet.
    double secondsSinceHeartbeat = -1;
    long long reconnectTicks = 0;  // every reconnect tick so far
  };
  Status status() const;

 private:
  struct Impl;
  // Handlers of the library, called through Impl while the object is active.
  using Handle = std::weak_ptr<void>;
  void onConnected(const Handle& handle);
  void onDisconnected(const Handle& handle);
  void onFailed(const Handle& handle);
  void onTextMessageReceived(const Handle& handle, const std::string& payload);
  void onHeartbeatTimer(const std::error_code& ec);
  void onReconnectTimer(const std::error_code& ec);
  void halt();
  // Binds the transport unless it is bound; false (and logged) on failure.
  bool ensureTransport();

  asio::io_context* ioContext_ = nullptr;
  // The client endpoint and the current connection. Shared with every
  // connection the endpoint made, so the library can finish an attempt that
  // outlives this object.
  std::shared_ptr<Impl> impl_;
  int reconnectCount_ = 0;
  std::unique_ptr<RepeatedTimer> heartbeatTimer_;
  std::unique_ptr<RepeatedTimer> reconnectTimer_;
  std::chrono::milliseconds heartbeatInterval_;
  std::chrono::milliseconds reconnectInterval_;
  std::function<void()> giveUpAction_;
  TransportSetup setUpTransport_;
  bool transportReady_ = false;
  // Written on the loop, read by status() from any thread.
  std::atomic<bool> connected_{false};
  std::atomic<std::int64_t> lastHeartbeatNs_{-1};  // steady clock
  std::atomic<long long> reconnectTicks_{0};
};
