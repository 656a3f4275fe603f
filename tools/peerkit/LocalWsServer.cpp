// websocketpp picks standalone asio from ASIO_STANDALONE (set by kelvra_asio).
#ifndef ASIO_STANDALONE
#error "tests/support/LocalWsServer.cpp needs ASIO_STANDALONE (link kelvra_asio)"
#endif

#include "tools/peerkit/LocalWsServer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace peerkit {

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using HandleLess = std::owner_less<websocketpp::connection_hdl>;

}  // namespace

// State shared between the callers' threads and the server thread. The endpoint's handlers run on
// the server thread and record what happens under mutex, then notify changed; callers read or wait
// under the same mutex. Work in the other direction is posted to io under controlMutex. A caller
// may hold controlMutex while it waits for the server thread, so code on that thread must never
// take controlMutex.
struct LocalWsServer::Impl {
  // Declared before the endpoint: handlers still queued when the server goes
  // hold connections, which are destroyed with the io_context, after it.
  asio::io_context io;
  Server server;
  std::thread thread;
  int port = 0;

  // Serialises stop() with the members that run work on the server thread.
  std::mutex controlMutex;
  bool running = false;  // guarded by controlMutex

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<WsMessage> messages;                              // guarded by mutex
  int opened = 0;                                               // guarded by mutex
  // Maps each open connection to its number. The handles are weak pointers, so owner_less orders
  // them by control block, which keeps an entry findable even after its connection has expired.
  std::map<websocketpp::connection_hdl, int, HandleLess> open;  // guarded by mutex
  MessageListener listener;                                     // guarded by mutex

  // Every accepted socket, open or still in its handshake. Server thread only.
  std::vector<websocketpp::connection_hdl> accepted;

  // The predicate runs with mutex held, so it may read the guarded fields directly but must not
  // lock mutex again. A condition that is already true returns at once, and on time-out the result
  // is the predicate's last value.
  template <typename Predicate>
  bool waitUntil(int timeoutMs, Predicate predicate) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), predicate);
  }

  // Returns a copy so that callers can send or close without holding mutex, which the connection
  // handlers also take.
  std::vector<websocketpp::connection_hdl> openHandles() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<websocketpp::connection_hdl> handles;
    for (const auto& entry : open) handles.push_back(entry.first);
    return handles;
  }

  // Runs `work` on the server thread and waits for it. False when stopped.
  bool runOnServerThread(const std::function<void()>& work) {
    // Held until the work has run. Otherwise stop() could end the io_context between the post and
    // the run, and the wait below would never finish. That wait is also what makes capturing the
    // locals by reference valid.
    std::lock_guard<std::mutex> lock(controlMutex);
    if (!running) return false;
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    asio::post(io, [&work, &done] {
      work();
      done.set_value();
    });
    finished.wait();
    return true;
  }

  void onOpen(const websocketpp::connection_hdl& handle) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // opened never goes down, so numbers are not reused: after connections 1 and 2, the next one
      // is 3 even if 1 has closed.
      open[handle] = ++opened;
    }
    changed.notify_all();
  }

  void onClose(const websocketpp::connection_hdl& handle) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open.erase(handle);
    }
    changed.notify_all();
  }

  void onMessage(const websocketpp::connection_hdl& handle, const Server::message_ptr& message) {
    WsMessage received{0, message->get_payload(), std::chrono::steady_clock::now()};
    MessageListener notify;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto found = open.find(handle);
      // The number stays 0 when the handle is not in the open map.
      if (found != open.end()) received.connection = found->second;
      messages.push_back(received);
      notify = listener;
    }
    changed.notify_all();
    // Called on a copy and without the lock, so a slow listener does not block readers. Waiters
    // were notified before this, so waitForMessages may return before the listener has seen the
    // message.
    if (notify) notify(received);
  }

  // Server thread: no new connections, every socket closed.
  void shutDown() {
    std::error_code ec;
    server.stop_listening(ec);
    for (const auto& handle : accepted) {
      Server::connection_ptr connection = server.get_con_from_hdl(handle, ec);
      // Closing the raw socket skips the close handshake and also reaches connections that never
      // finished opening. The lookup gives null for a handle that has expired.
      if (connection) connection->get_raw_socket().close(ec);
    }
    accepted.clear();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Emptied by hand, because stop() ends the io_context right after this and close handlers
      // may no longer run. The notification then lets a wait for zero open connections succeed.
      open.clear();
    }
    changed.notify_all();
  }
};

