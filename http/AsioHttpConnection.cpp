#include "http/AsioHttpConnection.h"

#include <unistd.h>

#include <tuple>
#include <utility>

#include <spdlog/spdlog.h>
#include <asio/write.hpp>

#include "http/AsioHttpConnectionManager.h"
#include "http/AsioHttpRequestHandler.h"
#include "http/AsioPeerGate.h"
#include "http/WebRequestGuard.h"

AsioHttpConnection::AsioHttpConnection(asio::ip::tcp::socket socket, AsioHttpConnectionManager& manager,
                                       AsioHttpRequestHandler& handler, AsioPeerGate& gate,
                                       const AsioHttpServerOptions& options)
    : socket_(std::move(socket)),
      connection_manager_(manager),
      request_handler_(handler),
      gate_(gate),
      options_(options),
      request_parser_(options.limits),
      deadline_(socket_.get_executor()),
      objects_(manager.objects()),
      peerSockets_(options.peerSockets) {
  objects_->made();
  peerSockets_->add(socket_.native_handle());
}

AsioHttpConnection::~AsioHttpConnection() {
  unlist();
  objects_->destroyed();
}

void AsioHttpConnection::unlist() {
  if (socket_.is_open()) peerSockets_->remove(socket_.native_handle());
}

void AsioHttpConnection::start() {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  arm_deadline();
  // Answered at once, or after the next reading of the socket tables; the
  // connection may have timed out or been stopped by then.
  std::weak_ptr<AsioHttpConnection> weak = shared_from_this();
  gate_.checkPeer(socket_, [weak](const PeerOwner& owner) {
    if (const std::shared_ptr<AsioHttpConnection> connection = weak.lock()) {
      if (connection->socket_.is_open()) connection->onPeerOwner(owner);
    }
  });
}

void AsioHttpConnection::onPeerOwner(const PeerOwner& owner) {
  if (!peerIsOwner(owner)) {
    reply_ = AsioHttpReply::stock_reply(AsioHttpReply::forbidden);
    do_write();
    return;
  }
  do_read();
}

void AsioHttpConnection::stop() {
  deadline_.cancel();
  unlist();
  std::error_code ignored;
  socket_.close(ignored);
}

bool AsioHttpConnection::peerIsOwner(const PeerOwner& owner) {
  if (owner.status != PeerOwner::found) {
    if (gate_.admit(RefusalKind::ownerUnknown, 0)) {
      spdlog::error("refused HTTP connection from {}: the owner of the peer socket cannot be determined", remoteText());
    }
    return false;
  }
  if (owner.uid != ::geteuid()) {
    if (gate_.admit(RefusalKind::otherUser, owner.uid)) {
      spdlog::warn("refused HTTP connection from {}: the peer belongs to user {}", remoteText(), owner.uid);
    }
    return false;
  }
  peer_uid_ = owner.uid;
  return true;
}

bool AsioHttpConnection::isWebPageRequest() {
  if (!options_.refuseWebPages) return false;
  std::error_code error;
  const unsigned short ownPort = socket_.local_endpoint(error).port();
  if (error || !isForeignWebRequest(request_, ownPort)) return false;
  if (gate_.admit(RefusalKind::webPage, peer_uid_)) {
    spdlog::warn("refused a request sent by a web page: {} {}", request_.method, request_.uri);
  }
  return true;
}

std::string AsioHttpConnection::remoteText() const {
  std::error_code error;
  const asio::ip::tcp::endpoint remote = socket_.remote_endpoint(error);
  if (error) return "an unknown peer";
  return remote.address().to_string() + ":" + std::to_string(remote.port());
}

void AsioHttpConnection::arm_deadline() {
  // Moving the expiry cancels the wait already pending, whose handler then gets operation_aborted,
  // so only the newest wait can stop the connection.
  deadline_.expires_after(options_.requestTimeout);
  deadline_.async_wait([this, self = shared_from_this()](const std::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    // A wait that had already fired when the deadline was moved.
    if (deadline_.expiry() > asio::steady_timer::clock_type::now()) return;
    connection_manager_.stop(self);
  });
}

namespace {

// Where every connection's bytes land: a connection reads only once its
// socket is readable, and parses what it read before anything else runs on
// the event-loop thread, so an idle connection holds no buffer at all.
std::array<char, 8192>& readBuffer() {
  static thread_local std::array<char, 8192> buffer;
  return buffer;
}

}  // namespace

void AsioHttpConnection::do_read() {
  socket_.async_wait(asio::ip::tcp::socket::wait_read, [this, self = shared_from_this()](const std::error_code& waited) {
        if (waited) {
          if (waited != asio::error::operation_aborted) connection_manager_.stop(self);
          return;
        }
        std::array<char, 8192>& buffer = readBuffer();
        std::error_code error;
        const std::size_t bytes = socket_.read_some(asio::buffer(buffer), error);
        // Readiness was only a hint; nothing was read, so wait again instead of dropping the peer.
        if (error == asio::error::would_block || error == asio::error::try_again || error == asio::error::interrupted) {
          do_read();
          return;
        }
        if (error) {
          connection_manager_.stop(self);
          return;
        }
        AsioHttpRequestParser::result_type result;
        // The parser and request_ carry their state from read to read, so a request may arrive in
        // pieces. Bytes after the end of a complete request are ignored.
        std::tie(result, std::ignore) = request_parser_.parse(request_, buffer.data(), buffer.data() + bytes);
        if (result == AsioHttpRequestParser::complete) {
          if (isWebPageRequest()) {
            reply_ = AsioHttpReply::stock_reply(AsioHttpReply::forbidden);
          } else {
            // A deferred answer comes back here on the loop thread; the
            // connection may be gone by then (its peer left, its time-out).
            std::weak_ptr<AsioHttpConnection> weak = self;
            // False means the answer was deferred. The callback holds only a weak pointer, so a
            // reply still outstanding does not keep the connection alive; meanwhile the pending
            // deadline wait does.
            const bool now = request_handler_.handleRequest(request_, reply_, [weak](AsioHttpReply later) {
              if (const std::shared_ptr<AsioHttpConnection> connection = weak.lock()) {
                connection->reply_ = std::move(later);
                connection->arm_deadline();
                connection->do_write();
              }
            });
            // Waits for its answer within the request time-out, which goes on.
            if (!now) return;
          }
        } else if (result == AsioHttpRequestParser::invalid) {
          reply_ = AsioHttpReply::stock_reply(AsioHttpReply::bad_request);
        } else {
          // The deadline is not moved here: all reads of a request share the one time-out set in
          // start(), so a peer sending a byte at a time cannot hold the connection open.
          do_read();
          return;
        }
        // Gives the write a full time-out of its own, however long reading and handling took.
        arm_deadline();
        do_write();
      });
}

// reply_ is a member because the buffers given to async_write must stay valid until its handler
// runs; it must not be changed while a write is pending.
void AsioHttpConnection::do_write() {
  asio::async_write(socket_, reply_.to_buffers(),
                    [this, self = shared_from_this()](const std::error_code& error, std::size_t) {
                      if (!error) {
                        std::error_code ignored;
                        // There is no return to do_read() after a reply, so each connection serves
                        // one request.
                        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                      }
                      if (error != asio::error::operation_aborted) connection_manager_.stop(self);
                    });
}
