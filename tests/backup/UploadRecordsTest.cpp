// The upload-record lookup against real SQLite files.
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backup/BackupDir.h"
#include "backup/UploadRecordSchema.h"
#include "backup/UploadRecords.h"
#include "base/Globals.h"
#include "fs/MD5.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDir.h"

using enginetest::EngineEnvironment;

using enginetest::exec;
using enginetest::openWritable;

namespace {

// Runs `batch` through a fresh read-only RecordLookup on the file.
FileBatch lookupOnce(const std::string& file, const std::string& table, FileBatch batch) {
  records::RecordLookup lookup(records::openDatabase(file), table);
  lookup.filter(batch);
  return batch;
}

}  // namespace

TEST(UploadRecords, TableNameFromUidAndPath) {
  EXPECT_EQ(records::tableName(1001, "/Users/ann/Documents"),
            "backup_task_upload_" + MD5("1001:/Users/ann/Documents").toStr());
  EXPECT_EQ(records::tableName(-7, "/x"), "backup_task_upload_" + MD5("-7:/x").toStr());
  EXPECT_EQ(records::tableName(0, "/x"), "backup_task_upload_" + MD5("0:/x").toStr());
  EXPECT_EQ(records::tableName(1, "/x").size(), 51u);
  EXPECT_NE(records::tableName(1, "/x"), records::tableName(1, "/x/")) << "the path enters exactly as registered";

  g_uid.store(-42);
  EXPECT_EQ(BackupDir::tableName("/x"), "backup_task_upload_" + MD5("-42:/x").toStr());
  g_uid.store(0);
}

TEST(UploadRecords, RemovesExactlyTheRecordedPairs) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  const std::string table = "backup_task_upload_test";
  {
    SqliteDb db = openWritable(file);
    ASSERT_TRUE(records::createRecordTable(db.get(), table));
    for (const char* path : {"/f/plain", "/f/it's \"quoted\"", "/f/a,b (c)", "/f/文档.txt", "/f/Case"}) {
      records::insertRecord(db.get(), table, path, 100);
    }
    records::insertRecord(db.get(), table, "/f/changed", 100);
    records::insertRecord(db.get(), table, "/f/twice", 100);
    records::insertRecord(db.get(), table, "/f/twice", 100);
  }
  const FileBatch batch = {{"/f/plain", 100}, {"/f/it's \"quoted\"", 100}, {"/f/a,b (c)", 100}, {"/f/文档.txt", 100},
                           {"/f/case", 100},  {"/f/changed", 101},         {"/f/twice", 100},   {"/f/new", 100}};
  const FileBatch expected = {{"/f/case", 100}, {"/f/changed", 101}, {"/f/new", 100}};
  EXPECT_EQ(lookupOnce(file, table, batch), expected);

  FileBatch oneShot = batch;
  SqliteDb reader(records::openDatabase(file));
  BackupDir::filterFileInDB(reader.get(), table, oneShot);
  EXPECT_EQ(oneShot, expected);
  FileBatch rowValues = batch;
  records::filterWithRowValues(reader.get(), table, rowValues);
  EXPECT_EQ(rowValues, expected);
}

TEST(UploadRecords, MissingDatabaseOrTableLeavesBatchesWhole) {
  testsupport::TestDir dir;
  testsupport::LogCapture log;
  const FileBatch batch = {{"/f/a", 1}, {"/f/b", 2}};

  SqliteDb missing(records::openDatabase(dir / "absent/records.db"));
  EXPECT_EQ(log.countContaining("open sql failed."), 1);
  EXPECT_EQ(records::checkTable(missing.get(), "backup_task_upload_x"), records::TableCheck::Failed);
  EXPECT_FALSE(records::tableExists(missing.get(), "backup_task_upload_x"));
  EXPECT_EQ(log.countContaining("cannot read the upload-record database"), 0) << "said once, when opening";
  missing.reset();
  EXPECT_EQ(lookupOnce(dir / "absent/records.db", "", batch), batch);

  const std::string file = dir / "records.db";
  { SqliteDb db = openWritable(file); }
  SqliteDb reader(records::openDatabase(file));
  EXPECT_EQ(records::checkTable(reader.get(), "backup_task_upload_x"), records::TableCheck::Absent);
  FileBatch copy = batch;
  records::filterBatch(reader.get(), "", copy);
  EXPECT_EQ(copy, batch);
  EXPECT_EQ(log.countContaining("cannot read the upload-record database"), 0);
}

