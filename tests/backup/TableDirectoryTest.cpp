// The list of a record database's tables on a real SQLite file, as the
// worker adds and drops tables and makes the database anew.
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/TableDirectory.h"
#include "tests/backup/RecordTestSupport.h"
#include "tests/support/TestDir.h"
#include "tests/support/Wait.h"

using enginetest::exec;
using enginetest::openWritable;
using testsupport::waitUntil;

// Each step changes the database (or not), then asks both lists for one
// table. `slow` is never old enough to be read again (an hour), `eager`
// always is once the schema changed. Neither reads while the schema stays
// as it was; a name a list holds counts as there (the lookup finds out
// that it went); a database made anew is read again at once.
TEST(TableDirectory, ReadsAgainOnlyWhenTheSchemaChangedAndTheListIsOld) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  SqliteDb writer = openWritable(file);
  exec(writer.get(), "CREATE TABLE t_a (path TEXT, file_update_time INTEGER);");
  records::TableDirectory slow(std::chrono::hours(1));
  records::TableDirectory eager(std::chrono::milliseconds(0), 0);

  struct Step {
    const char* what;
    std::function<void()> change;
    const char* table;
    bool slowSays;
    bool eagerSays;
    int slowReads;
    int eagerReads;
  };
  const auto sql = [&](const char* statement) { return [&writer, statement] { exec(writer.get(), statement); }; };
  const Step steps[] = {
      {"first look at a table there", [] {}, "t_a", true, true, 1, 1},
      {"a table not there, schema unchanged", [] {}, "t_b", false, false, 1, 1},
      {"the same again", [] {}, "t_b", false, false, 1, 1},
      {"the table made", sql("CREATE TABLE t_b (path TEXT);"), "t_b", false, true, 1, 2},
      {"an index made changes the schema too", sql("CREATE INDEX t_b_p ON t_b (path);"), "t_c", false, false, 1, 3},
      {"a listed table dropped", sql("DROP TABLE t_a;"), "t_a", true, true, 1, 3},
      {"asked for another after the drop", [] {}, "t_c", false, false, 1, 4},
      {"the dropped one once read again", [] {}, "t_a", true, false, 1, 4},
      {"a quote in the name asked", [] {}, "t_b'; DROP TABLE t_b; --", false, false, 1, 4},
      {"the database made anew",
       [&] {
         writer.reset();
         recordtest::removeDatabase(file);
         writer = openWritable(file);
         exec(writer.get(), "CREATE TABLE t_x (path TEXT);");
       },
       "t_x", true, true, 2, 5},
      {"its old table is gone from both", [] {}, "t_b", false, false, 2, 5},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(slow.mayExist(file, step.table), step.slowSays) << step.what;
    EXPECT_EQ(eager.mayExist(file, step.table), step.eagerSays) << step.what;
    EXPECT_EQ(slow.reads(), step.slowReads) << step.what;
    EXPECT_EQ(eager.reads(), step.eagerReads) << step.what;
  }
  EXPECT_TRUE(slow.mayExist(dir / "no-such.db", "t_x")) << "no database: the lookup finds out";
  EXPECT_TRUE(slow.mayExist(file, "t_x")) << "a missing file leaves the list as it was";
  EXPECT_EQ(slow.reads(), 2);
}

// Several scan threads ask at once while the worker makes tables: every
// answer for a table made before the question is asked is "there" once the
// list is read again, and the lock holds under ThreadSanitizer.
TEST(TableDirectory, ThreadsAskingWhileTablesAreMadeSeeEveryTableOnceRead) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  SqliteDb writer = openWritable(file);
  sqlite3_busy_timeout(writer.get(), 5000);
  exec(writer.get(), "CREATE TABLE t_0 (path TEXT);");
  records::TableDirectory eager(std::chrono::milliseconds(0), 0);
  constexpr int kTables = 40;
  std::atomic<int> made{1};
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&] {
      while (made.load() < kTables) {
        const int last = made.load() - 1;
        // A table listed, or made since the list's read and seen by the
        // version: either way, there.
        if (!eager.mayExist(file, "t_" + std::to_string(last))) ++wrongAnswers;
        if (eager.mayExist(file, "t_never")) ++wrongAnswers;
      }
    });
  }
  for (int i = 1; i < kTables; ++i) {
    exec(writer.get(), "CREATE TABLE t_" + std::to_string(i) + " (path TEXT);");
    made.store(i + 1);
  }
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
  for (int i = 0; i < kTables; ++i) EXPECT_TRUE(eager.mayExist(file, "t_" + std::to_string(i))) << i;
}

// A read on a busy core: the scan thread that reads the list runs at the
// lowest priority, beside a thread that keeps the same core busy, so the
// read takes far longer than the processor time it costs. Once the core is
// free again and the worker makes a table, the list is read again after its
// refresh age: the time the read waited for the core is no cost that keeps
// it from being read again (counted as cost, it would for many seconds).
TEST(TableDirectory, AReadThatWaitedForABusyCoreIsReadAgainAtItsRefreshAge) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  SqliteDb writer = openWritable(file);
  sqlite3_busy_timeout(writer.get(), 5000);
  // Enough tables for the read to cost some milliseconds of a core.
  exec(writer.get(), "BEGIN;");
  for (int i = 0; i < 3000; ++i) exec(writer.get(), "CREATE TABLE t_" + std::to_string(i) + " (path TEXT);");
  exec(writer.get(), "COMMIT;");
  records::TableDirectory list(std::chrono::milliseconds(50), 10);

  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int core = 0;
  while (core < CPU_SETSIZE && !CPU_ISSET(core, &allowed)) ++core;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  std::atomic<bool> busy{true};
  std::atomic<bool> spinning{false};
  std::thread hog([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    spinning = true;
    while (busy.load(std::memory_order_relaxed)) {
    }
  });
  while (!spinning.load()) std::this_thread::yield();
  std::chrono::steady_clock::duration took{};
  std::thread reader([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    sched_param param{};
    sched_setscheduler(0, SCHED_IDLE, &param);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(list.mayExist(file, "t_new"));
    took = std::chrono::steady_clock::now() - start;
  });
  reader.join();
  busy = false;
  hog.join();
  EXPECT_EQ(list.reads(), 1);

  exec(writer.get(), "CREATE TABLE t_new (path TEXT);");
  // Seen within a few refresh ages; a list that counted the wait as cost
  // would answer "not there" for ten times the read's `took`.
  EXPECT_TRUE(waitUntil([&] { return list.mayExist(file, "t_new"); }, 2000))
      << "the read took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}
