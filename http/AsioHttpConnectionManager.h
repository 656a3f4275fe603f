// AsioHttpConnectionManager: the live connections of one embedded HTTP
// server. Membership keeps a connection alive between its asynchronous
// operations. Event-loop thread only; no locking.
#pragma once

#include <cstddef>
#include <memory>
#include <set>

class AsioHttpConnection;

class AsioHttpConnectionManager {
 public:
  AsioHttpConnectionManager() = default;
  AsioHttpConnectionManager(const AsioHttpConnectionManager&) = delete;
  AsioHttpConnectionManager& operator=(const AsioHttpConnectionManager&) = delete;

  // Adds the connection and starts it.
  void start(std::shared_ptr<AsioHttpConnection> connection);
  // Removes the connection and stops it.
  void stop(std::shared_ptr<AsioHttpConnection> connection);
  // Stops every connection and empties the set.
  void stop_all();

  std::size_t size() const { return connections_.size(); }

 private:
  std::set<std::shared_ptr<AsioHttpConnection>> connections_;
};
