// Two sets of upload records side by side in one process: each has its own
// connections and its own list of tables, and a folder filters against the
// set its services name, never another's.
#include <sqlite3.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "backup/BackupDir.h"
#include "backup/UploadRecords.h"
#include "base/Globals.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/backup/RecordTestSupport.h"
#include "tests/support/TestDir.h"

using enginetest::EngineEnvironment;
using enginetest::exec;
using enginetest::openWritable;
using recordtest::descriptorsOn;

TEST(RecordSets, TwoSetsShareNeitherConnectionsNorTheirListOfTables) {
  testsupport::TestDir dir;
  const std::string fileA = dir / "a.db";
  const std::string fileB = dir / "b.db";
  const std::string table = records::tableName(1001, "/f");
  for (const auto& [file, path] : {std::pair{fileA, "/f/a"}, std::pair{fileB, "/f/b"}}) {
    SqliteDb db = openWritable(file);
    ASSERT_TRUE(records::createRecordTable(db.get(), table));
    ASSERT_TRUE(records::recordUpload(db.get(), table, path, 1));
  }
  records::UploadRecords::Options options;
  options.keepPerFile = 1;
  options.tableRefresh = std::chrono::hours(1);
  records::UploadRecords a(fileA, options);
  records::UploadRecords b(fileB, options);
  // A second set on the same file as a: another engine reading that database.
  records::UploadRecords sameFile(fileA, options);
  const std::size_t agentKept = records::UploadRecords::agent().pool().kept();

  sqlite3* aConnection = nullptr;
  for (records::UploadRecords* set : {&a, &b}) {
    FileBatch batch = {{"/f/a", 1}, {"/f/b", 1}};
    records::RecordLookup lookup = set->openLookup(table, true);
    lookup.filter(batch);
    EXPECT_EQ(batch, (FileBatch{{set == &a ? "/f/b" : "/f/a", 1}})) << "filtered against its own database";
    if (set == &a) aConnection = lookup.db();
  }
  EXPECT_EQ(a.pool().kept(), 1u);
  EXPECT_EQ(b.pool().kept(), 1u);
  EXPECT_EQ(records::UploadRecords::agent().pool().kept(), agentKept) << "the agent's pool is not touched";

  {
    records::RecordLookup other = sameFile.openLookup(table, true);
    EXPECT_NE(other.db(), aConnection) << "the other set opens its own connection to the same file";
    records::RecordLookup again = a.openLookup(table);
    EXPECT_EQ(again.db(), aConnection) << "a gets its kept connection back";
  }

  // The worker makes a second folder's table in a's file. a's list, read an
  // hour ago at most, may miss it; the other set on that file has read its
  // list before, b has never looked at that file.
  const std::string newTable = records::tableName(1001, "/g");
  ASSERT_TRUE(sameFile.tables().mayExist(fileA, table));
  const int aReads = a.tables().reads();
  {
    SqliteDb db = openWritable(fileA);
    ASSERT_TRUE(records::createRecordTable(db.get(), newTable));
    ASSERT_TRUE(records::recordUpload(db.get(), newTable, "/g/x", 1));
  }
  records::UploadRecords fresh(fileA, options);
  FileBatch missed = {{"/g/x", 1}};
  a.openLookup(newTable, true).filter(missed);
  EXPECT_EQ(missed.size(), 1u) << "a's own list answers within its age";
  FileBatch found = {{"/g/x", 1}};
  fresh.openLookup(newTable, true).filter(found);
  EXPECT_TRUE(found.empty()) << "a new set's list is its own, read now";
  EXPECT_EQ(a.tables().reads(), aReads) << "nobody else's read refreshed a's list";
  EXPECT_TRUE(records::UploadRecords::isTableExist(a.openDB().get(), newTable)) << "a's own connection sees it";
  EXPECT_FALSE(records::UploadRecords::isTableExist(b.openDB().get(), newTable)) << "b's database has no such table";

  // Clearing one set leaves the others' connections open.
  const int openOnB = descriptorsOn(fileB);
  const std::size_t keptOnA = sameFile.pool().kept();
  ASSERT_GT(keptOnA, 0u);
  a.pool().clear();
  EXPECT_EQ(a.pool().kept(), 0u);
  EXPECT_EQ(sameFile.pool().kept(), keptOnA) << "the other set on the same file keeps its own";
  EXPECT_EQ(b.pool().kept(), 1u);
  EXPECT_EQ(descriptorsOn(fileB), openOnB);
  records::RecordLookup stillThere = sameFile.openLookup(table);
  FileBatch batch = {{"/f/a", 1}};
  stillThere.filter(batch);
  EXPECT_TRUE(batch.empty()) << "its kept connection still reads";
}

// Two folders, each filtering against the records its services name: one
// database records every entry of both folders, the other none. A folder
// that read another's records, or the agent's, would send what it should
// not, or leave out what it must send.
TEST(RecordSets, EachFolderFiltersAgainstTheRecordsItIsGiven) {
  EngineEnvironment env;
  testsupport::TestDir databases;
  const std::string folderOne = env.tree / "one";
  const std::string folderTwo = env.tree / "two";
  FileBatch entriesOne;
  FileBatch entriesTwo;
  for (int i = 0; i < 5; ++i) {
    for (auto& [folder, entries] : {std::pair{folderOne, &entriesOne}, std::pair{folderTwo, &entriesTwo}}) {
      const std::string path = folder + "/f" + std::to_string(i);
      testsupport::writeFile(path);
      (*entries)[path] = BackupDir::lastWriteTime(path);
    }
  }
  const std::string everything = databases / "everything.db";
  {
    SqliteDb db = openWritable(everything);
    for (const auto& [folder, entries] : {std::pair{folderOne, &entriesOne}, std::pair{folderTwo, &entriesTwo}}) {
      const std::string table = records::tableName(g_uid.load(), folder);
      ASSERT_TRUE(records::createRecordTable(db.get(), table));
      for (const auto& [path, time] : *entries) {
        ASSERT_TRUE(records::recordUpload(db.get(), table, path, static_cast<long long>(time)));
      }
    }
  }
  // The agent's database in this home records nothing either.
  env.recordBatch(folderOne, {});
  env.recordBatch(folderTwo, {});
  const std::string nothing = databases / "nothing.db";
  { SqliteDb db = openWritable(nothing); }
  records::UploadRecords recordsOne(everything);
  records::UploadRecords recordsTwo(nothing);

  BackupDir::Services servicesOne;
  servicesOne.uploader = &env.uploader;
  servicesOne.records = &recordsOne;
  BackupDir::Services servicesTwo = servicesOne;
  servicesTwo.records = &recordsTwo;
  BackupDir one(enginetest::folderInfo(folderOne, 1), enginetest::fastTiming(), servicesOne);
  BackupDir two(enginetest::folderInfo(folderTwo, 2), enginetest::fastTiming(), servicesTwo);
  one.traversalDir(folderOne);
  two.traversalDir(folderTwo);
  ASSERT_TRUE(enginetest::waitUntil([&] { return !one.traversalRunning() && !two.traversalRunning(); }, 20000));

  for (const auto& [path, time] : entriesOne) EXPECT_FALSE(enginetest::submitted(env, path)) << path;
  for (const auto& [path, time] : entriesTwo) EXPECT_TRUE(enginetest::submitted(env, path)) << path;
  EXPECT_EQ(recordsOne.pool().lent(), 0u);
  EXPECT_EQ(recordsTwo.pool().lent(), 0u);
  EXPECT_GT(recordsOne.pool().kept(), 0u) << "the walk's connection was kept by its own set";
}
