// Modification times of every range a file system keeps, against the
// upload-record lookup: the worker records the signed seconds it reads with
// lstat, and the agent's batch carries the same lstat time in an unsigned
// long long. Whatever the time (before 1970, 0, past 2038 or 2106, the ends
// of what ext4 or tmpfs keep), an entry recorded so is left out by every way
// the agent filters: the in-memory snapshot, per-entry lookups, the
// one-statement row values and the private copy of an unindexed table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/BackupDir.h"
#include "backup/RecordSnapshot.h"
#include "backup/UploadRecordSchema.h"
#include "backup/UploadRecords.h"
#include "base/Globals.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/TestDir.h"
#include "tests/support/TmpfsMount.h"
#include "tools/peers/RecordWriter.h"

using enginetest::EngineEnvironment;
using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::openWritable;
using enginetest::waitUntil;

namespace {

using Answer = records::RecordSnapshot::Answer;

// What ext4 keeps with its extra epoch bits: 1901-12-13 20:45:52 to
// 2446-05-10 22:38:55. Times set outside are clamped to these.
constexpr long long kExt4Earliest = -(1LL << 31);
constexpr long long kExt4Latest = (1LL << 31) - 1 + (3LL << 32);

struct TimeCase {
  const char* name;
  long long seconds;
  long nanoseconds;
};

const TimeCase kCommonTimes[] = {
    {"before what ext4 keeps", kExt4Earliest - 1, 0},
    {"-2^31", kExt4Earliest, 0},
    {"-2", -2, 0},
    {"-1", -1, 0},
    {"-1 s + 500 ms", -1, 500000000},
    {"0", 0, 0},
    {"1", 1, 0},
    {"2^31-1", (1LL << 31) - 1, 0},
    {"2^31", 1LL << 31, 0},
    {"2^32-1", (1LL << 32) - 1, 0},
    {"2^32+5", (1LL << 32) + 5, 0},
    {"the latest ext4 keeps", kExt4Latest, 0},
    {"past what ext4 keeps", kExt4Latest + 1, 0},
};

// Beyond ext4: what tmpfs (and btrfs, XFS with big timestamps) keeps.
const TimeCase kWideTimes[] = {
    {"int64 min", std::numeric_limits<long long>::min(), 0},
    {"int64 min + 1 s - 1 ns", std::numeric_limits<long long>::min(), 999999999},
    {"-2^40", -(1LL << 40), 0},
    {"-2^34", -(1LL << 34), 0},
    {"2^34", 1LL << 34, 0},
    {"2^40", 1LL << 40, 0},
    {"2^62", 1LL << 62, 0},
    {"int64 max", std::numeric_limits<long long>::max(), 0},
};

// One entry of the tree and the time the worker records for it.
struct Entry {
  std::string path;
  long long recorded;  // st_mtime, as the worker reads it
  std::string what;
};

// A file, a directory and a link (not followed) per time, each with that
// time set on the entry itself.
std::vector<Entry> makeEntries(const std::string& root, const TimeCase* begin, const TimeCase* end) {
  std::vector<Entry> entries;
  int n = 0;
  for (const TimeCase* c = begin; c != end; ++c, ++n) {
    for (const char* kind : {"file", "dir", "link"}) {
      const std::string path = root + "/" + kind + std::to_string(n);
      if (std::string(kind) == "file") {
        testsupport::writeFile(path);
      } else if (std::string(kind) == "dir") {
        testsupport::makeDirs(path);
      } else {
        EXPECT_EQ(::symlink("file0", path.c_str()), 0) << path;
      }
      const struct timespec times[2] = {{c->seconds, c->nanoseconds}, {c->seconds, c->nanoseconds}};
      EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
      struct stat st {};
      EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
      // A time the file system does not keep is clamped to what it does:
      // that is the time the worker then reads.
      entries.push_back({path, static_cast<long long>(st.st_mtime),
                         std::string(kind) + " at " + c->name + " (held as " + std::to_string(st.st_mtime) + ")"});
    }
  }
  return entries;
}

// The batch as the agent's walks make it.
FileBatch batchOf(const std::vector<Entry>& entries) {
  FileBatch batch;
  for (const Entry& entry : entries) batch[entry.path] = BackupDir::lastWriteTime(entry.path);
  return batch;
}

// Records every entry as the worker does, with `shift` xor-ed into its time
// (0: the time the worker read; 1: another second).
void recordAll(const std::string& file, const std::string& table, const std::vector<Entry>& entries, bool withIndex,
               long long shift) {
  SqliteDb db = openWritable(file);
  ASSERT_TRUE(records::createRecordTable(db.get(), table, withIndex));
  for (const Entry& entry : entries) {
    ASSERT_TRUE(records::recordUpload(db.get(), table, entry.path, entry.recorded ^ shift));
  }
}

struct Way {
  const char* name;
  std::function<FileBatch(const std::string& file, const std::string& table, FileBatch)> filter;
};

// Every way a batch is filtered. The tables it is given exist both with an
// index (`table`) and without one (`table` + "_plain").
std::vector<Way> ways() {
  return {
      {"the walk's snapshot, shared by a lookup",
       [](const std::string& file, const std::string& table, FileBatch batch) {
         auto shared = std::make_shared<records::SharedSnapshot>(1000000);
         records::RecordLookup lookup(records::openDatabase(file), table);
         lookup.shareSnapshot(shared);
         lookup.filter(batch);
         EXPECT_NE(shared->ready(), nullptr) << "the snapshot was made";
         return batch;
       }},
      {"per-entry lookups",
       [](const std::string& file, const std::string& table, FileBatch batch) {
         SqliteDb reader(records::openDatabase(file));
         records::filterBatch(reader.get(), table, batch);
         return batch;
       }},
      {"row values",
       [](const std::string& file, const std::string& table, FileBatch batch) {
         SqliteDb reader(records::openDatabase(file));
         records::filterWithRowValues(reader.get(), table + "_plain", batch);
         return batch;
       }},
      {"the private copy of an unindexed table",
       [](const std::string& file, const std::string& table, FileBatch batch) {
         records::RecordLookup lookup(records::openDatabase(file), table + "_plain");
         // The first batch of a run goes through row values; the copy is
         // made for the next.
         FileBatch first = batch;
         lookup.filter(first);
         lookup.filter(batch);
         return batch;
       }},
  };
}

// Checks every way against entries recorded with their own time (all left
// out) and with another second (none left out), and the snapshot's own
// answer for each entry: it answers every whole second itself, leaving none
// to the table.
void checkEveryWay(const std::string& root, const std::vector<Entry>& entries) {
  const std::string file = root + "/records.db";
  const std::string table = "backup_task_upload_times";
  const std::string shifted = "backup_task_upload_shifted";
  recordAll(file, table, entries, true, 0);
  recordAll(file, table + "_plain", entries, false, 0);
  recordAll(file, shifted, entries, true, 1);
  recordAll(file, shifted + "_plain", entries, false, 1);
  const FileBatch batch = batchOf(entries);
  ASSERT_EQ(batch.size(), entries.size());

  for (const Way& way : ways()) {
    SCOPED_TRACE(way.name);
    const FileBatch left = way.filter(file, table, batch);
    for (const Entry& entry : entries) EXPECT_EQ(left.count(entry.path), 0u) << "sent again: " << entry.what;
    const FileBatch other = way.filter(file, shifted, batch);
    for (const Entry& entry : entries) {
      EXPECT_EQ(other.count(entry.path), 1u) << "taken as recorded at another second: " << entry.what;
    }
  }

  SqliteDb reader(records::openDatabase(file));
  const auto snapshot = records::RecordSnapshot::read(reader.get(), table, 1000000);
  const auto shiftedSnapshot = records::RecordSnapshot::read(reader.get(), shifted, 1000000);
  ASSERT_NE(snapshot, nullptr);
  ASSERT_NE(shiftedSnapshot, nullptr);
  for (const Entry& entry : entries) {
    const unsigned long long time = batch.at(entry.path);
    const Answer own = snapshot->find(entry.path, time);
    const Answer another = shiftedSnapshot->find(entry.path, time);
    EXPECT_EQ(own, Answer::Recorded) << entry.what;
    EXPECT_EQ(another, Answer::NotRecorded) << entry.what;
  }
}

}  // namespace

