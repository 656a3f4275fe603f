#include "http/AsioHttpServer.h"

#include <memory>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include "http/AsioHttpConnection.h"

AsioHttpServer::AsioHttpServer(asio::io_context* ioContext, const std::string& address, int port)
    : AsioHttpServer(ioContext, address, port, AsioHttpServerOptions()) {}

AsioHttpServer::AsioHttpServer(asio::io_context* ioContext, const std::string& address, int port,
                               const AsioHttpServerOptions& options)
    : io_context_(ioContext), acceptor_(*ioContext), options_(options) {
  if (port < 0 || port > 65535) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "port");
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(128);
  port_ = acceptor_.local_endpoint().port();
  do_accept();
}

void AsioHttpServer::setRequestCallback(const AsioHttpRequestHandler::RequestCallback& callback) {
  request_handler_.setRequestCallback(callback);
}

void AsioHttpServer::stop() {
  asio::post(*io_context_, [this]() {
    std::error_code ignored;
    acceptor_.close(ignored);
    connection_manager_.stop_all();
  });
}

void AsioHttpServer::do_accept() {
  acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
    // Closed by stop(): accept nothing more.
    if (!acceptor_.is_open()) return;
    if (!error) {
      connection_manager_.start(
          std::make_shared<AsioHttpConnection>(std::move(socket), connection_manager_, request_handler_, options_));
    }
    do_accept();
  });
}
