// Every way a batch is filtered against a record table, on one table of
// cases with the paths and times real folders have: each shape (the one
// row-value statement, the one-batch filter, a lookup's first and later
// batches, the walk's snapshot) must remove exactly the recorded pairs, byte
// for byte, with and without the worker's index.
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/RecordFilters.h"
#include "backup/RecordLookup.h"
#include "backup/RecordSnapshot.h"
#include "backup/UploadRecordSchema.h"
#include "tests/backup/RecordTestSupport.h"
#include "tests/support/TestDir.h"

namespace {

// One situation for the filters: the rows it puts in the table, one batch entry, and whether
// filtering must take that entry out. The recorded time is signed and the batch's is unsigned, so
// a time before 1970 reaches the filter wrapped: -1 becomes 2^64 - 1 and must still match the row
// holding -1.
struct FilterCase {
  const char* what;
  std::vector<std::pair<std::string, long long>> recorded;  // rows of the table
  std::string path;                                         // the batch's entry
  unsigned long long time;
  bool removed;
};

// Built once and shared by the table writer, the batch and the final checks, so all three see the
// same cases.
const std::vector<FilterCase>& filterCases() {
  // The rows of all cases go into one table. A new case therefore needs a batch path of its own,
  // and must not record another case's path with that case's time, or it would change the other's
  // result. The last case asks for 4294967303 where 7 is recorded: the two would look equal if a
  // time were cut to 32 bits.
  static const std::vector<FilterCase> cases = {
      {"recorded with the same time", {{"/f/plain", 100}}, "/f/plain", 100, true},
      {"recorded with another time", {{"/f/older", 100}}, "/f/older", 101, false},
      {"not recorded", {}, "/f/new", 100, false},
      {"several rows, one with the time", {{"/f/multi", 1}, {"/f/multi", 2}}, "/f/multi", 2, true},
      {"letter case differs", {{"/f/Case", 100}}, "/f/case", 100, false},
      {"newline in the name", {{"/f/line\nbreak", 100}}, "/f/line\nbreak", 100, true},
      {"only the part before a newline recorded", {{"/f/cut", 100}}, "/f/cut\nrest", 100, false},
      {"question mark", {{"/f/what?", 100}}, "/f/what?", 100, true},
      {"percent and underscore are no wildcards", {{"/f/a1b", 100}}, "/f/a%_", 100, false},
      {"percent recorded", {{"/f/100%_", 100}}, "/f/100%_", 100, true},
      {"double slash is another path", {{"/f/single", 100}}, "/f//single", 100, false},
      {"dot-dot is not resolved", {{"/f/x", 100}}, "/f/../f/x", 100, false},
      {"dot-dot recorded as such", {{"/f/../up", 100}}, "/f/../up", 100, true},
      {"trailing slash is another path", {{"/f/dir", 100}}, "/f/dir/", 100, false},
      {"invalid UTF-8 matched byte for byte", {{"/f/\xff\xfe", 100}}, "/f/\xff\xfe", 100, true},
      {"invalid UTF-8 differing in one byte", {{"/f/\xff\xfd", 100}}, "/f/\xff\xfc", 100, false},
      {"quotes and a statement in the name",
       {{"/f/it's \"x\"'); DROP TABLE t; --", 100}},
       "/f/it's \"x\"'); DROP TABLE t; --",
       100,
       true},
      {"comma and parentheses", {{"/f/a,b (c)", 100}}, "/f/a,b (c)", 100, true},
      {"before 1970 (wrapped in the batch)", {{"/f/old", -1}}, "/f/old", static_cast<unsigned long long>(-1LL), true},
      {"before 1970, another second", {{"/f/old2", -2}}, "/f/old2", static_cast<unsigned long long>(-1LL), false},
      {"the epoch", {{"/f/zero", 0}}, "/f/zero", 0, true},
      {"after 2106", {{"/f/future", 5000000000LL}}, "/f/future", 5000000000ULL, true},
      {"after 2106, another second", {{"/f/future2", 5000000000LL}}, "/f/future2", 5000000001ULL, false},
      {"a time 2^32 apart", {{"/f/wrap", 7}}, "/f/wrap", 7ULL + (1ULL << 32), false},
  };
  return cases;
}

// The table "t" of the cases' rows, with or without the worker's index.
void writeCases(const std::string& file, bool withIndex) {
  // The test calls this once per index setting on the same file, so the earlier table has to go
  // before "t" is created anew.
  recordtest::removeDatabase(file);
  SqliteDb db = enginetest::openWritable(file);
  ASSERT_TRUE(records::createRecordTable(db.get(), "t", withIndex));
  for (const FilterCase& c : filterCases()) {
    for (const auto& [path, time] : c.recorded) ASSERT_TRUE(records::insertRecord(db.get(), "t", path, time));
  }
}

// The batch is keyed by path, so two cases with one path would leave a single entry carrying the
// later time.
FileBatch casesBatch() {
  FileBatch batch;
  for (const FilterCase& c : filterCases()) batch[c.path] = c.time;
  return batch;
}

}  // namespace

