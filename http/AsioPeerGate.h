// AsioPeerGate: what the embedded HTTP server does about who is on the
// other end of its connections.
//
// It finds each peer's owner. The kernel's socket lookup (lookupPeerOwner)
// answers at once; a peer it cannot find is gone and is refused without
// more ado. Only where that lookup is unavailable are the socket tables
// read, and then one reading answers every connection waiting for it: the
// first at once, the next no sooner than socketTableInterval after the last
// one ended (nor sooner than ten times what that one took, up to a second),
// so a flood of connections costs a reading every so often, not one each.
//
// And it keeps the refusal lines bounded (RefusalLog): the first of a kind
// and peer user in full, logged by the caller, then at most one summary a
// refusal interval, logged here when due (by a timer on the loop, and at
// any accepted connection once the clock says so); stop() logs the counts
// not told yet.
//
// Event-loop thread only, like the server that owns it. The connections
// reach it through a reference; its timers' handlers hold a pointer to it,
// so the server must be destroyed only after stop() and once the loop is no
// longer run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "http/AsioHttpServerOptions.h"
#include "http/PeerCredentials.h"
#include "http/RefusalLog.h"

class AsioPeerGate {
 public:
  using Answer = std::function<void(const PeerOwner&)>;

  // `options` belong to the server and outlive the gate.
  AsioPeerGate(asio::io_context& loop, const AsioHttpServerOptions& options);
  AsioPeerGate(const AsioPeerGate&) = delete;
  AsioPeerGate& operator=(const AsioPeerGate&) = delete;

  // Finds the owner of the peer of the connected `socket`. `answer` runs
  // before this returns, or later on the loop once the socket tables have
  // been read; after stop() not at all. Its status is found or notFound.
  void checkPeer(const asio::ip::tcp::socket& socket, Answer answer);

  // One refusal of `kind` whose peer belongs to `uid`: true when the caller
  // is to log it in full now, false when it is counted for a summary.
  bool admit(RefusalKind kind, uid_t uid);
  // The caller has told the count of `kind` in a line of its own.
  void told(RefusalKind kind, uid_t uid);
  // Logs the summaries due. Cheap when none is.
  void logDue();

  // Cancels the timers, drops the checks waiting for the tables and logs
  // every count not told yet.
  void stop();

 private:
  struct Waiting {
    std::vector<PeerTuple> tuples;
    Answer answer;
  };

  void armSummaryTimer();
  void scheduleTableRead();
  void readTables();

  const AsioHttpServerOptions& options_;
  RefusalLog refusals_;
  asio::steady_timer summaryTimer_;
  bool summaryArmed_ = false;
  asio::steady_timer tableTimer_;
  bool tableReadArmed_ = false;
  // The connections waiting for the next reading of the tables.
  std::vector<Waiting> waiting_;
  // No reading before this time.
  std::chrono::steady_clock::time_point nextTableRead_{};
  bool stopped_ = false;
};
