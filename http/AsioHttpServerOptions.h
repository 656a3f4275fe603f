// AsioHttpServerOptions: the limits and the peer check of the embedded HTTP
// server. The defaults are the product's; tests shorten them. Set before
// the server is built and only read afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include <asio/ip/tcp.hpp>

#include "base/PeerSockets.h"
#include "http/AsioHttpRequestParser.h"
#include "http/PeerCredentials.h"

struct AsioHttpServerOptions {
  using PeerOwnerLookup = std::function<PeerOwner(const asio::ip::tcp::socket&)>;
  using SocketTableReader = std::function<bool(SocketTables*)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  AsioHttpRequestLimits limits;
  // A connection must deliver a complete request within this time, and the
  // reply must be written within it again; otherwise it is closed.
  std::chrono::milliseconds requestTimeout{30000};
  // Finds the owner of the peer's socket through the kernel's socket lookup.
  // Only a peer owned by this process's effective user is served; a peer it
  // does not find is refused, and none (empty) refuses every peer.
  PeerOwnerLookup peerOwnerLookup = lookupPeerOwner;
  // Reads the socket tables, for the peers whose owner the lookup cannot
  // tell because it is unavailable; one reading serves every connection
  // waiting, and the next comes no sooner than socketTableInterval after it.
  SocketTableReader socketTableReader = readSocketTables;
  std::chrono::milliseconds socketTableInterval{100};
  // Requests that carry a web page's signs (isForeignWebRequest) get the
  // stock 403 page; the callback never sees them.
  bool refuseWebPages = true;
  // How long accepting pauses after an accept failed for lack of descriptors
  // or memory.
  std::chrono::milliseconds acceptPause{100};
  // Connections open at once at most; one accepted beyond it gets the stock
  // 503 page and is closed at once, so a flood of idle connections cannot
  // take memory (each costs about a kilobyte and a half, which the allocator
  // keeps after they are gone).
  std::size_t maxConnections = 512;
  // Refusals are logged in full once per kind and peer user, then counted:
  // one summary line per refusalSummaryInterval at most (RefusalLog), by
  // refusalClock (empty: steady_clock).
  std::chrono::seconds refusalSummaryInterval{60};
  Clock refusalClock;
  // Where the listener and every open connection are listed, so that the
  // end of the process can shut them down whatever its threads wait for.
  // Must outlive the server and its connections.
  PeerSockets* peerSockets = &PeerSockets::process();
};