TEST(RecordFilters, EveryShapeRemovesExactlyTheRecordedPairs) {
  testsupport::TestDir dir;
  const std::string file = dir / "records.db";
  // Catches a duplicate path before any shape runs.
  ASSERT_EQ(casesBatch().size(), filterCases().size()) << "each case its own path";
  using Shape = std::function<FileBatch(FileBatch)>;
  // Each shape takes the batch by value and returns what the filter left in it. It opens its own
  // connection on every call, so nothing read from the indexed table lasts into the round without
  // an index.
  const std::vector<std::pair<const char*, Shape>> shapes = {
      {"row values",
       [&](FileBatch batch) {
         SqliteDb db(records::openDatabase(file));
         records::filterWithRowValues(db.get(), "t", batch);
         return batch;
       }},
      {"one batch",
       [&](FileBatch batch) {
         SqliteDb db(records::openDatabase(file));
         records::filterBatch(db.get(), "t", batch);
         return batch;
       }},
      {"a lookup's second batch (without an index: the private copy)",
       [&](FileBatch batch) {
         records::RecordLookup lookup(records::openDatabase(file), "t", records::RecordLookup::CheckTable());
         // Filtering edits the batch in place, so the first call gets a copy and the second still
         // sees every entry. Only the second result is checked.
         FileBatch first = batch;
         lookup.filter(first);
         lookup.filter(batch);
         return batch;
       }},
      {"the walk's snapshot",
       [&](FileBatch batch) {
         records::RecordLookup lookup(records::openDatabase(file), "t");
         auto shared = std::make_shared<records::SharedSnapshot>(1000);
         lookup.shareSnapshot(shared);
         lookup.filter(batch);
         // Without this check the shape could pass with a correct result that involved no
         // snapshot.
         EXPECT_NE(shared->ready(), nullptr) << "the snapshot was made";
         return batch;
       }},
  };
  for (const bool withIndex : {true, false}) {
    writeCases(file, withIndex);
    for (const auto& [name, shape] : shapes) {
      const FileBatch left = shape(casesBatch());
      for (const FilterCase& c : filterCases()) {
        // An entry missing from what is left was removed. "/f/older" is recorded at 100 and asked
        // for at 101, so it must stay: its count is 1, the comparison gives false, and that equals
        // the expected value.
        EXPECT_EQ(left.count(c.path) == 0, c.removed)
            << c.what << " (" << name << (withIndex ? ", indexed" : ", no index") << ")";
      }
    }
  }
  // One case's path contains a DROP TABLE statement for "t"; had it been run as SQL, the table
  // would be gone by now.
  SqliteDb db(records::openDatabase(file));
  EXPECT_TRUE(records::tableExists(db.get(), "t")) << "no name entered a statement";
}
