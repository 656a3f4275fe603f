#include "backup/RecordSnapshot.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <limits>

#include <spdlog/spdlog.h>

#include "backup/RecordFilters.h"
#include "backup/SqliteHandles.h"
#include "base/Mutex.h"

namespace records {

namespace {

enum class Affinity { Text, None, Integer, Real, Numeric };

constexpr std::size_t kRowsPerStopCheck = 4096;

// SQLite's rules for the affinity of a declared column type, in their order.
Affinity affinityOf(const char* declared) {
  std::string type = declared != nullptr ? declared : "";
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto has = [&type](const char* part) { return type.find(part) != std::string::npos; };
  if (has("INT")) return Affinity::Integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::Text;
  if (has("BLOB") || type.empty()) return Affinity::None;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::Real;
  return Affinity::Numeric;
}

bool columnIs(sqlite3* db, const std::string& table, const char* column, bool (*wanted)(Affinity),
              bool binaryCollation) {
  const char* declared = nullptr;
  const char* collation = nullptr;
  if (sqlite3_table_column_metadata(db, "main", table.c_str(), column, &declared, &collation, nullptr, nullptr,
                                    nullptr) != SQLITE_OK) {
    return false;
  }
  if (binaryCollation && (collation == nullptr || sqlite3_stricmp(collation, "BINARY") != 0)) return false;
  return wanted(affinityOf(declared));
}

bool utf8Database(sqlite3* db) {
  SqliteStatement encoding = prepareStatement(db, "PRAGMA main.encoding;");
  if (!encoding || sqlite3_step(encoding.get()) != SQLITE_ROW) return false;
  const unsigned char* text = sqlite3_column_text(encoding.get(), 0);
  return text != nullptr && std::string(reinterpret_cast<const char*>(text)) == "UTF-8";
}

}  // namespace

std::uint64_t RecordSnapshot::defaultHash(std::string_view path) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "a 64-bit hash");
  return std::hash<std::string_view>()(path);
}

std::unique_ptr<RecordSnapshot> RecordSnapshot::read(sqlite3* db, const std::string& table, std::size_t maxRows,
                                                     Hash hash, const std::function<bool()>& stop) {
  if (db == nullptr || table.empty() || !utf8Database(db)) return nullptr;
  // A text bound to `path` is compared byte for byte only against a column
  // of text or no affinity with the binary collation; the time's decimal
  // text becomes an integer only against integer or numeric affinity.
  if (!columnIs(
          db, table, "path", [](Affinity a) { return a == Affinity::Text || a == Affinity::None; }, true) ||
      !columnIs(
          db, table, "file_update_time", [](Affinity a) { return a == Affinity::Integer || a == Affinity::Numeric; },
          false)) {
    return nullptr;
  }
  SqliteStatement rows =
      prepareStatement(db, ("SELECT path, file_update_time FROM main." + quoteIdentifier(table) + ";").c_str());
  if (!rows) {
    spdlog::error("cannot read the upload records of {}: {}", table, sqlite3_errmsg(db));
    return nullptr;
  }
  std::unique_ptr<RecordSnapshot> snapshot(new RecordSnapshot(hash));
  // Room for every row at once: growing the array would hold the old and
  // the new copy together. Rows written meanwhile grow it after all.
  SqliteStatement count = prepareStatement(db, ("SELECT count(*) FROM main." + quoteIdentifier(table) + ";").c_str());
  if (count && sqlite3_step(count.get()) == SQLITE_ROW) {
    const sqlite3_int64 total = sqlite3_column_int64(count.get(), 0);
    if (total > static_cast<sqlite3_int64>(maxRows)) return nullptr;
    snapshot->rows_.reserve(static_cast<std::size_t>(total));
  }
  count.reset();
  int rc = SQLITE_ROW;
  std::size_t sinceStopAsked = 0;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    // A walk stopped meanwhile needs no snapshot: a million rows take a
    // quarter of a second.
    if (stop && ++sinceStopAsked == kRowsPerStopCheck) {
      sinceStopAsked = 0;
      if (stop()) return nullptr;
    }
    // A stored path that is not text never equals a bound text.
    if (sqlite3_column_type(rows.get(), 0) != SQLITE_TEXT) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 0));
    const std::string_view path(text, static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 0)));
    switch (sqlite3_column_type(rows.get(), 1)) {
      case SQLITE_INTEGER: {
        const sqlite3_int64 time = sqlite3_column_int64(rows.get(), 1);
        if (snapshot->rows_.size() + snapshot->wideRows_.size() >= maxRows) return nullptr;
        const std::uint64_t h = hash(path);
        if (time < 0 || time > std::numeric_limits<std::uint32_t>::max()) {
          snapshot->wideRows_.push_back(WideRow{h, time});
          break;
        }
        snapshot->rows_.push_back(
            Row{static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(time)});
        break;
      }
      case SQLITE_FLOAT:
        // Equal to a time only in ways best left to SQLite's own comparison.
        snapshot->askTheTable_.push_back(hash(path));
        break;
      default:
        // Text, a blob or NULL in an integer column never equals the
        // integer a time's decimal text becomes.
        break;
    }
  }
  if (rc != SQLITE_DONE) {
    spdlog::error("cannot read the upload records of {}: {}", table, sqlite3_errmsg(db));
    return nullptr;
  }
  snapshot->index();
  return snapshot;
}

