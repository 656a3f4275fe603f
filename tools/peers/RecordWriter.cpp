/*
 * Opens the upload-record database for writing and stores each batch of entries in one
 * transaction. open() builds the folders, the connection and its settings in turn, and gives up
 * with a null result at the first failure. record() then reuses that one connection under the
 * mutex.
 */
#include "tools/peers/RecordWriter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "backup/UploadRecordSchema.h"
#include "base/ErrnoText.h"

namespace peers {

namespace {

std::string errorOf(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

bool execute(sqlite3* db, const char* sql, std::string* error) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *error = errorOf(db);
  return false;
}

// "/a/b.db" gives "/a", "/b.db" gives "/", and "b.db" gives an empty path, for which
// makeDirectories() has nothing to do.
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

bool makeDirectories(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  // Handles one prefix per slash and one at the end: "/a/b" tries "/a" at 2 and "/a/b" at 4.
  // Starting at 1 skips the empty prefix before a leading slash.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) {
      // EEXIST is also reported for a plain file, hence the stat(), which follows a link to a
      // directory.
      struct stat st {};
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      *error = prefix + " is not a directory";
      return false;
    }
    *error = "cannot create " + prefix + ": " + errnoText(errno);
    return false;
  }
  return true;
}

std::unique_ptr<RecordWriter> RecordWriter::open(const std::string& path, std::string* error, int busyTimeoutMs) {
  if (!makeDirectories(parentOf(path), error)) return nullptr;
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before the result is checked, since SQLite can return a handle even when opening fails,
  // and it must be closed.
  SqliteDb db(raw);
  if (opened != SQLITE_OK) {
    *error = "cannot open " + path + ": " + errorOf(raw);
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), busyTimeoutMs);

  // The journal mode is a property of the file: readers follow it.
  SqliteStatement mode = prepareStatement(db.get(), "PRAGMA journal_mode=WAL;");
  const unsigned char* result = nullptr;
  if (mode && sqlite3_step(mode.get()) == SQLITE_ROW) result = sqlite3_column_text(mode.get(), 0);
  // SQLite answers with the mode now in force, which may be the old one without any error, so the
  // text itself is compared.
  if (result == nullptr || std::strcmp(reinterpret_cast<const char*>(result), "wal") != 0) {
    *error = "cannot switch " + path + " to WAL: " + errorOf(db.get());
    return nullptr;
  }
  // Only now, as the result text belongs to the statement.
  mode.reset();
  if (!execute(db.get(), "PRAGMA synchronous=NORMAL;", error)) return nullptr;
  return std::unique_ptr<RecordWriter>(new RecordWriter(std::move(db), path));
}

bool RecordWriter::record(const std::string& table, const std::vector<RecordEntry>& entries, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite3* db = db_.get();
  // IMMEDIATE takes the write lock up front, so waiting for another writer happens here, within
  // the busy time-out, and not halfway through the entries.
  if (!execute(db, "BEGIN IMMEDIATE;", error)) return false;
  bool ok = records::createRecordTable(db, table);
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    ok = records::recordUpload(db, table, entries[i].path, entries[i].fileUpdateTime);
  }
  if (ok && execute(db, "COMMIT;", error)) return true;
  // Read before the rollback, which would replace the connection's message; a failed COMMIT has
  // already set *error.
  if (!ok) *error = errorOf(db);
  std::string ignored;
  execute(db, "ROLLBACK;", &ignored);
  return false;
}

}  // namespace peers