LocalWsServer::LocalWsServer(int port) : impl_(std::make_unique<Impl>()) {
  Server& server = impl_->server;
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  server.set_error_channels(websocketpp::log::elevel::rerror | websocketpp::log::elevel::fatal);
  server.init_asio(&impl_->io);
  server.set_reuse_addr(true);

  Impl* impl = impl_.get();
  // Runs before the WebSocket handshake, so shutDown() also learns of sockets that never open.
  // Expired handles are dropped on each accept to keep the list from growing with every past
  // connection.
  server.set_tcp_pre_init_handler([impl](websocketpp::connection_hdl handle) {
    auto gone = [](const websocketpp::connection_hdl& h) { return h.expired(); };
    impl->accepted.erase(std::remove_if(impl->accepted.begin(), impl->accepted.end(), gone), impl->accepted.end());
    impl->accepted.push_back(handle);
  });
  server.set_open_handler([impl](websocketpp::connection_hdl handle) { impl->onOpen(handle); });
  server.set_close_handler([impl](websocketpp::connection_hdl handle) { impl->onClose(handle); });
  server.set_message_handler(
      [impl](websocketpp::connection_hdl handle, Server::message_ptr message) { impl->onMessage(handle, message); });

  std::error_code ec;
  const asio::ip::tcp::endpoint where(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  server.listen(where, ec);
  // Read back from the socket because a requested port of 0 is replaced by the kernel's choice.
  // Each step runs only if the one before succeeded, so ec keeps the first error.
  if (!ec) impl_->port = server.get_local_endpoint(ec).port();
  if (!ec) server.start_accept(ec);
  if (ec) {
    throw std::runtime_error("LocalWsServer: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  }

  impl_->running = true;
  // Started last: the handlers are in place, and a throw above leaves no thread to join.
  impl_->thread = std::thread([impl] {
    try {
      impl->io.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "LocalWsServer: server thread ended: %s\n", e.what());
    }
  });
}

LocalWsServer::~LocalWsServer() { stop(); }

int LocalWsServer::port() const { return impl_->port; }

std::string LocalWsServer::uri() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/push"; }

void LocalWsServer::setMessageListener(MessageListener listener) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->listener = std::move(listener);
}

std::vector<WsMessage> LocalWsServer::messages() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->messages;
}

bool LocalWsServer::waitForMessages(std::size_t count, int timeoutMs) const {
  return impl_->waitUntil(timeoutMs, [this, count] { return impl_->messages.size() >= count; });
}

int LocalWsServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->opened;
}

int LocalWsServer::openConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<int>(impl_->open.size());
}

bool LocalWsServer::waitForConnections(int count, int timeoutMs) const {
  return impl_->waitUntil(timeoutMs, [this, count] { return impl_->opened >= count; });
}

bool LocalWsServer::waitForOpenConnections(int count, int timeoutMs) const {
  // Tests for equality, so a count of 0 waits until every connection has gone.
  return impl_->waitUntil(timeoutMs, [this, count] { return static_cast<int>(impl_->open.size()) == count; });
}

// Entries leave the open map only when their close handler runs, so openConnectionCount() may
// still be above zero on return. An error on one handle is ignored and the rest are still closed.
void LocalWsServer::closeAllConnections() {
  Impl* impl = impl_.get();
  impl->runOnServerThread([impl] {
    for (const auto& handle : impl->openHandles()) {
      std::error_code ec;
      impl->server.close(handle, websocketpp::close::status::going_away, "", ec);
    }
  });
}

void LocalWsServer::sendToAll(const std::string& text) {
  Impl* impl = impl_.get();
  impl->runOnServerThread([impl, &text] {
    for (const auto& handle : impl->openHandles()) {
      std::error_code ec;
      impl->server.send(handle, text, websocketpp::frame::opcode::text, ec);
    }
  });
}

// The shutdown is posted because accepted belongs to the server thread. Joining under controlMutex
// makes a concurrent second call wait until the thread has ended, then find running false and
// return.
void LocalWsServer::stop() {
  std::lock_guard<std::mutex> lock(impl_->controlMutex);
  if (!impl_->running) return;
  impl_->running = false;
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    impl->shutDown();
    impl->io.stop();
  });
  impl_->thread.join();
}

}  // namespace peerkit