TEST(UploadRecords, AFileThatIsNotADatabaseIsSaidSo) {
  testsupport::TestDir dir;
  testsupport::LogCapture log;
  const std::string file = dir / "records.db";
  testsupport::writeFile(file, std::string(4096, 'x'));
  SqliteDb reader(records::openDatabase(file));
  EXPECT_EQ(log.countContaining("open sql failed."), 0) << "SQLite reads the header only when asked";
  EXPECT_EQ(records::checkTable(reader.get(), "backup_task_upload_x"), records::TableCheck::Failed);
  EXPECT_TRUE(log.contains(spdlog::level::err, "cannot read the upload-record database: file is not a database"));
}

TEST(UploadRecords, EveryStatementShapeAgreesAcrossColumnAffinities) {
  // The per-entry lookups and the private copy must remove exactly what the
  // one-statement row-value test removes, whatever the column's affinity.
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  const char* types[] = {"INTEGER", "TEXT", "NUMERIC", "", "BLOB", "REAL", "VARCHAR(20)"};
  SqliteDb db = openWritable(file);
  int n = 0;
  for (const char* type : types) {
    for (bool indexed : {true, false}) {
      const std::string table = "t" + std::to_string(n++);
      exec(db.get(), "CREATE TABLE " + table + " (path TEXT, file_update_time " + type + ");");
      if (indexed) exec(db.get(), "CREATE INDEX " + table + "_p ON " + table + " (path);");
      exec(db.get(), "INSERT INTO " + table +
                         " VALUES ('/a',1700000000),('/b','1700000000'),('/c',1700000000.0),"
                         "('/d','01700000000'),('/e',CAST('1700000000' AS BLOB)),('/f',NULL),('/g',17);");
      FileBatch batch;
      for (const char* path : {"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h"}) batch[path] = 1700000000ULL;
      batch["/g"] = 17;

      FileBatch plain = batch;
      SqliteDb reader(records::openDatabase(file));
      records::filterWithRowValues(reader.get(), table, plain);

      // Two batches in one run: the second uses the private copy when there
      // is no index.
      records::RecordLookup lookup(records::openDatabase(file), table);
      FileBatch first = batch;
      FileBatch second = batch;
      lookup.filter(first);
      lookup.filter(second);
      EXPECT_EQ(first, plain) << "type " << type << " indexed " << indexed;
      EXPECT_EQ(second, plain) << "type " << type << " indexed " << indexed;
      EXPECT_LT(plain.size(), batch.size()) << "some rows must match for the comparison to mean anything";
    }
  }
}

TEST(UploadRecords, LookupWaitsForAWriterShorterThanTheBusyTimeout) {
  EngineEnvironment env;
  SqliteDb writer = env.openRecordsForWriting();
  const std::string table = records::tableName(g_uid.load(), "/f");
  ASSERT_TRUE(records::createRecordTable(writer.get(), table));
  records::insertRecord(writer.get(), table, "/f/a", 5);
  exec(writer.get(), "BEGIN EXCLUSIVE;");
  std::thread release([&] {
    // A hold shorter than the lookup's busy time-out (2 s) is what is tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    exec(writer.get(), "COMMIT;");
  });
  FileBatch batch = {{"/f/a", 5}, {"/f/b", 5}};
  records::RecordLookup lookup(BackupDir::openDB(), table);
  lookup.filter(batch);
  release.join();
  EXPECT_EQ(batch, (FileBatch{{"/f/b", 5}}));
}

TEST(UploadRecords, WriterHoldingTheLockTooLongLeavesTheRestOfTheBatch) {
  EngineEnvironment env;
  testsupport::LogCapture log;
  SqliteDb writer = env.openRecordsForWriting();
  const std::string table = records::tableName(g_uid.load(), "/f");
  ASSERT_TRUE(records::createRecordTable(writer.get(), table));
  records::insertRecord(writer.get(), table, "/f/a", 5);
  exec(writer.get(), "BEGIN EXCLUSIVE;");
  FileBatch batch = {{"/f/a", 5}};
  records::RecordLookup lookup(records::openDatabase(records::databasePath(), 100), table);
  lookup.filter(batch);
  exec(writer.get(), "COMMIT;");
  EXPECT_EQ(batch.size(), 1u);
  EXPECT_GT(log.countContaining("database is locked"), 0);
}

TEST(UploadRecords, RecordingAnUploadKeepsOnlyTheLatestTime) {
  // A file renamed over another name may carry an older time of that name
  // again, with other content: an old row must not make it look uploaded.
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  const std::string table = "backup_task_upload_latest";
  {
    SqliteDb db = openWritable(file);
    ASSERT_TRUE(records::createRecordTable(db.get(), table));
    ASSERT_TRUE(records::recordUpload(db.get(), table, "/f/a", 103));
    ASSERT_TRUE(records::recordUpload(db.get(), table, "/f/a", 105));
  }
  EXPECT_EQ(lookupOnce(file, table, {{"/f/a", 103}}), (FileBatch{{"/f/a", 103}}));
  EXPECT_TRUE(lookupOnce(file, table, {{"/f/a", 105}}).empty());
}

