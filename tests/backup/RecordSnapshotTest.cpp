// The in-memory snapshot of a record table against SQLite's own comparison.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/RecordSnapshot.h"
#include "backup/UploadRecords.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/TestDir.h"

using enginetest::exec;
using enginetest::openWritable;

namespace {

// Filters `batch` the way a full scan's submitting thread does: a lookup
// sharing the walk's snapshot.
FileBatch throughSnapshot(const std::string& file, const std::string& table, FileBatch batch, bool* made) {
  auto shared = std::make_shared<records::SharedSnapshot>(1000000);
  records::RecordLookup lookup(records::openDatabase(file), table);
  lookup.shareSnapshot(shared);
  lookup.filter(batch);
  SqliteDb reader(records::openDatabase(file));
  *made = shared->get(reader.get(), table) != nullptr;
  return batch;
}

// Today's lookup of an indexed table: one query per entry.
FileBatch throughTheTable(const std::string& file, const std::string& table, FileBatch batch) {
  SqliteDb reader(records::openDatabase(file));
  records::filterBatch(reader.get(), table, batch);
  return batch;
}

}  // namespace

// Random tables of every column shape, with duplicate paths, times that do
// not fit 32 bits, negative, real and text times, and batches that half
// match: the snapshot removes exactly what SQLite's comparison removes, and
// is made exactly for the shapes where that comparison is plain.
TEST(RecordSnapshot, RemovesExactlyWhatTheTableMatchesOnRandomTables) {
  struct Shape {
    const char* encoding;
    const char* path;
    const char* time;
    bool snapshot;
  };
  const Shape shapes[] = {
      {"UTF-8", "TEXT NOT NULL", "INTEGER", true},
      {"UTF-8", "VARCHAR(300)", "BIGINT", true},
      {"UTF-8", "", "NUMERIC", true},
      {"UTF-8", "TEXT COLLATE NOCASE", "INTEGER", false},
      {"UTF-8", "TEXT", "REAL", false},
      {"UTF-8", "TEXT", "TEXT", false},
      {"UTF-8", "INT", "INTEGER", false},
      {"UTF-16le", "TEXT", "INTEGER", false},
  };
  const std::uint64_t big = std::numeric_limits<std::uint32_t>::max();
  const std::vector<std::string> timeValues = {"0",
                                               "1",
                                               "1700000000",
                                               std::to_string(big),
                                               std::to_string(big + 1),
                                               "-5",
                                               "1700000000.0",
                                               "1700000000.5",
                                               "'1700000000'",
                                               "'abc'",
                                               "NULL",
                                               "9223372036854775807",
                                               "18446744073709551615",
                                               "X'31'"};
  const std::vector<unsigned long long> entryTimes = {
      0, 1, 1700000000, big, big + 1, 9223372036854775807ULL, std::numeric_limits<unsigned long long>::max()};
  std::mt19937 random(20261217);
  testsupport::TestDir dir;
  int n = 0;
  for (const Shape& shape : shapes) {
    const std::string file = dir / ("records" + std::to_string(n++) + ".db");
    SqliteDb db = openWritable(file);
    exec(db.get(), std::string("PRAGMA encoding='") + shape.encoding + "';");
    const std::string table = "backup_task_upload_shape";
    exec(db.get(), "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, path " + shape.path + ", file_update_time " +
                       shape.time + ");");
    exec(db.get(), "CREATE INDEX " + table + "_path ON " + table + " (path, file_update_time);");
    // Paths from a small set, so rows repeat and batches hit and miss.
    auto pathOf = [](unsigned k) { return "/f/" + std::string(k % 3 == 0 ? "Dir/" : "dir/") + std::to_string(k); };
    exec(db.get(), "BEGIN;");
    for (int row = 0; row < 3000; ++row) {
      const unsigned k = random() % 1500;
      const std::string time = timeValues[random() % timeValues.size()];
      exec(db.get(), "INSERT INTO " + table + " (path, file_update_time) VALUES ('" + pathOf(k) + "', " + time + ");");
    }
    exec(db.get(), "COMMIT;");

    for (int round = 0; round < 4; ++round) {
      FileBatch batch;
      for (int i = 0; i < 800; ++i) {
        const unsigned k = random() % 2000;  // a quarter never recorded
        batch[pathOf(k)] = entryTimes[random() % entryTimes.size()];
      }
      batch["/F/DIR/3"] = 1;  // differs from a recorded path in case only
      bool made = false;
      const FileBatch snapshot = throughSnapshot(file, table, batch, &made);
      const FileBatch sql = throughTheTable(file, table, batch);
      EXPECT_EQ(made, shape.snapshot) << shape.path << " / " << shape.time << " / " << shape.encoding;
      EXPECT_EQ(snapshot, sql) << shape.path << " / " << shape.time << " / " << shape.encoding;
      EXPECT_LT(sql.size(), batch.size()) << "some entries must match for the comparison to mean anything";
      EXPECT_GT(sql.size(), 0u);
    }
  }
}