void RecordSnapshot::index() {
  // rows_ keeps its spare capacity: giving it back would copy the rows while
  // both copies are held.
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
    if (a.hashHigh != b.hashHigh) return a.hashHigh < b.hashHigh;
    if (a.hashLow != b.hashLow) return a.hashLow < b.hashLow;
    return a.time < b.time;
  });
  std::sort(wideRows_.begin(), wideRows_.end());
  wideRows_.shrink_to_fit();
  std::sort(askTheTable_.begin(), askTheTable_.end());
  askTheTable_.erase(std::unique(askTheTable_.begin(), askTheTable_.end()), askTheTable_.end());
  askTheTable_.shrink_to_fit();
  // About four rows per bucket, chosen by the hash's top bits.
  int bits = 0;
  while (bits < 28 && (std::size_t{4} << bits) < rows_.size()) ++bits;
  bucketShift_ = 32 - bits;
  buckets_.assign((std::size_t{1} << bits) + 1, 0);
  std::size_t row = 0;
  for (std::size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
    while (row < rows_.size() && (static_cast<std::size_t>(rows_[row].hashHigh) >> bucketShift_) < bucket) ++row;
    buckets_[bucket] = static_cast<std::uint32_t>(row);
  }
  buckets_.back() = static_cast<std::uint32_t>(rows_.size());
}

RecordSnapshot::Answer RecordSnapshot::find(std::string_view path, unsigned long long time) const {
  const std::uint64_t h = hash_(path);
  const long long seconds = recordedSeconds(time);
  if (seconds < 0 || seconds > std::numeric_limits<std::uint32_t>::max()) {
    if (std::binary_search(wideRows_.begin(), wideRows_.end(), WideRow{h, seconds})) return Answer::Recorded;
  } else {
    const auto high = static_cast<std::uint32_t>(h >> 32);
    const auto low = static_cast<std::uint32_t>(h);
    const std::size_t bucket = static_cast<std::size_t>(high) >> bucketShift_;
    for (std::uint32_t i = buckets_[bucket], end = buckets_[bucket + 1]; i < end; ++i) {
      const Row& row = rows_[i];
      if (row.hashHigh == high && row.hashLow == low && row.time == seconds) return Answer::Recorded;
    }
  }
  if (!askTheTable_.empty() && std::binary_search(askTheTable_.begin(), askTheTable_.end(), h)) {
    return Answer::AskTheTable;
  }
  return Answer::NotRecorded;
}

std::size_t RecordSnapshot::bytes() const {
  return rows_.capacity() * sizeof(Row) + buckets_.capacity() * sizeof(std::uint32_t) +
         wideRows_.capacity() * sizeof(WideRow) + askTheTable_.capacity() * sizeof(std::uint64_t);
}

std::shared_ptr<const RecordSnapshot> SharedSnapshot::get(sqlite3* db, const std::string& table,
                                                          const std::function<bool()>& stop) {
  mf::MutexLock lock(mutex_);
  if (!tried_) {
    tried_ = true;
    const auto start = std::chrono::steady_clock::now();
    snapshot_ = RecordSnapshot::read(db, table, maxRows_, hash_, stop);
    if (snapshot_) {
      spdlog::debug("upload records of {} read into memory: {} rows, {} bytes, {:.1f} ms", table, snapshot_->rows(),
                    snapshot_->bytes(),
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    ready_.store(snapshot_.get(), std::memory_order_release);
  }
  return snapshot_;
}

}  // namespace records
