// The connection pool on real SQLite files: what it lends, keeps and closes,
// with the descriptors this process holds on each file as the proof that a
// connection it let go is really closed. The pool's connections share
// SQLite's cache of their path, and with it one descriptor: a file has one
// open while any of its shared connections lives.
#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/ConnectionPool.h"
#include "tests/backup/RecordTestSupport.h"
#include "tests/support/TestDir.h"

using recordtest::descriptorsOn;
using recordtest::makeDatabase;
using recordtest::rowCount;

// Threads taking and giving back connections to three files at once: no
// connection is lent to two holders, each reads its own file, and what is
// kept stays within the bounds, per file and in all; clear closes it all.
TEST(ConnectionPool, ManyThreadsNeverShareAConnectionAndTheBoundHolds) {
  testsupport::TestDir dir;
  const std::vector<std::string> files = {dir / "a.db", dir / "b.db", dir / "c.db"};
  for (std::size_t i = 0; i < files.size(); ++i) makeDatabase(files[i], "t", static_cast<int>(10 * (i + 1)));
  constexpr std::size_t kKeep = 2;
  records::ConnectionPool pool(kKeep);

  std::mutex mutex;
  std::set<sqlite3*> inUse;
  std::vector<std::string> faults;
  const auto lend = [&](sqlite3* db) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!inUse.insert(db).second) faults.push_back("a connection lent twice at once");
  };
  const auto giveBack = [&](sqlite3* db) {
    std::lock_guard<std::mutex> lock(mutex);
    inUse.erase(db);
  };
  const auto check = [&](sqlite3* db, std::size_t file) {
    if (rowCount(db, "t") != static_cast<int>(10 * (file + 1))) {
      std::lock_guard<std::mutex> lock(mutex);
      faults.push_back("a connection of " + files[file] + " read another file");
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const std::size_t file = static_cast<std::size_t>(t + i) % files.size();
        records::ConnectionPool::Lease first = pool.take(files[file]);
        lend(first.get());
        check(first.get(), file);
        if (i % 3 == 0) {
          // Two at once from one thread: more are lent than may be kept.
          records::ConnectionPool::Lease second = pool.take(files[file]);
          lend(second.get());
          check(second.get(), file);
          giveBack(second.get());
        }
        giveBack(first.get());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(pool.lent(), 0u);
  EXPECT_LE(pool.kept(), 2 * kKeep);
  std::size_t kept = 0;
  for (const std::string& file : files) {
    EXPECT_LE(pool.kept(file), kKeep) << file;
    kept += pool.kept(file);
    EXPECT_EQ(descriptorsOn(file), pool.kept(file) > 0 ? 1 : 0) << file;
  }
  EXPECT_EQ(kept, pool.kept());
  pool.clear();
  for (const std::string& file : files) EXPECT_EQ(descriptorsOn(file), 0) << file;
}

// A connection that comes back with a statement still open is not kept,
// and is closed once the statement goes: neither closed under it nor left
// open for good.
TEST(ConnectionPool, AConnectionGivenBackWithAStatementOpenClosesWithTheStatement) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  makeDatabase(file, "t", 3);
  records::ConnectionPool pool(2);
  records::ConnectionPool::Lease lease = pool.take(file);
  SqliteStatement statement = prepareStatement(lease.get(), "SELECT path FROM t;");
  ASSERT_TRUE(statement);
  ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
  lease.reset();
  EXPECT_EQ(pool.kept(), 0u) << "a connection with a statement open is not kept";
  EXPECT_EQ(descriptorsOn(file), 1) << "not closed under its statement";
  statement.reset();
  EXPECT_EQ(descriptorsOn(file), 0) << "closed once its last statement went";

  // The same for a connection that belongs to no pool.
  records::ConnectionPool::Lease own = records::ConnectionPool::own(records::openDatabase(file));
  statement = prepareStatement(own.get(), "SELECT path FROM t;");
  ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
  own.reset();
  statement.reset();
  EXPECT_EQ(descriptorsOn(file), 0);
}

// The worker makes the database anew while a lookup still holds a connection
// to the old file. SQLite's shared cache is found by the path: a connection
// opened now would join the old file's cache and read its records. The pool
// must hand out one that reads the file there now, and keep none that reads
// the old one.
TEST(ConnectionPool, ADatabaseMadeAnewWhileAConnectionIsLentIsReadAnew) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  makeDatabase(file, "t", 1);
  records::ConnectionPool pool(2);
  for (const bool oldGoesFirst : {true, false}) {
    SCOPED_TRACE(oldGoesFirst ? "the old connection comes back first" : "the new connection comes back first");
    makeDatabase(file, "t", 1);
    pool.clear();
    records::ConnectionPool::Lease old = pool.take(file);
    ASSERT_EQ(rowCount(old.get(), "t"), 1);
    makeDatabase(file, "t", 3);
    records::ConnectionPool::Lease fresh = pool.take(file);
    EXPECT_EQ(rowCount(fresh.get(), "t"), 3) << "reads the database there now";
    EXPECT_EQ(rowCount(old.get(), "t"), 1) << "the lookup that holds the old file goes on with it";
    if (oldGoesFirst) {
      old.reset();
      fresh.reset();
    } else {
      fresh.reset();
      old.reset();
    }
    EXPECT_LE(pool.kept(), 1u) << "the old file's connection is not kept";
    for (int i = 0; i < 3; ++i) {
      records::ConnectionPool::Lease later = pool.take(file);
      EXPECT_EQ(rowCount(later.get(), "t"), 3) << "take " << i;
    }
  }
  pool.clear();
  EXPECT_EQ(descriptorsOn(file), 0);
}

// Evicting and clearing touch only what the pool holds: a connection lent
// meanwhile stays open and usable, and may be kept when it comes back.
TEST(ConnectionPool, EvictionAndClearLeaveLentConnectionsAlone) {
  testsupport::TestDir dir;
  const std::vector<std::string> files = {dir / "a.db", dir / "b.db", dir / "c.db"};
  for (const std::string& file : files) makeDatabase(file, "t", 2);
  records::ConnectionPool pool(1);
  records::ConnectionPool::Lease held = pool.take(files[0]);
  ASSERT_EQ(rowCount(held.get(), "t"), 2);
  for (int round = 0; round < 2; ++round) {
    // The file held comes last: its connection is the newest kept.
    for (const std::size_t file : {1u, 2u, 0u}) pool.take(files[file]).reset();
  }
  EXPECT_EQ(pool.kept(), 2u) << "twice keepPerFile in all, the oldest evicted";
  EXPECT_EQ(pool.kept(files[0]), 1u);
  EXPECT_EQ(pool.kept(files[1]), 0u) << "the oldest went";
  pool.clear();
  EXPECT_EQ(descriptorsOn(files[0]), 1) << "the lent one stays open";
  EXPECT_EQ(rowCount(held.get(), "t"), 2);
  held.reset();
  EXPECT_EQ(pool.kept(), 1u);
  pool.clear();
  for (const std::string& file : files) EXPECT_EQ(descriptorsOn(file), 0) << file;
}
