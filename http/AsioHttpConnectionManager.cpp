#include "http/AsioHttpConnectionManager.h"

#include <malloc.h>

#include <algorithm>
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

void AsioHttpConnectionManager::Objects::made() {
  ++alive_;
  peak_ = std::max(peak_, alive_);
}

void AsioHttpConnectionManager::Objects::destroyed() {
  if (--alive_ != 0) return;
  const bool burst = peak_ >= kTrimAfter;
  peak_ = 0;
  // The freed memory of thousands of connections stays with the allocator,
  // spread over its arenas, unless it is handed back.
#ifdef __GLIBC__
  if (burst) malloc_trim(0);
#else
  static_cast<void>(burst);
#endif
}

void AsioHttpConnectionManager::stop_all() {
  std::set<std::shared_ptr<AsioHttpConnection>> connections;
  connections.swap(connections_);
  for (const auto& connection : connections) connection->stop();
}