TEST(RecordTimes, EveryTimeTheTestFileSystemKeepsIsFilteredAsTheWorkerRecordsIt) {
  testsupport::TestDir dir;
  const std::string tree = dir / "tree";
  testsupport::makeDirs(tree);
  const std::vector<Entry> entries = makeEntries(tree, std::begin(kCommonTimes), std::end(kCommonTimes));
  ASSERT_FALSE(HasFailure());
  // The case the fault was seen with must really be before 1970 here.
  EXPECT_EQ(entries[3 * 3].recorded, -1) << entries[3 * 3].what;
  EXPECT_EQ(entries[4 * 3].recorded, -1) << "-0.5 s lies in second -1: " << entries[4 * 3].what;
  checkEveryWay(dir.path(), entries);
}

TEST(RecordTimes, TheWholeRangeOfTmpfsIsFilteredAsTheWorkerRecordsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testsupport::TestDir dir;
  const std::string tree = dir / "tmpfs";
  testsupport::makeDirs(tree);
  testsupport::TmpfsMount mount(tree);
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << mount.why();
  std::vector<Entry> entries = makeEntries(tree, std::begin(kWideTimes), std::end(kWideTimes));
  const std::vector<Entry> common = makeEntries(tree + "/common", std::begin(kCommonTimes), std::end(kCommonTimes));
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(entries.front().recorded, std::numeric_limits<long long>::min()) << "tmpfs keeps every time_t";
  EXPECT_EQ(common.front().recorded, kExt4Earliest - 1) << "tmpfs keeps times ext4 does not";
  entries.insert(entries.end(), common.begin(), common.end());
  checkEveryWay(dir.path(), entries);
}

