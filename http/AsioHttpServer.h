// AsioHttpServer: the embedded HTTP/1.0 server. It listens on one address
// and port on the process's event loop and serves one request per
// connection through the request callback (see AsioHttpConnection).
//
// The listening socket and every open connection are listed in
// options.peerSockets while they are open.
//
// Threads: the constructor and setRequestCallback run before the loop
// serves connections (or on the loop thread); stop() may be called from any
// thread and posts its work to the loop; close() and everything else run on
// the loop thread, or once the loop no longer runs. Destroy the server on
// the loop thread or once the loop no longer runs, after stop().
#pragma once

#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "http/AsioHttpConnectionManager.h"
#include "http/AsioHttpRequestHandler.h"
#include "http/AsioHttpServerOptions.h"
#include "http/AsioPeerGate.h"

class AsioHttpServer {
 public:
  // Opens, configures (reuse-address), binds and listens (with the system's
  // largest backlog) on address (an IPv4 or IPv6 literal) and port, then arms
  // the first accept. Failures throw std::system_error. Port 0 picks a free
  // port. An accept that fails for lack of descriptors or memory pauses
  // accepting for options.acceptPause instead of failing again at once.
  AsioHttpServer(asio::io_context* ioContext, const std::string& address, int port);
  AsioHttpServer(asio::io_context* ioContext, const std::string& address, int port,
                 const AsioHttpServerOptions& options);
  ~AsioHttpServer();
  AsioHttpServer(const AsioHttpServer&) = delete;
  AsioHttpServer& operator=(const AsioHttpServer&) = delete;

  void setRequestCallback(const AsioHttpRequestHandler::RequestCallback& callback);
  void setRequestCallback(const AsioHttpRequestHandler::DeferringCallback& callback);

  // Posts to the loop: close(), then log the refusals not told yet. Returns
  // at once.
  void stop();
  // Closes the acceptor, then every connection, now: a connect is refused
  // from here on and each peer sees its connection closed. Later calls do
  // nothing.
  void close();

  // The port the server listens on. Any thread.
  unsigned short port() const { return port_; }
  // Live connections. Loop thread only.
  std::size_t connectionCount() const { return connection_manager_.size(); }

 private:
  void do_accept();
  void pauseAccepting(const std::error_code& error);
  // A connection beyond maxConnections: the stock 503 page, then closed.
  void refuseBeyondLimit(asio::ip::tcp::socket& socket);

  asio::io_context* io_context_;
  asio::ip::tcp::acceptor acceptor_;
  AsioHttpConnectionManager connection_manager_;
  AsioHttpRequestHandler request_handler_;
  const AsioHttpServerOptions options_;
  // After options_, which it reads.
  AsioPeerGate peer_gate_;
  unsigned short port_ = 0;
  asio::steady_timer acceptPause_;
  bool acceptPaused_ = false;
  // Refusing connections beyond maxConnections since the first one, and how
  // many; the warning and the line when it ends are logged for such a spell
  // only when the gate lets its first refusal be logged, else the gate
  // counts them.
  bool refusing_ = false;
  bool refusingLogged_ = false;
  std::size_t refused_ = 0;
};
