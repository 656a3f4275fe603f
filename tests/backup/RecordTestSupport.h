// Helpers of the record-part tests: record databases made and made anew on
// real files, and the descriptors this process holds on a file, which tell
// whether a connection was really closed.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "backup/SqliteHandles.h"
#include "backup/UploadRecordSchema.h"
#include "tests/backup/EngineTestSupport.h"

namespace recordtest {

// How many descriptors of this process are open on exactly `path`.
inline int descriptorsOn(const std::string& path) {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent* entry = ::readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (path == target) ++count;
  }
  ::closedir(fds);
  return count;
}

// Removes the database at path with its companions.
inline void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

// Makes the database at path anew: `table` (with its index) holding `rows`
// rows "/r/0".. with time 1.
inline void makeDatabase(const std::string& path, const std::string& table, int rows) {
  removeDatabase(path);
  SqliteDb db = enginetest::openWritable(path);
  ASSERT_TRUE(records::createRecordTable(db.get(), table));
  enginetest::exec(db.get(), "BEGIN;");
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(records::insertRecord(db.get(), table, "/r/" + std::to_string(i), 1));
  enginetest::exec(db.get(), "COMMIT;");
}

// The rows of `table` as db reads them; -1 when it cannot.
inline int rowCount(sqlite3* db, const std::string& table) {
  SqliteStatement count = prepareStatement(db, ("SELECT count(*) FROM \"" + table + "\";").c_str());
  if (!count || sqlite3_step(count.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int(count.get(), 0);
}

}  // namespace recordtest
