// AsioHttpConnection: one accepted connection of the embedded HTTP server.
// It serves exactly one request: it checks through the server's peer gate
// that the peer's socket belongs to this process's user (another user's
// peer, or one whose owner cannot be found, gets the stock 403 page before
// anything is read), reads and parses the request, refuses a request
// sent by a web page (isForeignWebRequest against the port it was accepted
// on) with the stock 403 page, lets the request handler build the reply of
// any other, writes it and closes. Refusals are logged as the gate allows:
// the first of a kind and peer user in full, the others counted. A
// malformed or oversized request gets the stock 400 page; a peer that takes
// longer than the request time-out to send its request, or to take the
// reply, is dropped.
//
// Its socket is listed in options.peerSockets while it is open.
//
// Event-loop thread only. Each pending operation holds a shared pointer to
// the connection; the manager's set holds one in between. A connection holds
// no read buffer of its own: it waits until its socket is readable and then
// reads into one buffer that every connection of the thread shares.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "http/AsioHttpConnectionManager.h"
#include "http/AsioHttpReply.h"
#include "http/AsioHttpRequest.h"
#include "http/AsioHttpRequestParser.h"
#include "http/AsioHttpServerOptions.h"

class AsioHttpRequestHandler;
class AsioPeerGate;

class AsioHttpConnection : public std::enable_shared_from_this<AsioHttpConnection> {
 public:
  // The manager, handler, gate and options belong to the server and
  // outlive the connection's handlers.
  AsioHttpConnection(asio::ip::tcp::socket socket, AsioHttpConnectionManager& manager, AsioHttpRequestHandler& handler,
                     AsioPeerGate& gate, const AsioHttpServerOptions& options);
  ~AsioHttpConnection();
  AsioHttpConnection(const AsioHttpConnection&) = delete;
  AsioHttpConnection& operator=(const AsioHttpConnection&) = delete;

  void start();
  // Closes the socket; pending operations complete with operation_aborted.
  void stop();

 private:
  void do_read();
  void do_write();
  // Starts a new request time-out, replacing the running one.
  void arm_deadline();
  // The gate's answer: reads the request of a peer of our own user, and
  // refuses any other.
  void onPeerOwner(const PeerOwner& owner);
  bool peerIsOwner(const PeerOwner& owner);
  // True (and logged as the gate allows) when the complete request comes
  // from a web page.
  bool isWebPageRequest();
  std::string remoteText() const;
  // Takes the socket off the peer-socket list, right before it is closed.
  void unlist();

  asio::ip::tcp::socket socket_;
  AsioHttpConnectionManager& connection_manager_;
  AsioHttpRequestHandler& request_handler_;
  AsioPeerGate& gate_;
  const AsioHttpServerOptions& options_;
  uid_t peer_uid_ = 0;  // once the peer passed the check
  AsioHttpRequest request_;
  AsioHttpRequestParser request_parser_;
  AsioHttpReply reply_;
  asio::steady_timer deadline_;
  const std::shared_ptr<AsioHttpConnectionManager::Objects> objects_;
  // Kept apart from options_: the connection may outlive its server.
  PeerSockets* const peerSockets_;
};
