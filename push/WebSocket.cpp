// websocketpp stays inside this translation unit: it is slow to compile and
// its headers pull in all of asio. It picks standalone asio (instead of
// Boost.Asio) from the ASIO_STANDALONE define, which the kelvra_asio target
// sets for every user; checked here so a build without it fails clearly
// rather than looking for Boost. websocketpp 0.8.2 builds as C++17 (not as
// C++20) against Debian's asio 1.22, whose deprecated names it still uses.
#ifndef ASIO_STANDALONE
#error "push/WebSocket.cpp needs ASIO_STANDALONE (link kelvra_asio)"
#endif

#include "push/WebSocket.h"

#include <utility>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "base/Globals.h"
#include "push/RepeatedTimer.h"

namespace {

using Client = websocketpp::client<websocketpp::config::asio_client>;

}  // namespace

// The library binds its resolve and connect completions to the endpoint's
// address, so the endpoint has to live until every attempt it started has
// ended. Each connection holds a reference to this struct (see
// connectSocket); the WebSocket holds one more.
struct WebSocket::Impl {
  explicit Impl(PeerSockets* sockets) : peerSockets(sockets) {}

  Client endpoint;
  // Replaced at every attempt; null after an attempt that could not be created.
  Client::connection_ptr connection;
  // The object that handles the library's events; null once it was stopped,
  // gave up or was destroyed.
  WebSocket* owner = nullptr;
  // Where each connection's socket is listed while it is connected.
  PeerSockets* const peerSockets;

  // An attempt that opens when nobody wants it any more is closed at once, so
  // nothing lingers on the loop.
  void closeUnwanted(const websocketpp::connection_hdl& handle) {
    std::error_code ec;
    endpoint.close(handle, websocketpp::close::status::going_away, "", ec);
  }
};

WebSocket::WebSocket(std::chrono::milliseconds heartbeatInterval, std::chrono::milliseconds reconnectInterval,
                     TransportSetup setUpTransport, PeerSockets* peerSockets)
    : impl_(std::make_shared<Impl>(peerSockets)),
      heartbeatInterval_(heartbeatInterval),
      reconnectInterval_(reconnectInterval),
      setUpTransport_(std::move(setUpTransport)) {
  if (!setUpTransport_) {
    setUpTransport_ = [impl = impl_.get()](asio::io_context* loop) { impl->endpoint.init_asio(loop); };
  }
  Client& endpoint = impl_->endpoint;
  // The access log would go to standard output, which carries only the port
  // announcement.
  endpoint.clear_access_channels(websocketpp::log::alevel::all);

  // The handlers are copied into every connection, which keeps *impl alive,
  // so the raw pointer is valid whenever one of them runs.
  Impl* impl = impl_.get();
  endpoint.set_message_handler([impl](websocketpp::connection_hdl handle, Client::message_ptr message) {
    if (impl->owner != nullptr) impl->owner->onTextMessageReceived(handle, message->get_payload());
  });
  endpoint.set_open_handler([impl](websocketpp::connection_hdl handle) {
    if (impl->owner != nullptr) {
      impl->owner->onConnected(handle);
    } else {
      impl->closeUnwanted(handle);
    }
  });
  endpoint.set_close_handler([impl](websocketpp::connection_hdl handle) {
    if (impl->owner != nullptr) impl->owner->onDisconnected(handle);
  });
  endpoint.set_fail_handler([impl](websocketpp::connection_hdl handle) {
    if (impl->owner != nullptr) impl->owner->onFailed(handle);
  });
  // Called once the TCP connection stands, before the handshake: from then
  // on the host has a peer, whether or not anybody still wants it.
  endpoint.set_tcp_pre_init_handler([impl](websocketpp::connection_hdl handle) {
    std::error_code ec;
    const Client::connection_ptr connection = impl->endpoint.get_con_from_hdl(handle, ec);
    if (!ec && connection) impl->peerSockets->add(connection->get_raw_socket().native_handle());
  });
  impl_->owner = this;
}

WebSocket::~WebSocket() {
  impl_->owner = nullptr;
  reconnectTimer_.reset();
  heartbeatTimer_.reset();
  if (impl_->connection && impl_->connection->get_state() == websocketpp::session::state::open) {
    std::error_code ec;
    impl_->connection->close(websocketpp::close::status::going_away, "", ec);
  }
  impl_->connection.reset();
  // The endpoint goes with the last attempt that still runs on the loop.
  impl_.reset();
}

