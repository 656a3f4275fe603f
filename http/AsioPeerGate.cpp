/*
 * Settles who owns a peer and limits how often refusals are logged. A check the kernel lookup
 * cannot answer joins a waiting list, which one timed reading of the socket tables answers as a
 * whole. Refusals that are not logged in full are counted, and a second timer logs their
 * summaries. Each timer has an armed flag that allows one outstanding wait, and its handler clears
 * the flag first so that the work it starts can arm it again.
 */
#include "http/AsioPeerGate.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

namespace {

using Clock = std::chrono::steady_clock;

// A reading of the tables may take the loop for this share of the time at
// most (its next one waits ten times what it took), but no reading waits
// longer than kLongestTableWait for the one before.
constexpr int kTableReadSpacing = 10;
constexpr std::chrono::milliseconds kLongestTableWait{1000};

RefusalLog::Clock refusalClock(const AsioHttpServerOptions& options) {
  if (options.refusalClock) return options.refusalClock;
  return [] { return Clock::now(); };
}

}  // namespace

AsioPeerGate::AsioPeerGate(asio::io_context& loop, const AsioHttpServerOptions& options)
    : options_(options),
      refusals_(refusalClock(options), options.refusalSummaryInterval),
      summaryTimer_(loop),
      tableTimer_(loop) {}

void AsioPeerGate::checkPeer(const asio::ip::tcp::socket& socket, Answer answer) {
  PeerOwner owner;
  // The answer when no lookup is configured, so such a peer is refused.
  owner.status = PeerOwner::notFound;
  if (options_.peerOwnerLookup) owner = options_.peerOwnerLookup(socket);
  if (owner.status != PeerOwner::unavailable || stopped_) {
    // After stop() no table reading will come, so the check is settled here instead of waiting.
    if (owner.status == PeerOwner::unavailable) owner.status = PeerOwner::notFound;
    answer(owner);
    return;
  }
  std::vector<PeerTuple> tuples = peerTuples(socket);
  if (tuples.empty()) {
    answer(PeerOwner{PeerOwner::notFound, 0});
    return;
  }
  // The addresses are taken now, so the later reading does not need the socket, which may be
  // closed by then.
  waiting_.push_back(Waiting{std::move(tuples), std::move(answer)});
  scheduleTableRead();
}

void AsioPeerGate::scheduleTableRead() {
  if (tableReadArmed_) return;
  tableReadArmed_ = true;
  // The initial nextTableRead_ lies in the past, so the first reading is due at once.
  tableTimer_.expires_at(std::max(Clock::now(), nextTableRead_));
  tableTimer_.async_wait([this](const std::error_code& error) {
    tableReadArmed_ = false;
    if (error || stopped_) return;
    readTables();
  });
}

void AsioPeerGate::readTables() {
  std::vector<Waiting> waiting;
  // An answer may call checkPeer again; that adds to the emptied member, not to the list being
  // walked below.
  waiting.swap(waiting_);
  const auto start = Clock::now();
  SocketTables tables;
  const bool read = options_.socketTableReader && options_.socketTableReader(&tables);
  const auto end = Clock::now();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
  // With the default 100 ms interval, a reading of 5 ms leaves a wait of 100 ms, one of 40 ms a
  // wait of 400 ms, and one of 300 ms is capped at 1000 ms. A configured interval above the cap
  // still holds.
  nextTableRead_ = end + std::max(options_.socketTableInterval, std::min(took * kTableReadSpacing, kLongestTableWait));
  for (Waiting& connection : waiting) {
    PeerOwner owner;
    // Without a reader, or after a failed reading, every waiting peer gets notFound.
    owner.status = read && tables.owner(connection.tuples, &owner.uid) ? PeerOwner::found : PeerOwner::notFound;
    connection.answer(owner);
  }
  // Those that came while the answers ran wait for the next reading.
  if (!waiting_.empty() && !stopped_) scheduleTableRead();
}

bool AsioPeerGate::admit(RefusalKind kind, uid_t uid) {
  if (refusals_.refuse(kind, uid)) return true;
  armSummaryTimer();
  return false;
}

void AsioPeerGate::told(RefusalKind kind, uid_t uid) { refusals_.told(kind, uid); }

namespace {

void logSummary(const RefusalLog::Summary& summary, std::size_t maxConnections) {
  const std::string text = refusalSummaryText(summary, maxConnections);
  if (summary.kind == RefusalKind::ownerUnknown) {
    spdlog::error("{}", text);
  } else {
    spdlog::warn("{}", text);
  }
}

}  // namespace

void AsioPeerGate::logDue() {
  if (!refusals_.summariesDue()) return;
  for (const RefusalLog::Summary& summary : refusals_.takeDue()) logSummary(summary, options_.maxConnections);
  armSummaryTimer();
}

void AsioPeerGate::armSummaryTimer() {
  if (summaryArmed_ || stopped_) return;
  const auto due = refusals_.nextDue();
  if (!due) return;
  // The refusal clock may be another than the timer's (a test's): the wait
  // is taken from it, and a wake-up that finds nothing due waits again.
  const auto interval = std::chrono::duration_cast<Clock::duration>(options_.refusalSummaryInterval);
  // An overdue summary gives a wait of zero; one that seems 90 s away with a 60 s interval is
  // looked at again after 60 s.
  const auto wait = std::clamp<Clock::duration>(*due - refusals_.now(), Clock::duration::zero(), interval);
  summaryArmed_ = true;
  summaryTimer_.expires_after(wait);
  summaryTimer_.async_wait([this](const std::error_code& error) {
    summaryArmed_ = false;
    if (error || stopped_) return;
    logDue();
    // logDue() returns without arming when nothing is due; if it did arm the timer, this call does
    // nothing.
    armSummaryTimer();
  });
}

void AsioPeerGate::stop() {
  if (stopped_) return;
  // Set before the cancels: a handler already queued without an error still sees it and returns.
  stopped_ = true;
  summaryTimer_.cancel();
  tableTimer_.cancel();
  waiting_.clear();
  for (const RefusalLog::Summary& summary : refusals_.takeAll()) logSummary(summary, options_.maxConnections);
}
