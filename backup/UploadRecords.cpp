/*
 * Leads folders to the record database: each open works out the path anew, while lookups share one
 * connection pool and one table list.
 */
#include "backup/UploadRecords.h"

#include <utility>

#include "base/Globals.h"
#include "base/SingletonInstance.h"

namespace records {

UploadRecords& UploadRecords::agent() { return *SingletonInstance<UploadRecords>::instance(); }

UploadRecords::UploadRecords(std::string path) : UploadRecords(std::move(path), Options()) {}

UploadRecords::UploadRecords(std::string path, Options options)
    : path_(std::move(path)), pool_(options.keepPerFile), tables_(options.tableRefresh, options.tableCostFactor) {}

std::string UploadRecords::path() const { return path_.empty() ? databasePath() : path_; }

SqliteDb UploadRecords::openDB() const { return SqliteDb(openDatabase(path())); }

std::string UploadRecords::tableName(const std::string& backupDir) {
  return records::tableName(g_uid.load(), backupDir);
}

RecordLookup UploadRecords::openLookup(const std::string& table, bool firstLook) {
  // Only a first look is handed the table list, whose answer may lag behind a newly made table by
  // the list's age.
  return RecordLookup(pool_, path(), table, RecordLookup::CheckTable{firstLook ? &tables_ : nullptr});
}

}  // namespace records