// A table check that fails (here: the database locked beyond the busy
// time-out) is not taken as "no table": the lookup checks again before the
// next batch, and filters once it can.
TEST(UploadRecords, AFailedTableCheckIsMadeAgainBeforeTheNextBatch) {
  testsupport::TestDir dir;
  testsupport::LogCapture log;
  const std::string file = dir / "records.db";
  const std::string table = "backup_task_upload_retry";
  SqliteDb writer = openWritable(file);
  records::createRecordTable(writer.get(), table);
  records::insertRecord(writer.get(), table, "/f/a", 1);
  exec(writer.get(), "BEGIN EXCLUSIVE;");
  records::RecordLookup lookup(records::openDatabase(file, 50), table, records::RecordLookup::CheckTable());
  FileBatch first = {{"/f/a", 1}, {"/f/b", 2}};
  lookup.filter(first);
  EXPECT_EQ(first.size(), 2u) << "unfiltered while the database cannot be read";
  EXPECT_GE(log.countContaining("cannot read the upload-record database"), 1);
  exec(writer.get(), "COMMIT;");
  FileBatch second = {{"/f/a", 1}, {"/f/b", 2}};
  lookup.filter(second);
  EXPECT_EQ(second, (FileBatch{{"/f/b", 2}}));
}

// Lookups one after another share kept connections: the next lookup of the
// same file gets the connection back and sees the rows written since; a
// private copy made on it goes with its lookup; a database made anew is
// opened anew; no more connections are kept than asked, and none that
// could not open its file.
TEST(UploadRecords, LookupsShareKeptConnectionsToTheFileThatIsThere) {
  testsupport::TestDir dir;
  testsupport::LogCapture log;
  const std::string file = dir / "records.db";
  const std::string table = "backup_task_upload_pool";
  {
    SqliteDb db = openWritable(file);
    ASSERT_TRUE(records::createRecordTable(db.get(), table, false));
    records::insertRecord(db.get(), table, "/f/a", 1);
  }
  records::ConnectionPool pool(2);
  sqlite3* first = nullptr;
  {
    records::RecordLookup lookup(pool, file, table, records::RecordLookup::CheckTable());
    first = lookup.db();
    FileBatch one = {{"/f/a", 1}, {"/f/b", 1}};
    FileBatch two = one;
    lookup.filter(one);
    lookup.filter(two);  // without an index: the private copy
    EXPECT_EQ(two, (FileBatch{{"/f/b", 1}}));
  }
  EXPECT_EQ(pool.kept(), 1u);
  {
    SqliteDb db = openWritable(file);
    records::insertRecord(db.get(), table, "/f/b", 1);
  }
  {
    records::RecordLookup lookup(pool, file, table, records::RecordLookup::CheckTable());
    EXPECT_EQ(lookup.db(), first) << "the kept connection";
    SqliteStatement temp = prepareStatement(lookup.db(), "SELECT count(*) FROM sqlite_temp_master;");
    ASSERT_TRUE(temp);
    ASSERT_EQ(sqlite3_step(temp.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(temp.get(), 0), 0) << "the private copy went with its lookup";
    temp.reset();
    FileBatch batch = {{"/f/a", 1}, {"/f/b", 1}, {"/f/c", 1}};
    lookup.filter(batch);
    EXPECT_EQ(batch, (FileBatch{{"/f/c", 1}})) << "rows written since the connection was kept";
  }

  // The worker makes the database anew: the kept connection would read the old file.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((file + suffix).c_str());
  {
    SqliteDb db = openWritable(file);
    ASSERT_TRUE(records::createRecordTable(db.get(), table));
    records::insertRecord(db.get(), table, "/f/c", 1);
  }
  {
    records::RecordLookup lookup(pool, file, table, records::RecordLookup::CheckTable());
    FileBatch batch = {{"/f/a", 1}, {"/f/c", 1}};
    lookup.filter(batch);
    EXPECT_EQ(batch, (FileBatch{{"/f/a", 1}}));
  }
  {
    records::RecordLookup a(pool, file, table, records::RecordLookup::CheckTable());
    records::RecordLookup b(pool, file, table, records::RecordLookup::CheckTable());
    records::RecordLookup c(pool, file, table, records::RecordLookup::CheckTable());
  }
  EXPECT_EQ(pool.kept(), 2u) << "at most as many as asked";
  pool.clear();
  { records::RecordLookup missing(pool, dir / "absent/records.db", table, records::RecordLookup::CheckTable()); }
  EXPECT_EQ(pool.kept(), 0u) << "a connection that could not open its file is not kept";
  {
    records::RecordLookup lookup(pool, file, table, records::RecordLookup::CheckTable());
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((file + suffix).c_str());
    SqliteDb db = openWritable(file);
    ASSERT_TRUE(records::createRecordTable(db.get(), table));
  }
  EXPECT_EQ(pool.kept(), 0u) << "a connection whose file was made anew while it was lent is not kept";
}

// A folder's first look at its table asks the list of the database's
// tables, which answers without parsing the schema while it has not changed,
// and is read again only when it did and the list is older than its refresh.
TEST(UploadRecords, TheTableListAnswersFirstLooksFromOneReadWhileItIsFresh) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  SqliteDb writer = openWritable(file);
  ASSERT_TRUE(records::createRecordTable(writer.get(), "t_there", true));
  records::TableDirectory slow(std::chrono::hours(1));
  records::TableDirectory eager(std::chrono::milliseconds(0), 0);
  EXPECT_TRUE(records::TableDirectory(std::chrono::hours(1)).mayExist(dir / "no-such.db", "t_there"))
      << "no list: the lookup finds out";
  for (records::TableDirectory* list : {&slow, &eager}) {
    EXPECT_TRUE(list->mayExist(file, "t_there"));
    EXPECT_FALSE(list->mayExist(file, "t_new"));
    EXPECT_FALSE(list->mayExist(file, "t_there'; DROP TABLE t_there; --"));
  }
  // The worker makes a folder's table: a list read an hour ago at most may
  // still miss it; one read again at the change finds it.
  ASSERT_TRUE(records::createRecordTable(writer.get(), "t_new", true));
  EXPECT_FALSE(slow.mayExist(file, "t_new"));
  EXPECT_TRUE(slow.mayExist(file, "t_there"));
  EXPECT_TRUE(eager.mayExist(file, "t_new"));
  // The database made anew: the list is read again whatever its age.
  writer.reset();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((file + suffix).c_str());
  writer = openWritable(file);
  ASSERT_TRUE(records::createRecordTable(writer.get(), "t_other", true));
  EXPECT_FALSE(slow.mayExist(file, "t_there"));
  EXPECT_TRUE(slow.mayExist(file, "t_other"));

  // A lookup for a folder's first look takes no connection when the table is
  // not there, and filters through it when it is.
  records::ConnectionPool pool(2);
  records::insertRecord(writer.get(), "t_other", "/f/a", 1);
  {
    records::RecordLookup none(pool, file, "t_missing", records::RecordLookup::CheckTable{&slow});
    EXPECT_EQ(none.db(), nullptr);
    FileBatch batch = {{"/f/a", 1}};
    none.filter(batch);
    EXPECT_EQ(batch.size(), 1u);
    records::RecordLookup there(pool, file, "t_other", records::RecordLookup::CheckTable{&slow});
    FileBatch recorded = {{"/f/a", 1}, {"/f/b", 1}};
    there.filter(recorded);
    EXPECT_EQ(recorded, (FileBatch{{"/f/b", 1}}));
  }
}

