#include "backup/RecordLookup.h"

#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "backup/TableDirectory.h"

namespace records {

namespace {

constexpr const char* kPrivateCopy = "kelvra_upload_records";

}  // namespace

RecordLookup::RecordLookup(sqlite3* db, std::string table) : db_(ConnectionPool::own(db)), table_(std::move(table)) {}

RecordLookup::RecordLookup(sqlite3* db, std::string table, CheckTable)
    : db_(ConnectionPool::own(db)), wanted_(std::move(table)), tableKnown_(false) {
  knowTable();
}

RecordLookup::RecordLookup(ConnectionPool& pool, const std::string& path, std::string table, CheckTable check)
    : wanted_(std::move(table)), tableKnown_(false) {
  if (check.firstLook != nullptr && !check.firstLook->mayExist(path, wanted_)) {
    // No table, and no connection that would read a schema changed meanwhile.
    tableKnown_ = true;
    return;
  }
  db_ = pool.take(path);
  knowTable();
}

RecordLookup::~RecordLookup() { end(); }

RecordLookup::RecordLookup(RecordLookup&& other) noexcept = default;

RecordLookup& RecordLookup::operator=(RecordLookup&& other) noexcept {
  if (this == &other) return *this;
  end();
  db_ = std::move(other.db_);
  table_ = std::move(other.table_);
  wanted_ = std::move(other.wanted_);
  tableKnown_ = other.tableKnown_;
  strategyKnown_ = other.strategyKnown_;
  indexed_ = other.indexed_;
  copyBuilt_ = other.copyBuilt_;
  batches_ = other.batches_;
  lookup_ = std::move(other.lookup_);
  shared_ = std::move(other.shared_);
  other.copyBuilt_ = false;
  return *this;
}

void RecordLookup::end() {
  // The connection may be kept for the next walk: its statements end here,
  // and the private copy with them.
  lookup_.reset();
  if (db_ && copyBuilt_) execute(db_.get(), std::string("DROP TABLE IF EXISTS temp.") + kPrivateCopy + ";");
  copyBuilt_ = false;
  db_.reset();
}

bool RecordLookup::knowTable() {
  if (!tableKnown_) {
    switch (checkTable(db_.get(), wanted_)) {
      case TableCheck::Present: {
        tableKnown_ = true;
        // The rows the worker records from now on are of entries this lookup
        // has filtered already: an empty table stays empty for it.
        SqliteStatement any =
            prepareStatement(db_.get(), ("SELECT 1 FROM " + quoteIdentifier(wanted_) + " LIMIT 1;").c_str());
        if (!any || sqlite3_step(any.get()) != SQLITE_DONE) table_ = wanted_;
        break;
      }
      case TableCheck::Absent:
        tableKnown_ = true;
        break;
      case TableCheck::Failed:
        break;  // logged; asked again with the next batch
    }
  }
  return !table_.empty();
}

bool RecordLookup::buildPrivateCopy() {
  // The copy keeps the columns' affinity (CREATE TABLE AS takes it from the
  // source columns), so comparisons against it match those on the table.
  const std::string copy = std::string("temp.") + kPrivateCopy;
  const std::string sql = "DROP TABLE IF EXISTS " + copy + ";" + "CREATE TABLE " + copy +
                          " AS SELECT path, file_update_time FROM main." + quoteIdentifier(table_) + ";" +
                          "CREATE INDEX temp." + kPrivateCopy + "_path ON " + kPrivateCopy +
                          "(path, file_update_time);";
  if (!execute(db_.get(), sql)) {
    spdlog::error("cannot copy the upload records of {}: {}", table_, sqlite3_errmsg(db_.get()));
    return false;
  }
  lookup_ = prepareLookup(db_.get(), copy);
  return static_cast<bool>(lookup_);
}

void RecordLookup::filter(FileBatch& batch) {
  if (batch.empty() || !knowTable()) return;
  if (shared_) {
    if (std::shared_ptr<const RecordSnapshot> snapshot = shared_->get(db_.get(), table_)) {
      FileBatch askTheTable;
      for (auto it = batch.begin(); it != batch.end();) {
        switch (snapshot->find(it->first, it->second)) {
          case RecordSnapshot::Answer::Recorded:
            it = batch.erase(it);
            break;
          case RecordSnapshot::Answer::NotRecorded:
            ++it;
            break;
          case RecordSnapshot::Answer::AskTheTable: {
            auto node = batch.extract(it++);
            askTheTable.insert(std::move(node));
            break;
          }
        }
      }
      if (!askTheTable.empty()) {
        filterThroughTable(askTheTable);
        batch.merge(askTheTable);
      }
      return;
    }
  }
  filterThroughTable(batch);
}

void RecordLookup::filterThroughTable(FileBatch& batch) {
  if (!strategyKnown_) {
    strategyKnown_ = true;
    if (hasPathIndex(db_.get(), table_)) {
      lookup_ = prepareLookup(db_.get(), "main." + quoteIdentifier(table_));
      indexed_ = static_cast<bool>(lookup_);
    }
  }
  // Without an index the first batch costs one scan of the table; a run with
  // more batches copies the table once instead of scanning it per batch.
  const bool useLookup = indexed_ || (batches_ > 0 && (copyBuilt_ || (copyBuilt_ = buildPrivateCopy())));
  ++batches_;
  if (useLookup) {
    filterWithLookups(db_.get(), lookup_.get(), batch);
  } else {
    filterWithRowValues(db_.get(), table_, batch);
  }
}

}  // namespace records
