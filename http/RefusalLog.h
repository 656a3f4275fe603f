// RefusalLog: how often the embedded HTTP server says that it refused a
// connection. The first refusal of each kind and peer user is logged in
// full; the ones after it are counted, and at most once an interval one
// summary line gives the count of the refusals since the last line. A kind
// and user quiet for a whole interval is forgotten, and its next refusal is
// logged in full again. Another local user that connects in a loop thus
// writes a few lines a minute, not one per connection, and the record of
// everything else stays in the rotating log.
//
// The table is bounded: at most maxKeys kinds and users at once (quiet ones
// are dropped first when it is full); refusals of users beyond those are
// counted together, per kind, as "other users" (kOtherUsers).
//
// Not thread-safe: the server's event-loop thread owns it. The clock is
// given, so tests can move time on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class RefusalKind {
  otherUser,     // the peer's socket belongs to another user
  ownerUnknown,  // the peer's owner cannot be determined (gone, not found)
  webPage,       // a request carrying a web page's signs
  beyondLimit,   // the 503 page beyond the connections open at once
};

class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Duration = std::chrono::steady_clock::duration;
  static constexpr std::size_t kMaxKeys = 64;
  // Stands for the users beyond the table's bound; no process runs as it.
  static constexpr uid_t kOtherUsers = static_cast<uid_t>(-1);

  // What one summary line tells: `count` refusals of the kind and user in
  // the `span` since the key's last line.
  struct Summary {
    RefusalKind kind;
    uid_t uid;
    std::uint64_t count;
    Duration span;
  };

  // `interval`: the least time between two lines of one kind and user.
  RefusalLog(Clock clock, Duration interval, std::size_t maxKeys = kMaxKeys);

  // One refusal. True: it is to be logged in full now (the first of its kind
  // and user, or the first after an interval without any); false: it is
  // counted for the next summary. `uid` only tells users apart for
  // otherUser and webPage; the other kinds are kept under one key.
  bool refuse(RefusalKind kind, uid_t uid);
  // Another line of the caller's told the key's count so far: the count
  // starts again from there.
  void told(RefusalKind kind, uid_t uid);

  // True when a summary is due now. Cheap: for every accepted connection.
  bool summariesDue() const;
  // The summaries due now (counts whose last line is an interval old), each
  // given once; forgets keys quiet for an interval.
  std::vector<Summary> takeDue();
  // Every count not told yet, due or not (when the server stops).
  std::vector<Summary> takeAll();
  // When the next summary falls due, if any count waits for one.
  std::optional<std::chrono::steady_clock::time_point> nextDue() const { return nextDue_; }
  // Keys held, the other users' included.
  std::size_t keys() const { return entries_.size(); }
  // The time by the log's clock.
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  struct Entry {
    RefusalKind kind;
    uid_t uid;
    std::chrono::steady_clock::time_point lastLine;
    std::uint64_t count = 0;  // refusals since lastLine
  };

  Entry* find(RefusalKind kind, uid_t uid);
  Entry* insert(RefusalKind kind, uid_t uid, std::chrono::steady_clock::time_point now);
  // Drops the keys quiet for an interval.
  void forgetQuiet(std::chrono::steady_clock::time_point now);
  void updateNextDue();

  const Clock clock_;
  const Duration interval_;
  const std::size_t maxKeys_;
  std::vector<Entry> entries_;
  std::optional<std::chrono::steady_clock::time_point> nextDue_;
};

// The summary line of `summary`, for example "refused 5,123 more HTTP
// connections of user 1001 in the last 60 s". `maxConnections` is the limit
// that beyondLimit refusals are beyond.
std::string refusalSummaryText(const RefusalLog::Summary& summary, std::size_t maxConnections);
