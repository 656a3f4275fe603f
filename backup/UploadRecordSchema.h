// The upload worker's side of the upload-record database, as the project's
// tests and local peer kit write it. The agent itself never calls these: it
// only reads the database (backup/UploadRecords.h). Kept in one place so the
// tests and the peer kit use the same schema.
#pragma once

#include <sqlite3.h>

#include <string>

namespace records {

// Creates the table of one user's backup folder if it is missing: at least
// `path` TEXT and `file_update_time` INTEGER, and (withIndex) an index that
// leads with path (on path and file_update_time, so a lookup of a pair is
// answered from the index alone).
bool createRecordTable(sqlite3* db, const std::string& table, bool withIndex = true);
// Adds one row for an uploaded entry, whatever rows the path has already.
bool insertRecord(sqlite3* db, const std::string& table, const std::string& path, long long fileUpdateTime);
// Records the latest upload of an entry: the path keeps this one row only.
// An older time of the path must not stay behind: a file renamed over it
// may carry that time again with other content.
bool recordUpload(sqlite3* db, const std::string& table, const std::string& path, long long fileUpdateTime);

}  // namespace records