// Rows whose paths share a hash each keep their own time: an entry is taken
// as recorded only when a row with its hash has its time too.
TEST(RecordSnapshot, RowsWithEqualHashesKeepTheirOwnTimes) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  {
    SqliteDb db = openWritable(file);
    exec(db.get(), "CREATE TABLE t (path TEXT, file_update_time INTEGER);");
    exec(db.get(),
         "INSERT INTO t VALUES ('/a',10),('/b',20),('/c',30),('/c',31),('/real',1.5),('/huge',5000000000),"
         "('/other',40);");
  }
  SqliteDb reader(records::openDatabase(file));
  // Every path but /other has one hash.
  auto hash = [](std::string_view path) -> std::uint64_t { return path == "/other" ? 0xFFFFFFFFFFFFFFFFULL : 7; };
  auto snapshot = records::RecordSnapshot::read(reader.get(), "t", 100, hash);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->rows(), 6u) << "the real time is left to the table";
  using Answer = records::RecordSnapshot::Answer;
  struct Case {
    const char* path;
    unsigned long long time;
    Answer answer;
  };
  const Case cases[] = {
      {"/a", 10, Answer::Recorded},
      {"/b", 20, Answer::Recorded},
      {"/c", 30, Answer::Recorded},
      {"/c", 31, Answer::Recorded},
      {"/other", 40, Answer::Recorded},
      {"/other", 10, Answer::NotRecorded},
      {"/a", 20, Answer::Recorded},          // the collision the hash leaves: same hash and time as /b
      {"/x", 99, Answer::AskTheTable},       // shares its hash with rows left to the table
      {"/a", 5000000000, Answer::Recorded},  // as /a at 20: the same hash and time as /huge
      {"/huge", 5000000000, Answer::Recorded},
      {"/huge", 5000000001, Answer::AskTheTable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snapshot->find(c.path, c.time), c.answer) << c.path << " " << c.time;
  }
  // Without rows left to the table, a hash with no row of that time is not recorded.
  {
    SqliteDb db = openWritable(file);
    exec(db.get(), "DELETE FROM t WHERE path IN ('/real', '/huge');");
    exec(db.get(), "INSERT INTO t VALUES ('/old',-1);");
  }
  snapshot = records::RecordSnapshot::read(reader.get(), "t", 100, hash);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->find("/x", 99), Answer::NotRecorded);
  EXPECT_EQ(snapshot->find("/x", 30), Answer::Recorded);
  // A time before 1970 comes as a batch carries it: wrapped.
  EXPECT_EQ(snapshot->find("/x", static_cast<unsigned long long>(-1LL)), Answer::Recorded);
  EXPECT_EQ(snapshot->find("/x", static_cast<unsigned long long>(-2LL)), Answer::NotRecorded);
  EXPECT_EQ(snapshot->find("/other", static_cast<unsigned long long>(-1LL)), Answer::NotRecorded);
  EXPECT_EQ(records::RecordSnapshot::read(reader.get(), "t", 4, hash), nullptr) << "more rows than allowed";
}

