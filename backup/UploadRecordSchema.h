// The upload worker's side of the upload-record database, as the project's
// tests and local peer kit write it. The agent itself never calls these: it
// only reads the database (backup/UploadRecords.h). Kept in one place so the
// tests and the peer kit use the same schema.
#pragma once

#include <sqlite3.h>

#include <string>

namespace records {

// Creates the table of one user's backup folder if it is missing: at least
// `path` TEXT and `file_update_time` INTEGER, and (withIndex) an index on path.
bool createRecordTable(sqlite3* db, const std::string& table, bool withIndex = true);
// Records one uploaded entry.
bool insertRecord(sqlite3* db, const std::string& table, const std::string& path, long long fileUpdateTime);

}  // namespace records
