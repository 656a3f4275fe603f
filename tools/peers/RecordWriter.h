// RecordWriter: the upload worker's side of the upload-record database. It
// creates the file and its folders when missing, keeps one read-write
// connection in WAL mode with a busy time-out, and records each accepted
// request in one transaction, so the agent's read-only lookups see either
// all of a request's entries or none and are never blocked by a long write.
//
// Thread-safe: record() may be called from several threads; a mutex
// serialises the connection.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backup/SqliteHandles.h"

namespace peers {

struct RecordEntry {
  std::string path;
  long long fileUpdateTime = 0;
};

class RecordWriter {
 public:
  // Opens (creating) the database at `path`; null with *error set on failure.
  static std::unique_ptr<RecordWriter> open(const std::string& path, std::string* error, int busyTimeoutMs = 5000);

  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  const std::string& path() const { return path_; }

  // Records every entry in `table`, created first when missing, in one
  // transaction. On failure nothing of the call is kept and *error says why.
  bool record(const std::string& table, const std::vector<RecordEntry>& entries, std::string* error);

 private:
  RecordWriter(SqliteDb db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

  std::mutex mutex_;
  SqliteDb db_;  // guarded by mutex_
  const std::string path_;
};

// Creates `path` and its missing parents (mode 0755). False with *error set
// when a component cannot be created or is not a directory.
bool makeDirectories(const std::string& path, std::string* error);

}  // namespace peers