// The engine's own walks over a folder of entries of every time (those of
// tmpfs too, mounted inside it, when the test may mount): its first full
// scan sends each entry once; neither a second full scan, whose batches go
// through the walk's snapshot, nor a change cycle, whose lookups go entry by
// entry, sends any of them again. The times far from now also go through
// what the change cycle and the scan's submitter compare with the clock.
TEST(RecordTimes, AFolderOfEveryTimeIsSentOnceByScansAndChangeCycles) {
  EngineEnvironment env;
  const std::string folder = env.tree / "docs";
  std::vector<Entry> entries = makeEntries(folder + "/common", std::begin(kCommonTimes), std::end(kCommonTimes));
  std::set<std::string> expected = {folder + "/common"};
  std::unique_ptr<testsupport::TmpfsMount> mount;
  if (geteuid() == 0) {
    testsupport::makeDirs(folder + "/wide");
    mount = std::make_unique<testsupport::TmpfsMount>(folder + "/wide");
    if (mount->mounted()) {
      const std::vector<Entry> wide = makeEntries(folder + "/wide", std::begin(kWideTimes), std::end(kWideTimes));
      entries.insert(entries.end(), wide.begin(), wide.end());
    }
    expected.insert(folder + "/wide");
  }
  ASSERT_FALSE(HasFailure());
  for (const Entry& entry : entries) expected.insert(entry.path);

  // As the worker: what it accepts is recorded with the time it reads, one
  // request in one transaction, through one connection.
  std::string error;
  const std::unique_ptr<peers::RecordWriter> writer = peers::RecordWriter::open(records::databasePath(), &error);
  ASSERT_NE(writer, nullptr) << error;
  const std::string table = records::tableName(g_uid.load(), folder);
  env.uploader.setOnAccept([&](const backupDirInfo_t&, const FileBatch& batch) {
    std::vector<peers::RecordEntry> recorded;
    for (const auto& entry : batch) {
      struct stat st {};
      if (::lstat(entry.first.c_str(), &st) == 0)
        recorded.push_back({entry.first, static_cast<long long>(st.st_mtime)});
    }
    std::string failed;
    EXPECT_TRUE(writer->record(table, recorded, &failed)) << failed;
  });
  BackupDir::Timing timing = fastTiming();
  timing.batchSize = 8;  // many batches: the second scan reads the records into memory
  BackupDir dir(folderInfo(folder), timing);
  const auto scan = [&dir, &folder] {
    dir.traversalDir(folder);
    return waitUntil([&] { return !dir.traversalRunning(); }, 20000);
  };
  ASSERT_TRUE(scan());
  const std::multiset<std::string> first = env.uploader.allPaths();
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), expected);
  EXPECT_EQ(first.size(), expected.size()) << "each entry once";

  const std::size_t requests = env.uploader.requestCount();
  ASSERT_TRUE(scan());
  EXPECT_EQ(env.uploader.requestCount(), requests) << "the second scan sent nothing";

  // Changes to every entry, then to a new file, which the change thread
  // takes last (changed paths are taken in order of their names): once it
  // is sent, every other change has been through a cycle.
  for (const Entry& entry : entries) dir.changeTask(entry.path);
  const std::string added = folder + "/zz-added";
  testsupport::writeFile(added);
  dir.changeTask(added);
  ASSERT_TRUE(waitUntil([&] { return env.uploader.allPaths().count(added) == 1; }, 20000));
  const std::vector<std::vector<std::string>> batches = env.uploader.batches();
  for (std::size_t i = requests; i < batches.size(); ++i) {
    EXPECT_EQ(batches[i], std::vector<std::string>{added}) << "a change cycle sent an entry again";
  }
  dir.exitChangeBackupThread();
  dir.exitTraversalThread();
  dir.exitChangeTraversalThread();
}