// Bucket edges: hashes at both ends of the range, and tables of every small
// size, are all found.
TEST(RecordSnapshot, FindsEveryRowWhateverTheTableSize) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  SqliteDb db = openWritable(file);
  exec(db.get(), "CREATE TABLE t (path TEXT, file_update_time INTEGER);");
  SqliteDb reader(records::openDatabase(file));
  auto hash = [](std::string_view path) -> std::uint64_t {
    const std::uint64_t k = std::stoull(std::string(path.substr(1)));
    return k % 2 == 0 ? k : ~k;  // low and high ends
  };
  for (int rows : {0, 1, 2, 5, 17, 64, 1000}) {
    exec(db.get(), "DELETE FROM t;");
    exec(db.get(), "BEGIN;");
    for (int k = 0; k < rows; ++k) exec(db.get(), "INSERT INTO t VALUES ('/" + std::to_string(k) + "', 3);");
    exec(db.get(), "COMMIT;");
    auto snapshot = records::RecordSnapshot::read(reader.get(), "t", 100000, hash);
    ASSERT_NE(snapshot, nullptr);
    for (int k = 0; k < rows + 3; ++k) {
      const auto expected =
          k < rows ? records::RecordSnapshot::Answer::Recorded : records::RecordSnapshot::Answer::NotRecorded;
      EXPECT_EQ(snapshot->find("/" + std::to_string(k), 3), expected) << rows << " rows, /" << k;
      EXPECT_EQ(snapshot->find("/" + std::to_string(k), 4), records::RecordSnapshot::Answer::NotRecorded);
    }
  }
}

namespace {

// A hash that holds the read at its first row until released, so a test
// can look at the shared snapshot while its read is under way.
struct HeldRead {
  static std::mutex mutex;
  static std::condition_variable changed;
  static bool reading;
  static bool released;
  static std::uint64_t hash(std::string_view path) {
    std::unique_lock<std::mutex> lock(mutex);
    reading = true;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
    return records::RecordSnapshot::defaultHash(path);
  }
};
std::mutex HeldRead::mutex;
std::condition_variable HeldRead::changed;
bool HeldRead::reading = false;
bool HeldRead::released = false;

void fillTable(sqlite3* db, int rows) {
  exec(db, "CREATE TABLE t (path TEXT, file_update_time INTEGER);");
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
               ") INSERT INTO t SELECT '/r/' || i, i FROM n;");
}

}  // namespace

// While a walk's snapshot is read the walking threads see none (they keep
// what they find for the submitting threads), and the others asking wait
// for the whole of it: never a snapshot read in part.
TEST(SharedSnapshot, NothingIsReadyUntilTheWholeTableIsRead) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  SqliteDb db = openWritable(file);
  fillTable(db.get(), 5000);
  records::SharedSnapshot shared(100000, &HeldRead::hash);
  std::shared_ptr<const records::RecordSnapshot> first;
  std::shared_ptr<const records::RecordSnapshot> second;
  std::thread reader([&] {
    SqliteDb connection(records::openDatabase(file));
    first = shared.get(connection.get(), "t");
  });
  {
    std::unique_lock<std::mutex> lock(HeldRead::mutex);
    ASSERT_TRUE(HeldRead::changed.wait_for(lock, std::chrono::seconds(30), [] { return HeldRead::reading; }));
  }
  std::atomic<bool> secondDone{false};
  std::thread waiter([&] {
    SqliteDb connection(records::openDatabase(file));
    second = shared.get(connection.get(), "t");
    secondDone.store(true);
  });
  EXPECT_EQ(shared.ready(), nullptr);
  EXPECT_FALSE(secondDone.load());
  {
    std::lock_guard<std::mutex> lock(HeldRead::mutex);
    HeldRead::released = true;
  }
  HeldRead::changed.notify_all();
  reader.join();
  waiter.join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second) << "one read for both";
  EXPECT_EQ(shared.ready(), first.get());
  EXPECT_EQ(first->rows(), 5000u);
  EXPECT_EQ(first->find("/r/4999", 4999), records::RecordSnapshot::Answer::Recorded);
}

// A read given up part way (the walk was stopped) leaves no snapshot, for
// the rest of the walk; one that is never told to stop reads every row.
TEST(SharedSnapshot, AStopGivesTheReadUp) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  SqliteDb db = openWritable(file);
  fillTable(db.get(), 20000);
  SqliteDb connection(records::openDatabase(file));
  {
    records::SharedSnapshot shared(100000);
    int asked = 0;
    EXPECT_EQ(shared.get(connection.get(), "t", [&] { return ++asked == 2; }), nullptr);
    EXPECT_EQ(asked, 2) << "asked as the rows come, and not after it said stop";
    EXPECT_EQ(shared.ready(), nullptr);
    EXPECT_EQ(shared.get(connection.get(), "t"), nullptr) << "not read again in the same walk";
  }
  {
    records::SharedSnapshot shared(100000);
    int asked = 0;
    auto snapshot = shared.get(connection.get(), "t", [&] {
      ++asked;
      return false;
    });
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->rows(), 20000u);
    EXPECT_GE(asked, 2);
  }
}
