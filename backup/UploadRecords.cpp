#include "backup/UploadRecords.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/Mutex.h"
#include "base/Util.h"
#include "fs/FileSystem.h"
#include "fs/MD5.h"

namespace records {

namespace {

constexpr const char* kPrivateCopy = "kelvra_upload_records";

std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

bool bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Opens path read-only and serialized, with `cache` (SQLITE_OPEN_SHAREDCACHE
// or SQLITE_OPEN_PRIVATECACHE) and a busy time-out. *db gets the handle also
// when opening failed (it carries the error); null only without memory.
int openReadOnly(const std::string& path, int cache, int busyTimeoutMs, sqlite3** db) {
  const int rc = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | cache, nullptr);
  if (*db != nullptr) sqlite3_busy_timeout(*db, busyTimeoutMs);
  return rc;
}

}  // namespace

std::string databasePath() {
  return mf::filesystem::toNativeSeparators(Util::appDataPath() + "/kelvra/kelvra-backup-disk-upload.db");
}

std::string tableName(std::int64_t uid, const std::string& backupDir) {
  return "backup_task_upload_" + MD5(std::to_string(uid) + ":" + backupDir).toStr();
}

sqlite3* openDatabase(const std::string& path, int busyTimeoutMs) {
  sqlite3* db = nullptr;
  if (openReadOnly(path, SQLITE_OPEN_SHAREDCACHE, busyTimeoutMs, &db) != SQLITE_OK) {
    spdlog::error("open sql failed.{}", db != nullptr ? sqlite3_errmsg(db) : "out of memory");
  }
  return db;
}

TableCheck checkTable(sqlite3* db, const std::string& table) {
  if (db == nullptr) return TableCheck::Failed;
  SqliteStatement statement = prepareStatement(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?1;");
  int rc = statement ? SQLITE_OK : sqlite3_errcode(db);
  if (statement && !bindText(statement.get(), 1, table)) rc = sqlite3_errcode(db);
  if (rc == SQLITE_OK) rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW) return TableCheck::Present;
  if (rc == SQLITE_DONE) return TableCheck::Absent;
  // A file that could not be opened was logged by openDatabase; anything
  // else (not a database, corrupt, busy beyond the time-out) is said here.
  if (sqlite3_errcode(db) != SQLITE_CANTOPEN) {
    spdlog::error("cannot read the upload-record database: {}", sqlite3_errmsg(db));
  }
  return TableCheck::Failed;
}

bool tableExists(sqlite3* db, const std::string& table) { return checkTable(db, table) == TableCheck::Present; }

std::string quoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back('"');
  }
  quoted.push_back('"');
  return quoted;
}

bool hasPathIndex(sqlite3* db, const std::string& table) {
  SqliteStatement indexes = prepareStatement(db, "SELECT name FROM pragma_index_list(?1);");
  if (!indexes || !bindText(indexes.get(), 1, table)) return false;
  std::vector<std::string> names;
  while (sqlite3_step(indexes.get()) == SQLITE_ROW) names.push_back(columnText(indexes.get(), 0));

  SqliteStatement columns = prepareStatement(db, "SELECT name FROM pragma_index_info(?1) WHERE seqno = 0;");
  if (!columns) return false;
  for (const std::string& index : names) {
    sqlite3_reset(columns.get());
    if (!bindText(columns.get(), 1, index)) continue;
    if (sqlite3_step(columns.get()) == SQLITE_ROW &&
        sqlite3_stricmp(columnText(columns.get(), 0).c_str(), "path") == 0) {
      return true;
    }
  }
  return false;
}

void filterWithRowValues(sqlite3* db, const std::string& table, FileBatch& batch) {
  if (table.empty() || batch.empty()) return;
  std::string sql =
      "SELECT path, file_update_time FROM " + quoteIdentifier(table) + " WHERE (path, file_update_time) IN (VALUES ";
  sql.reserve(sql.size() + batch.size() * 8);
  for (size_t i = 0; i < batch.size(); ++i) sql += i == 0 ? "(?,?)" : ",(?,?)";
  sql += ");";

  SqliteStatement statement = prepareStatement(db, sql.c_str());
  if (!statement) {
    spdlog::error("{}", sqlite3_errmsg(db));
    return;
  }
  int index = 1;
  for (const auto& [path, time] : batch) {
    bindText(statement.get(), index++, path);
    bindText(statement.get(), index++, timeText(time));
  }
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) batch.erase(columnText(statement.get(), 0));
  if (rc != SQLITE_DONE) spdlog::error("upload record lookup stopped: {}", sqlite3_errmsg(db));
}

