/*
 * Keeps one accept chain running on the loop: a completed accept hands its socket to the
 * connection manager, or answers it with the 503 page at the connection limit, and arms the next
 * accept. When descriptors or memory run out, a timer takes the accept's place, so either an
 * accept or a pause is pending, not both. Closing the acceptor ends the chain, because both
 * handlers check that it is open before going on. The refusal spell and the pause each keep a flag
 * across accepts, so that their start and end are logged rather than each event.
 */
#include "http/AsioHttpServer.h"

#include <asio/write.hpp>

#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <spdlog/spdlog.h>

#include "http/AsioHttpConnection.h"

AsioHttpServer::AsioHttpServer(asio::io_context* ioContext, const std::string& address, int port)
    : AsioHttpServer(ioContext, address, port, AsioHttpServerOptions()) {}

AsioHttpServer::AsioHttpServer(asio::io_context* ioContext, const std::string& address, int port,
                               const AsioHttpServerOptions& options)
    : io_context_(ioContext),
      acceptor_(*ioContext),
      options_(options),
      peer_gate_(*ioContext, options_),
      acceptPause_(*ioContext) {
  // Checked before the cast below, which would wrap: 65536 would become 0 and silently pick a free
  // port.
  if (port < 0 || port > 65535) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "port");
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  // The kernel caps the backlog at net.core.somaxconn: asking for the most
  // gives the system's maximum.
  acceptor_.listen(std::numeric_limits<int>::max());
  // Read back from the socket because port 0 is replaced by a real port only in bind.
  port_ = acceptor_.local_endpoint().port();
  do_accept();
  // Last: the acceptor of a constructor that throws is closed unlisted.
  options_.peerSockets->add(acceptor_.native_handle());
}

AsioHttpServer::~AsioHttpServer() {
  if (acceptor_.is_open()) options_.peerSockets->remove(acceptor_.native_handle());
}

void AsioHttpServer::setRequestCallback(const AsioHttpRequestHandler::RequestCallback& callback) {
  request_handler_.setRequestCallback(callback);
}

void AsioHttpServer::setRequestCallback(const AsioHttpRequestHandler::DeferringCallback& callback) {
  request_handler_.setRequestCallback(callback);
}

void AsioHttpServer::stop() {
  // The posted handler holds a plain pointer to the server, which must therefore live until the
  // handler has run.
  asio::post(*io_context_, [this]() {
    close();
    peer_gate_.stop();
  });
}

void AsioHttpServer::close() {
  // Unlisted while the descriptor is still ours: once closed, its number may be reused by another
  // socket. The check also keeps a second call from removing it again.
  if (acceptor_.is_open()) options_.peerSockets->remove(acceptor_.native_handle());
  std::error_code ignored;
  acceptor_.close(ignored);
  acceptPause_.cancel();
  connection_manager_.stop_all();
}

namespace {

// Failures that the next accept would meet again at once: the waiting
// connection keeps the listening socket readable until resources free up.
bool outOfResources(const std::error_code& error) {
  // The first two are the process's own descriptor limit and the system-wide one. Errors not
  // listed here, such as a connection aborted before it was accepted, let the next accept follow
  // at once.
  return error == asio::error::no_descriptors || error == std::errc::too_many_files_open_in_system ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

}  // namespace

void AsioHttpServer::do_accept() {
  acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
    // Closed by stop(): accept nothing more.
    if (!acceptor_.is_open()) return;
    if (error && outOfResources(error)) {
      pauseAccepting(error);
      return;
    }
    if (!error) {
      peer_gate_.logDue();
      if (acceptPaused_) {
        acceptPaused_ = false;
        spdlog::info("accepting connections again");
      }
      // The new socket is not counted yet: with a limit of 512, the 513th connection is the first
      // refused.
      if (connection_manager_.size() >= options_.maxConnections) {
        refuseBeyondLimit(socket);
      } else {
        // The first connection served again ends the spell. Its count is logged only if its
        // warning was; otherwise the count stays with the gate for a summary.
        if (refusing_) {
          refusing_ = false;
          if (refusingLogged_) {
            spdlog::info("serving connections again ({} refused)", refused_);
            peer_gate_.told(RefusalKind::beyondLimit, 0);
          }
          refused_ = 0;
        }
        connection_manager_.start(std::make_shared<AsioHttpConnection>(std::move(socket), connection_manager_,
                                                                       request_handler_, peer_gate_, options_));
      }
    }
    do_accept();
  });
}

void AsioHttpServer::refuseBeyondLimit(asio::ip::tcp::socket& socket) {
  // Asked for every refusal, since the gate counts those it does not let through. The owner is not
  // looked up here, so all of them share uid 0.
  const bool first = peer_gate_.admit(RefusalKind::beyondLimit, 0);
  if (!refusing_) {
    refusing_ = true;
    refusingLogged_ = first;
  }
  if (first) {
    // The spell's line when it ends counts from this warning.
    refusingLogged_ = true;
    // Restarts the count so that it includes this refusal: a warning followed by two silent
    // refusals ends as "3 refused".
    refused_ = 0;
    spdlog::warn("{} connections are open: further ones get the 503 page until fewer are", options_.maxConnections);
  }
  ++refused_;
  // The page fits any socket's send buffer: sent without waiting, and the
  // connection is gone before it costs anything.
  const AsioHttpReply reply = AsioHttpReply::stock_reply(AsioHttpReply::service_unavailable);
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  asio::write(socket, reply.to_buffers(), ignored);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void AsioHttpServer::pauseAccepting(const std::error_code& error) {
  // The flag stays set until an accept succeeds, so repeated failures give one warning instead of
  // one per retry.
  if (!acceptPaused_) {
    acceptPaused_ = true;
    spdlog::warn("cannot accept connections: {}; trying again every {} ms", error.message(),
                 options_.acceptPause.count());
  }
  acceptPause_.expires_after(options_.acceptPause);
  acceptPause_.async_wait([this](const std::error_code& waitError) {
    // A wait that had already expired when close() cancelled it arrives without an error, hence
    // the second test.
    if (waitError || !acceptor_.is_open()) return;
    do_accept();
  });
}
