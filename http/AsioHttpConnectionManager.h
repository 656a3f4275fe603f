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

  // Counts the connection objects alive: after a burst of at least
  // kTrimAfter at once, the memory they took is given back to the system
  // once the last of them is destroyed. Each connection holds it from its
  // construction to its destruction (which comes after its last pending
  // operation, later than stop(), and may come after the manager is gone).
  class Objects {
   public:
    static constexpr std::size_t kTrimAfter = 256;
    void made();
    void destroyed();

   private:
    std::size_t alive_ = 0;
    std::size_t peak_ = 0;  // the most alive at once since the last was destroyed
  };
  const std::shared_ptr<Objects>& objects() const { return objects_; }

 private:
  std::set<std::shared_ptr<AsioHttpConnection>> connections_;
  const std::shared_ptr<Objects> objects_ = std::make_shared<Objects>();
};