SqliteStatement prepareLookup(sqlite3* db, const std::string& quotedTable) {
  const std::string sql = "SELECT 1 FROM " + quotedTable + " WHERE path = ?1 AND file_update_time = ?2 LIMIT 1;";
  SqliteStatement statement = prepareStatement(db, sql.c_str());
  if (!statement) spdlog::error("{}", sqlite3_errmsg(db));
  return statement;
}

void filterWithLookups(sqlite3* db, sqlite3_stmt* lookup, FileBatch& batch) {
  // One short read transaction: one snapshot for the batch, no lock churn.
  const bool inTransaction = execute(db, "BEGIN;");
  for (auto it = batch.begin(); it != batch.end();) {
    sqlite3_reset(lookup);
    bindText(lookup, 1, it->first);
    bindText(lookup, 2, timeText(it->second));
    const int rc = sqlite3_step(lookup);
    if (rc == SQLITE_ROW) {
      it = batch.erase(it);
    } else if (rc == SQLITE_DONE) {
      ++it;
    } else {
      spdlog::error("upload record lookup stopped: {}", sqlite3_errmsg(db));
      break;
    }
  }
  sqlite3_reset(lookup);
  if (inTransaction) execute(db, "COMMIT;");
}

void filterBatch(sqlite3* db, const std::string& table, FileBatch& batch) {
  if (table.empty() || batch.empty()) return;
  if (hasPathIndex(db, table)) {
    SqliteStatement lookup = prepareLookup(db, "main." + quoteIdentifier(table));
    if (lookup) {
      filterWithLookups(db, lookup.get(), batch);
      return;
    }
  }
  filterWithRowValues(db, table, batch);
}

ConnectionPool& ConnectionPool::instance() {
  static ConnectionPool pool;
  return pool;
}

ConnectionPool::~ConnectionPool() { clear(); }

