// An in-memory copy of one upload-record table, read once per full walk, so
// a batch is filtered without a query per entry.
//
// Each row is kept as a 64-bit hash of its path and its time: an entry
// counts as recorded when a row has both its path's hash and its time (a
// hash collision alone hides nothing; only a collision whose times also
// agree would). Otherwise the snapshot answers exactly as the lookup
//   SELECT 1 FROM t WHERE path = ?1 AND file_update_time = ?2
// with ?1 bound as text and ?2 as the decimal text of the signed seconds
// (records::timeText). It is made only where that comparison is plain: a
// UTF-8 database, a `path` column of text or no affinity compared with the
// binary collation, and a `file_update_time` column of integer or numeric
// affinity. A row whose time lies from 1970 to 2106 (32 bits unsigned)
// takes 12 bytes; the rare others (before 1970, or later, as ext4, tmpfs or
// btrfs keep them) take 16 in a list of their own. Rows whose time is a
// real number are left to the table, and so are entries whose path has
// such a row: `find` answers AskTheTable for them.
//
// Read-only once made: any number of threads may look up at once.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Mutex.h"

namespace records {

class RecordSnapshot {
 public:
  using Hash = std::uint64_t (*)(std::string_view);
  static std::uint64_t defaultHash(std::string_view path);

  enum class Answer { Recorded, NotRecorded, AskTheTable };

  // Reads `table` of db. Null when the table cannot be taken this way (see
  // above), holds more than maxRows rows, or cannot be read (logged), and
  // when `stop`, asked every few thousand rows, says to give up.
  static std::unique_ptr<RecordSnapshot> read(sqlite3* db, const std::string& table, std::size_t maxRows,
                                              Hash hash = &defaultHash, const std::function<bool()>& stop = {});

  // time: a batch's value (see records::recordedSeconds).
  Answer find(std::string_view path, unsigned long long time) const;
  // Rows kept (those left to the table not counted), and the bytes they take.
  std::size_t rows() const { return rows_.size() + wideRows_.size(); }
  std::size_t bytes() const;

 private:
  struct Row {
    std::uint32_t hashHigh;
    std::uint32_t hashLow;
    std::uint32_t time;
  };
  // A row whose time does not fit Row's.
  struct WideRow {
    std::uint64_t hash;
    std::int64_t time;
    bool operator<(const WideRow& other) const { return hash != other.hash ? hash < other.hash : time < other.time; }
  };
  explicit RecordSnapshot(Hash hash) : hash_(hash) {}
  void index();

  Hash hash_;
  std::vector<Row> rows_;               // sorted by hash, then time
  std::vector<std::uint32_t> buckets_;  // rows_ index of the first row of each top-bits bucket, and the end
  int bucketShift_ = 64;
  std::vector<WideRow> wideRows_;           // sorted by hash, then time
  std::vector<std::uint64_t> askTheTable_;  // sorted hashes of the paths of rows left to the table
};

// The snapshot of one walk, made by the first of its submitting threads
// that asks and shared by the others. Thread-safe.
class SharedSnapshot {
 public:
  explicit SharedSnapshot(std::size_t maxRows, RecordSnapshot::Hash hash = &RecordSnapshot::defaultHash)
      : maxRows_(maxRows), hash_(hash) {}
  // Made from db on the first call (the others wait for it); null when no
  // snapshot could be made, and then for the rest of the walk. `stop`, asked
  // while the rows are read, gives the read up: null from then on too.
  std::shared_ptr<const RecordSnapshot> get(sqlite3* db, const std::string& table,
                                            const std::function<bool()>& stop = {});
  // The snapshot once made, without waiting: null before, or when none
  // could be made. Only ever set to a snapshot read in full. Valid while
  // this object lives.
  const RecordSnapshot* ready() const { return ready_.load(std::memory_order_acquire); }

 private:
  mf::Mutex mutex_;
  const std::size_t maxRows_;
  const RecordSnapshot::Hash hash_;
  bool tried_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<const RecordSnapshot> snapshot_ GUARDED_BY(mutex_);
  std::atomic<const RecordSnapshot*> ready_{nullptr};
};

}  // namespace records
