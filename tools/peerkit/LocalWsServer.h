// LocalWsServer: a WebSocket server on 127.0.0.1 for tests and the local peer
// kit. It accepts every connection, records each text or binary message it
// receives with the number of its connection and the time it arrived, and
// can send to or close all open connections. It runs on an io_context and a
// thread of its own, started by the constructor; stop() or the destructor
// closes every socket, stops that thread and joins it.
//
// Thread-safe: every member may be called from any thread except the server
// thread itself (a message listener must not call back into the server).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace peerkit {

struct WsMessage {
  int connection;  // 1 for the first connection that opened, 2 for the next, ...
  std::string text;
  std::chrono::steady_clock::time_point time;
};

class LocalWsServer {
 public:
  using MessageListener = std::function<void(const WsMessage&)>;

  // Listens on 127.0.0.1:port; port 0 lets the kernel choose. Throws
  // std::runtime_error when the port cannot be bound.
  explicit LocalWsServer(int port = 0);
  ~LocalWsServer();
  LocalWsServer(const LocalWsServer&) = delete;
  LocalWsServer& operator=(const LocalWsServer&) = delete;

  int port() const;
  // "ws://127.0.0.1:<port>/push"
  std::string uri() const;

  // Called on the server thread for every message, after it was recorded.
  void setMessageListener(MessageListener listener);

  std::vector<WsMessage> messages() const;
  // Waits until at least `count` messages arrived; false on time-out.
  bool waitForMessages(std::size_t count, int timeoutMs) const;
  // Connections that opened so far (closed ones included).
  int connectionCount() const;
  // Connections open right now.
  int openConnectionCount() const;
  // Waits until at least `count` connections opened so far; false on time-out.
  bool waitForConnections(int count, int timeoutMs) const;
  // Waits until exactly `count` connections are open; false on time-out.
  bool waitForOpenConnections(int count, int timeoutMs) const;

  // Starts the close handshake (status 1001, going away) on every open
  // connection. Returns once the close frames are queued.
  void closeAllConnections();
  // Sends `text` as a text frame on every open connection.
  void sendToAll(const std::string& text);
  // Stops listening, closes every socket without a handshake and joins the
  // server thread. Later calls do nothing; the recorded data stays readable.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace peerkit