sqlite3* ConnectionPool::take(const std::string& path) {
  struct stat st {};
  const bool there = ::stat(path.c_str(), &st) == 0;
  std::vector<sqlite3*> stale;
  sqlite3* found = nullptr;
  {
    mf::MutexLock lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->path != path) {
        ++it;
      } else if (!there || it->device != st.st_dev || it->inode != st.st_ino) {
        // The worker made the database anew: a kept connection reads the old one.
        stale.push_back(it->db);
        it = kept_.erase(it);
      } else if (found == nullptr) {
        found = it->db;
        lent_.push_back(*it);
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (sqlite3* db : stale) sqlite3_close(db);
  if (found != nullptr) return found;
  // The file looked at before it is opened: if it is replaced in between,
  // the connection is merely not kept.
  sqlite3* db = openDatabase(path);
  if (db != nullptr && there) {
    mf::MutexLock lock(mutex_);
    lent_.push_back({path, st.st_dev, st.st_ino, db});
  }
  return db;
}

void ConnectionPool::give(const std::string& path, sqlite3* db) {
  if (db == nullptr) return;
  struct stat st {};
  const bool there = ::stat(path.c_str(), &st) == 0;
  // Kept only when the file it opened is still there, nothing of it is
  // open, and it opened at all.
  const char* opened = sqlite3_db_filename(db, "main");
  bool keep = there && opened != nullptr && *opened != '\0' && sqlite3_get_autocommit(db) != 0 &&
              sqlite3_next_stmt(db, nullptr) == nullptr;
  sqlite3* evicted = nullptr;
  {
    mf::MutexLock lock(mutex_);
    const auto lent = std::find_if(lent_.begin(), lent_.end(), [db](const Kept& k) { return k.db == db; });
    if (lent == lent_.end()) {
      keep = false;
    } else {
      keep = keep && lent->path == path && lent->device == st.st_dev && lent->inode == st.st_ino;
      lent_.erase(lent);
    }
    std::size_t same = 0;
    for (const Kept& kept : kept_) same += kept.path == path ? 1 : 0;
    keep = keep && same < keepPerFile_;
    if (keep) {
      // Connections to other files (a database the agent no longer uses)
      // give way, oldest first.
      if (kept_.size() >= 2 * keepPerFile_) {
        evicted = kept_.front().db;
        kept_.erase(kept_.begin());
      }
      kept_.push_back({path, st.st_dev, st.st_ino, db});
    }
  }
  if (evicted != nullptr) sqlite3_close(evicted);
  if (!keep) sqlite3_close(db);
}

void ConnectionPool::clear() {
  std::vector<Kept> closing;
  {
    mf::MutexLock lock(mutex_);
    closing.swap(kept_);
  }
  for (const Kept& kept : closing) sqlite3_close(kept.db);
}

std::size_t ConnectionPool::kept() const {
  mf::MutexLock lock(mutex_);
  return kept_.size();
}

void RecordLookup::Release::operator()(sqlite3* db) const {
  if (pool != nullptr) {
    pool->give(path, db);
  } else {
    sqlite3_close(db);
  }
}

RecordLookup::RecordLookup(sqlite3* db, std::string table) : db_(db, Release{}), table_(std::move(table)) {}

RecordLookup::RecordLookup(sqlite3* db, std::string table, CheckTable)
    : db_(db, Release{}), wanted_(std::move(table)), tableKnown_(false) {
  knowTable();
}

RecordLookup::RecordLookup(ConnectionPool& pool, const std::string& path, std::string table, CheckTable check)
    : db_(nullptr, Release{&pool, path}), wanted_(std::move(table)), tableKnown_(false) {
  if (check.firstLook && !TableDirectory::instance().mayExist(path, wanted_)) {
    // No table, and no connection that would read a schema changed meanwhile.
    tableKnown_ = true;
    return;
  }
  db_.reset(pool.take(path));
  knowTable();
}

TableDirectory& TableDirectory::instance() {
  static TableDirectory directory;
  return directory;
}

namespace {

// A private cache: a shared one is found by the path, and would show a file
// made anew at that path as the one still open.
SqliteDb openPrivately(const std::string& path) {
  sqlite3* db = nullptr;
  if (openReadOnly(path, SQLITE_OPEN_PRIVATECACHE, kBusyTimeoutMs, &db) != SQLITE_OK) {
    sqlite3_close(db);
    return SqliteDb();
  }
  return SqliteDb(db);
}

}  // namespace

bool TableDirectory::mayExist(const std::string& path, const std::string& table) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;  // the lookup finds out and says why
  mf::MutexLock lock(mutex_);
  if (path != path_ || st.st_dev != device_ || st.st_ino != inode_ || !db_) {
    // Another file, or the worker made the database anew. This connection
    // only reads the version, so it never holds a parsed schema.
    db_ = openPrivately(path);
    path_ = path;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    version_ = -1;
    names_.clear();
    if (!db_) return true;
  }
  // A listed table is there, or the lookup finds out that it went.
  if (names_.count(table) != 0) return true;
  // The schema's version is in the file's header: reading it parses no
  // schema.
  SqliteStatement pragma = prepareStatement(db_.get(), "PRAGMA schema_version;");
  if (!pragma || sqlite3_step(pragma.get()) != SQLITE_ROW) return true;
  const int version = sqlite3_column_int(pragma.get(), 0);
  pragma.reset();
  if (version == version_) return false;
  if (version_ != -1 && std::chrono::steady_clock::now() - readAt_ <
                            std::max<std::chrono::steady_clock::duration>(refresh_, readTook_ * costFactor_)) {
    return false;
  }
  if (!readLocked(version)) return true;
  return names_.count(table) != 0;
}

bool TableDirectory::readLocked(int version) {
  const auto start = std::chrono::steady_clock::now();
  names_.clear();
  version_ = -1;
  // A connection of its own, closed with the read: the parsed schema of
  // thousands of tables is not kept.
  SqliteDb reader = openPrivately(path_);
  if (!reader) return false;
  SqliteStatement names = prepareStatement(reader.get(), "SELECT name FROM sqlite_master WHERE type='table';");
  if (!names) return false;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(names.get())) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(names.get(), 0);
    if (name != nullptr) names_.emplace(reinterpret_cast<const char*>(name));
  }
  if (rc != SQLITE_DONE) {
    names_.clear();
    return false;
  }
  names.reset();
  reader.reset();
  // The parse of a large schema leaves many small blocks free in the arena of
  // whichever scan thread read it; given back, so the reads of many threads
  // do not each keep one.
  malloc_trim(0);
  // Read after the version: a table made in between is listed, and the
  // next look, seeing a newer version, reads again once the list is old.
  version_ = version;
  readAt_ = std::chrono::steady_clock::now();
  readTook_ = readAt_ - start;
  return true;
}

RecordLookup::~RecordLookup() {
  // The connection may be kept for the next walk: its statements end here,
  // and the private copy with them.
  lookup_.reset();
  if (db_ && copyBuilt_) execute(db_.get(), (std::string("DROP TABLE IF EXISTS temp.") + kPrivateCopy + ";").c_str());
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
  if (!execute(db_.get(), sql.c_str())) {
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