// A lookup that takes over another ends its own run first: its statement
// and private copy go before its connection goes back, so the connection is
// kept clean instead of being given back busy (and then never closed).
TEST(UploadRecords, ALookupAssignedAnotherGivesItsOwnConnectionBackClean) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  {
    SqliteDb db = openWritable(file);
    ASSERT_TRUE(records::createRecordTable(db.get(), "t", false));
    records::insertRecord(db.get(), "t", "/f/a", 1);
  }
  records::ConnectionPool pool(2);
  records::RecordLookup lookup(pool, file, "t", records::RecordLookup::CheckTable());
  for (int i = 0; i < 2; ++i) {
    FileBatch batch = {{"/f/a", 1}, {"/f/b", 1}};
    lookup.filter(batch);  // the second builds the private copy
    EXPECT_EQ(batch, (FileBatch{{"/f/b", 1}}));
  }
  sqlite3* first = lookup.db();
  lookup = records::RecordLookup(pool, file, "t", records::RecordLookup::CheckTable());
  EXPECT_NE(lookup.db(), first);
  EXPECT_EQ(pool.kept(), 1u) << "the first connection came back without a statement";
  FileBatch batch = {{"/f/a", 1}, {"/f/c", 1}};
  lookup.filter(batch);
  EXPECT_EQ(batch, (FileBatch{{"/f/c", 1}}));
  lookup = records::RecordLookup(pool, file, "t", records::RecordLookup::CheckTable());
  EXPECT_EQ(lookup.db(), first) << "the kept connection, handed out again";
  SqliteStatement temp = prepareStatement(lookup.db(), "SELECT count(*) FROM sqlite_temp_master;");
  ASSERT_TRUE(temp);
  ASSERT_EQ(sqlite3_step(temp.get()), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(temp.get(), 0), 0) << "its private copy went with its run";
}
