#include "http/AsioHttpConnectionManager.h"

#include <utility>

#include "http/AsioHttpConnection.h"

void AsioHttpConnectionManager::start(std::shared_ptr<AsioHttpConnection> connection) {
  connections_.insert(connection);
  connection->start();
}

void AsioHttpConnectionManager::stop(std::shared_ptr<AsioHttpConnection> connection) {
  connections_.erase(connection);
  connection->stop();
}

void AsioHttpConnectionManager::stop_all() {
  std::set<std::shared_ptr<AsioHttpConnection>> connections;
  connections.swap(connections_);
  for (const auto& connection : connections) connection->stop();
}