void WebSocket::setGiveUpAction(std::function<void()> action) { giveUpAction_ = std::move(action); }

void WebSocket::start(asio::io_context* ioContext) {
  ioContext_ = ioContext;
  heartbeatTimer_ = std::make_unique<RepeatedTimer>(ioContext, heartbeatInterval_);
  heartbeatTimer_->setCallback([this](const std::error_code& ec) { onHeartbeatTimer(ec); });
  reconnectTimer_ = std::make_unique<RepeatedTimer>(ioContext, reconnectInterval_);
  reconnectTimer_->setCallback([this](const std::error_code& ec) { onReconnectTimer(ec); });

  // The reconnect timer runs whatever happens below: it is what gives up.
  reconnectTimer_->start();
  if (ensureTransport()) connectSocket();
}

bool WebSocket::ensureTransport() {
  if (transportReady_) return true;
  try {
    setUpTransport_(ioContext_);
    transportReady_ = true;
  } catch (const std::exception& e) {
    spdlog::error("websocket start failed: {}", e.what());
  }
  return transportReady_;
}

void WebSocket::stop() { halt(); }

void WebSocket::halt() {
  if (reconnectTimer_) reconnectTimer_->stop();
  if (heartbeatTimer_) heartbeatTimer_->stop();
  impl_->owner = nullptr;
}

void WebSocket::connectSocket() {
  if (g_websokcet.empty()) {
    spdlog::error("websocket host address is null.");
    return;
  }

  std::error_code ec;
  impl_->connection = impl_->endpoint.get_connection(g_websokcet, ec);
  if (ec) {
    spdlog::error("could not create connection because: {}", ec.message());
    return;
  }
  // The connection's reference to the endpoint (see Impl). Called when the
  // connection has ended, its socket shut down but still open: the library
  // closes it only with the connection object.
  impl_->connection->set_termination_handler([keepAlive = impl_](const Client::connection_ptr& connection) {
    asio::ip::tcp::socket& socket = connection->get_raw_socket();
    if (socket.is_open()) keepAlive->peerSockets->remove(socket.native_handle());
  });
  impl_->endpoint.connect(impl_->connection);
}

void WebSocket::onConnected(const Handle& handle) {
  spdlog::info("websocket: 连接成功。");
  connected_.store(true);
  reconnectCount_ = 0;
  reconnectTimer_->stop();

  std::error_code ec;
  impl_->endpoint.send(handle, "ping", websocketpp::frame::opcode::text, ec);
  // After a reconnection the heartbeat keeps its running schedule.
  heartbeatTimer_->start();
}

void WebSocket::onDisconnected(const Handle&) {
  spdlog::info("websocket: 连接断开。");
  connected_.store(false);
  reconnectTimer_->start();
}

void WebSocket::onFailed(const Handle&) { spdlog::error("websocket: 连接失败。"); }

void WebSocket::onTextMessageReceived(const Handle&, const std::string& payload) {
  // Nothing the host sends is acted on; it only has to be valid JSON.
  try {
    const nlohmann::json parsed =
        nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    static_cast<void>(parsed);
  } catch (const nlohmann::json::exception& e) {
    spdlog::error("parse websocket msg failed {}", e.what());
  }
}

void WebSocket::onHeartbeatTimer(const std::error_code&) {
  if (!impl_->connection) return;
  const nlohmann::json heartbeat = {{"type", "backup_disk_ping"}, {"data", nullptr}};
  // Refused while the connection is not open; the next beat tries again.
  if (!impl_->connection->send(heartbeat.dump(), websocketpp::frame::opcode::text)) {
    lastHeartbeatNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
  }
}

WebSocket::Status WebSocket::status() const {
  Status status;
  status.connected = connected_.load();
  const std::int64_t heartbeatNs = lastHeartbeatNs_.load();
  if (heartbeatNs >= 0) {
    const std::int64_t nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    status.secondsSinceHeartbeat = static_cast<double>(nowNs - heartbeatNs) / 1e9;
  }
  status.reconnectTicks = reconnectTicks_.load();
  return status;
}

void WebSocket::onReconnectTimer(const std::error_code&) {
  reconnectTicks_.fetch_add(1);
  const int taken = reconnectCount_++;
  if (taken >= 2) {
    halt();
    if (giveUpAction_) giveUpAction_();
    ioContext_->stop();
    return;
  }
  if (ensureTransport()) connectSocket();
  spdlog::info("websocket: 重新连接...  第{}次", reconnectCount_);
}
