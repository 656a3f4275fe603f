// Cost of the upload-record lookup: how long filtering one 800-entry batch
// takes against tables of growing size, with and without an index on `path`,
// for the plain one-statement shape (records::filterWithRowValues) and for
// the strategy the engine uses (records::RecordLookup over a run of batches);
// and what a whole rescan of a folder whose entries are all recorded costs.
//
// The databases are real files in WAL mode, written the way the upload worker
// writes them, with a writer connection left open while the agent's read-only
// connections look up. They lie below $KELVRA_BENCH_ROOT (default /var/tmp)
// and are removed at the end.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "backup/SqliteHandles.h"
#include "backup/UploadRecordSchema.h"
#include "backup/UploadRecords.h"
#include "bench/BenchSupport.h"
#include "tests/support/TestDir.h"

namespace {

using bench::fixed;
using bench::withThousands;

// The defaults named here are written a second time in main (the size lists, 12 and 3000), so a
// change to one has to be made in both. main also raises --batches to at least 4.
const char* const kUsage =
    "usage: kelvra_bench_records [--sizes N,N,...] [--large] [--batches N] [--budget-ms MS] [--reader-pragma SQL]\n"
    "  --sizes      table sizes in rows (default 10000,100000; --large: 10000,100000,1000000)\n"
    "  --batches    batches per measurement (default 12)\n"
    "  --budget-ms  time after which slow measurements stop early, at 3 batches or more (default 3000)\n"
    "  --reader-pragma  SQL run on the chosen strategy's connection first (an experiment, e.g.\n"
    "               \"PRAGMA mmap_size=268435456\"); the plain statement's connection is left as the agent opens it\n";

// The folder the recorded entries belong to, as the desktop application
// registered it.
const std::string kFolder = "/home/ann/Pictures/Camera Uploads";
// Goes into records::tableName together with kFolder, so these two constants decide the name of
// the table that is written and then looked up.
constexpr std::int64_t kUid = 1001;
constexpr std::size_t kBatchSize = 800;
// One entry in this many of a rescan batch changed since its upload.
constexpr std::size_t kChangedEvery = 50;

// A pure function of the index, so that buildDatabase and the batch makers agree on a row's time
// without keeping a list. Index 1 gives 1680007919. For index 4000 the product 31676000 wraps to
// 140000, giving 1680140000. The times therefore don't rise with the index.
unsigned long long recordedTime(long long index) {
  return 1680000000ULL + static_cast<unsigned long long>((index * 7919) % 31536000);
}

// Writer and batch makers both take their paths from here. If one of them built paths differently,
// recorded entries would no longer match and the checks on the entries left would fail.
std::string entryPath(long long index) { return kFolder + "/" + bench::layoutEntry(index); }

// A batch of a rescan: consecutive entries in walk order, all recorded, one
// in kChangedEvery with a newer modification time (those must stay).
FileBatch rescanBatch(long long first, long long rows, std::size_t* expectedLeft) {
  // Needs rows above zero for the modulo, and at least kBatchSize rows for 800 distinct paths,
  // because the batch is keyed by path and a repeated index would overwrite an earlier entry.
  FileBatch batch;
  *expectedLeft = 0;
  for (std::size_t i = 0; i < kBatchSize; ++i) {
    // Wraps past the end of the table so that a long run still asks for recorded rows. With 10,000
    // rows and first = 9600, i = 400 comes back to index 0.
    const long long index = (first + static_cast<long long>(i)) % rows;
    // True for i = 49, 99, ... 799, which is 16 of 800 entries, so 784 of them (98%) should be
    // filtered out.
    const bool changed = i % kChangedEvery == kChangedEvery - 1;
    // One second more than the recorded time is enough to make the entry differ from its row, so
    // the lookup has to compare times and not just find the path.
    batch[entryPath(index)] = recordedTime(index) + (changed ? 1 : 0);
    if (changed) ++*expectedLeft;
  }
  return batch;
}

// A batch of new entries: none is recorded.
FileBatch newBatch(long long serial) {
  // The serial is part of the directory name, so two batches with different serials share no path.
  FileBatch batch;
  char name[96];
  for (std::size_t i = 0; i < kBatchSize; ++i) {
    // The expanded text is 51 characters while serial and i stay within their padded widths, well
    // inside the 96 bytes. A longer pattern needs a larger buffer, since snprintf would cut the
    // name and could make paths collide.
    std::snprintf(name, sizeof name, "/Imported 2024/batch_%05lld/IMG_20240301_%07zu.jpg", serial, i);
    batch[kFolder + name] = 1709251200ULL + i;
  }
  return batch;
}

// The two extremes for a lookup: nearly all entries found and removed, or none found and the batch
// left whole.
enum class Kind { Rescan, New };
const char* kindName(Kind kind) { return kind == Kind::Rescan ? "rescan, 98% recorded" : "new, none recorded"; }

// Gives both kinds one signature so that the measuring loops need no branches. New uses just the
// serial, Rescan just first and rows. In both cases expectedLeft receives the size the batch must
// have after filtering.
FileBatch makeBatch(Kind kind, long long serial, long long first, long long rows, std::size_t* expectedLeft) {
  if (kind == Kind::New) {
    *expectedLeft = kBatchSize;
    return newBatch(serial);
  }
  return rescanBatch(first, rows, expectedLeft);
}

// The worker's index: the one records::createRecordTable makes (on path),
// none, or a covering one on (path, file_update_time), which the lookup
// recognises as an index on path and SQLite answers from the index alone.
enum class Index { Path, PathAndTime, None };
// The text also becomes part of the database file name in buildDatabase, so it has to stay
// distinct per kind and usable in a file name.
const char* indexName(Index index) {
  switch (index) {
    case Index::Path:
      return "path";
    case Index::PathAndTime:
      return "path+time";
    case Index::None:
      break;
  }
  return "none";
}

// Owns the writer connection, so the connection lasts as long as this object does. main keeps the
// object alive through all measurements on that table.
struct Database {
  std::string path;
  std::string table;
  long long rows = 0;
  Index index = Index::Path;
  SqliteDb writer;  // the upload worker's connection, open throughout
  double buildSeconds = 0;
};

// Creates table and index first and then inserts, so buildSeconds includes the upkeep of the index
// row by row. Throws std::runtime_error when the table, the index or a row cannot be written.
std::unique_ptr<Database> buildDatabase(const testsupport::TestDir& dir, long long rows, Index index) {
  auto database = std::make_unique<Database>();
  database->path = dir / ("records-" + std::to_string(rows) + "-" + indexName(index) + ".db");
  database->table = records::tableName(kUid, kFolder);
  database->rows = rows;
  database->index = index;
  const auto start = bench::Clock::now();
  database->writer = bench::openRecordWriter(database->path);
  sqlite3* db = database->writer.get();
  // The last argument asks for the plain path index. It is false for PathAndTime too, so that the
  // covering index made below is the one the lookup finds.
  if (!records::createRecordTable(db, database->table, index == Index::Path)) {
    throw std::runtime_error(std::string("cannot create the table: ") + sqlite3_errmsg(db));
  }
  if (index == Index::PathAndTime) {
    // Identifiers cannot be bound as statement parameters, so the names are put into the text,
    // quoted.
    const std::string sql = "CREATE INDEX " + records::quoteIdentifier(database->table + "_path_time") + " ON " +
                            records::quoteIdentifier(database->table) + " (path, file_update_time);";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("cannot create the index: ") + sqlite3_errmsg(db));
    }
  }
  // Rows in upload order, a transaction per 10,000 as a worker would commit.
  for (long long i = 0; i < rows; ++i) {
    // Row 0 opens the first transaction, and rows 10,000, 20,000 and so on close one and open the
    // next. Without explicit transactions SQLite would commit per insert, which makes building a
    // large table very slow.
    if (i % 10000 == 0) sqlite3_exec(db, i == 0 ? "BEGIN;" : "COMMIT; BEGIN;", nullptr, nullptr, nullptr);
    if (!records::insertRecord(db, database->table, entryPath(i), static_cast<long long>(recordedTime(i)))) {
      throw std::runtime_error(std::string("cannot insert: ") + sqlite3_errmsg(db));
    }
  }
  // Closes the last transaction, which the loop leaves open. Readers on other connections would
  // not see its rows before this.
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  database->buildSeconds = bench::secondsSince(start);
  return database;
}

// Returns a raw connection that nothing here closes, so the caller has to hand it to an owner at
// once, as measurePlain does with SqliteDb.
sqlite3* openReader(const Database& database) { return records::openDatabase(database.path); }

// An SQL text run on the chosen strategy's connection before its first batch
// (--reader-pragma), to try connection settings without touching the engine.
std::string g_readerPragma;

// A statement that fails ends the program with status 2, so that no figures are printed for a
// setting that did not take effect.
sqlite3* openChosenReader(const Database& database) {
  sqlite3* db = openReader(database);
  if (!g_readerPragma.empty() && sqlite3_exec(db, g_readerPragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::cerr << "--reader-pragma failed: " << sqlite3_errmsg(db) << "\n";
    std::exit(2);
  }
  return db;
}

// Set by check and read at the end of main, so a wrong result still lets the remaining
// measurements and tables finish before the exit status reports it.
bool failed = false;

// Compares the number of entries left with the number makeBatch predicted. Callers run it after
// reading the clock, so its cost stays out of the timings.
void check(std::size_t left, std::size_t expected, const std::string& what) {
  if (left == expected) return;
  failed = true;
  std::cerr << "WRONG RESULT: " << what << ": " << left << " entries left, expected " << expected << "\n";
}

// Median milliseconds per batch of the plain statement, batches spread over
// the table, each on a fresh copy.
bench::Summary measurePlain(const Database& database, Kind kind, int batches, double budgetMs) {
  // One connection serves all batches, so what SQLite has cached from earlier ones can help later
  // ones. The median keeps a slow first batch from dominating.
  SqliteDb reader(openReader(database));
  std::vector<double> times;
  const auto started = bench::Clock::now();
  for (int b = 0; b < batches; ++b) {
    std::size_t expected = 0;
    // Spaces the starts evenly and rounds them down to a multiple of 800. With 100,000 rows and 12
    // batches the spacing is 8333, so b = 5 gives 41665, rounded down to 41600. The integer
    // divisions must stay in this order for that.
    const long long first =
        (database.rows / batches) * b / static_cast<long long>(kBatchSize) * static_cast<long long>(kBatchSize);
    FileBatch batch = makeBatch(kind, b, first, database.rows, &expected);
    // The clock starts once the batch is built, so building its 800 strings is not counted.
    const auto start = bench::Clock::now();
    records::filterWithRowValues(reader.get(), database.table, batch);
    times.push_back(bench::millisecondsSince(start));
    check(batch.size(), expected, "plain statement");
    // Checked after the batch, so at least three samples exist for the median however slow the
    // table is. The budget also counts the time spent making batches.
    if (b >= 2 && bench::millisecondsSince(started) > budgetMs) break;
  }
  return bench::summarize(times);
}

// The first two batches are kept apart because they carry one-off work (the index check, and the
// private copy where there is no index) that would distort the steady figure.
struct RunCost {
  double first = 0;
  double second = 0;
  bench::Summary steady;
  bench::Summary steadyCpu;  // CPU time of this thread for the same batches
};

// One run of the engine's lookup, as a full scan makes it: consecutive
// batches through one RecordLookup.
RunCost measureChosen(const Database& database, Kind kind, int batches) {
  // A single lookup object spans the run, since what it sets up in the first batches is what the
  // later ones profit from. There is no time budget here, because stopping early could leave no
  // steady batches.
  records::RecordLookup lookup(openChosenReader(database), database.table);
  std::vector<double> times, cpus;
  for (int b = 0; b < batches; ++b) {
    std::size_t expected = 0;
    // Serials start at 1000 so that, below 1000 batches, the new entries differ from those
    // measurePlain has already looked up. Rescan batches follow one another: 0, 800, 1600 and so
    // on.
    FileBatch batch = makeBatch(kind, 1000 + b, static_cast<long long>(b) * kBatchSize, database.rows, &expected);
    const auto start = bench::Clock::now();
    // The CPU clock is read inside the wall-clock interval at both ends, so the CPU figure does
    // not include the wall clock's own calls.
    const double cpuStart = bench::threadCpuSeconds();
    lookup.filter(batch);
    cpus.push_back((bench::threadCpuSeconds() - cpuStart) * 1000);
    times.push_back(bench::millisecondsSince(start));
    check(batch.size(), expected, "chosen strategy");
  }
  RunCost cost;
  // at() throws if there are fewer than two batches, and the steady ranges below need at least two
  // as well. main's minimum of 4 leaves two steady samples, the default of 12 leaves ten.
  cost.first = times.at(0);
  cost.second = times.at(1);
  cost.steady = bench::summarize(std::vector<double>(times.begin() + 2, times.end()));
  cost.steadyCpu = bench::summarize(std::vector<double>(cpus.begin() + 2, cpus.end()));
  return cost;
}

// Filled by measureWholeRescan except for plainProjectedSeconds, which main adds because it comes
// from measurePlain's median.
struct WholeRescan {
  long long rows = 0;
  Index index = Index::Path;
  long long batches = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  double rssGrowthMb = 0;
  double sqliteHighwaterMb = 0;
  double tempFileMb = 0;
  double plainProjectedSeconds = 0;
};

// Size of SQLite's temporary files open in this process (unlinked files
// named etilqs_*, where a connection's temporary database spills to).
double sqliteTempFilesMb() {
  double bytes = 0;
  DIR* fds = opendir("/proc/self/fd");
  // Without a readable /proc the result is 0, which the table shows like a run that used no
  // temporary file.
  if (fds == nullptr) return 0;
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    // readlink does not terminate its result, so one byte is held back for the zero written below.
    // A descriptor whose link cannot be read is skipped.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strstr(target, "etilqs_") == nullptr) continue;
    struct stat st {};
    // stat follows the /proc link to the open file itself, which works even though its name is
    // gone from the directory. A stat on the target text would find nothing.
    if (stat(link.c_str(), &st) == 0) bytes += static_cast<double>(st.st_size);
  }
  closedir(fds);
  return bytes / (1024.0 * 1024.0);
}

// A rescan of a folder whose entries are all recorded: every row once, in
// walk order, in batches of 800 through one RecordLookup. Only the lookups
// are timed, not the making of the batches.
WholeRescan measureWholeRescan(const Database& database) {
  WholeRescan result;
  result.rows = database.rows;
  result.index = database.index;
  bench::resetPeakRss();
  // Taken before the lookup exists, so the growth reported covers its connection, its caches and
  // the batches as well.
  const long long rssBefore = bench::statusKb(getpid(), "VmRSS");
  // SQLite's counters cover the whole process, including the writer connection. Subtracting this
  // baseline leaves what the rescan added.
  const sqlite3_int64 sqliteBefore = sqlite3_memory_used();
  // The argument 1 resets the high-water mark to the current use. Otherwise the peak of an earlier
  // phase, such as building the table, would be reported here.
  sqlite3_memory_highwater(1);
  {
    // The block ends the lookup's life after its temporary file and heap peak have been read.
    // Moving those two reads below the block could miss the file, which vanishes when its
    // connection closes.
    records::RecordLookup lookup(openChosenReader(database), database.table);
    double seconds = 0;
    double cpu = 0;
    for (long long first = 0; first < database.rows; first += static_cast<long long>(kBatchSize)) {
      FileBatch batch;
      // The last batch may be short: 10,000 rows make 12 full batches and one of 400, 13 in all,
      // while 100,000 rows make exactly 125.
      const long long end = std::min(database.rows, first + static_cast<long long>(kBatchSize));
      // The times equal the recorded ones, without the changed entries of rescanBatch, so each
      // batch must come back empty.
      for (long long i = first; i < end; ++i) batch[entryPath(i)] = recordedTime(i);
      const auto start = bench::Clock::now();
      const double cpuStart = bench::threadCpuSeconds();
      lookup.filter(batch);
      cpu += bench::threadCpuSeconds() - cpuStart;
      seconds += bench::secondsSince(start);
      check(batch.size(), 0, "whole rescan");
      ++result.batches;
    }
    result.seconds = seconds;
    result.cpuSeconds = cpu;
    result.tempFileMb = sqliteTempFilesMb();
    result.sqliteHighwaterMb = static_cast<double>(sqlite3_memory_highwater(0) - sqliteBefore) / (1024.0 * 1024.0);
  }
  // Can be read after the lookup is gone, because VmHWM keeps the peak and does not fall when
  // memory is released.
  result.rssGrowthMb = static_cast<double>(bench::statusKb(getpid(), "VmHWM") - rssBefore) / 1024.0;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(argc, argv, {"large", "help"});
  options.allowOnly({"sizes", "large", "batches", "budget-ms", "reader-pragma", "help"}, kUsage);
  if (options.flag("help")) {
    std::cout << kUsage;
    return 0;
  }
  bench::prepareEnvironment();
  // An explicit --sizes takes precedence over --large, which merely changes the default list.
  const std::vector<long long> sizes =
      options.numbers("sizes", options.flag("large") ? std::vector<long long>{10000, 100000, 1000000}
                                                     : std::vector<long long>{10000, 100000});
  // measureChosen sets the first two batches aside, so a smaller request is raised to 4 rather
  // than refused.
  const int batches = static_cast<int>(std::max<long long>(4, options.number("batches", 12)));
  const double budgetMs = static_cast<double>(options.number("budget-ms", 3000));
  g_readerPragma = options.text("reader-pragma", "");
  // The lookup's error lines would only disturb the tables.
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));

  testsupport::TestDir dir("kelvra-bench-records");
  std::cout << "Upload-record lookup, " << kBatchSize << "-entry batches; SQLite " << sqlite3_libversion()
            << "; databases in " << dir.path() << " (WAL, writer connection open)\n"
            << "load average at start: " << bench::loadAverage() << "\n";
  if (!g_readerPragma.empty()) std::cout << "chosen strategy's connection runs first: " << g_readerPragma << "\n";

  bench::Table perBatch({"rows", "index", "batch", "plain ms", "chosen 1st ms", "chosen 2nd ms", "chosen steady ms",
                         "(CPU ms)", "plain / chosen"});
  std::vector<WholeRescan> wholes;
  std::vector<std::string> notes;
  // Worst steady and first-batch cost per index kind at the largest size.
  double steadyAtLargest[3] = {0, 0, 0};
  double steadyCpuAtLargest[3] = {0, 0, 0};
  double firstAtLargest[3] = {0, 0, 0};
  // Sizes may be given in any order, so the largest is searched for and not taken from the end of
  // the list.
  const long long largest = *std::max_element(sizes.begin(), sizes.end());
  for (long long requested : sizes) {
    // A fresh database is built per size and index kind and removed after its measurements, so the
    // tables don't pile up on disk.
    for (Index index : {Index::Path, Index::PathAndTime, Index::None}) {
      const long long rows = requested;
      std::unique_ptr<Database> database = buildDatabase(dir, rows, index);
      notes.push_back(withThousands(rows) + " rows, index " + indexName(index) + ", written in " +
                      fixed(database->buildSeconds, 1) + " s");
      for (Kind kind : {Kind::Rescan, Kind::New}) {
        const bench::Summary plain = measurePlain(*database, kind, batches, budgetMs);
        const RunCost chosen = measureChosen(*database, kind, batches);
        // The divisor in the last column is held at 1e-6 ms or more, so a steady median that
        // rounds to zero cannot cause a division by zero.
        perBatch.add({withThousands(rows), indexName(index), kindName(kind), fixed(plain.median, 3),
                      fixed(chosen.first, 3), fixed(chosen.second, 3), fixed(chosen.steady.median, 3),
                      fixed(chosen.steadyCpu.median, 3),
                      bench::ratio(plain.median / std::max(chosen.steady.median, 1e-6))});
        if (rows == largest) {
          // The enumerator's value is the array position: Path 0, PathAndTime 1, None 2. The
          // Targets section reads positions 0 and 1 directly, so reordering Index would swap its
          // figures without an error.
          const int at = static_cast<int>(index);
          // Takes the worse of the two batch kinds, so a target counts as met only if rescans and
          // new entries both meet it.
          steadyAtLargest[at] = std::max(steadyAtLargest[at], chosen.steady.median);
          steadyCpuAtLargest[at] = std::max(steadyCpuAtLargest[at], chosen.steadyCpu.median);
          firstAtLargest[at] = std::max(firstAtLargest[at], chosen.first);
        }
        // Runs once per database, in the Rescan pass, because the projection needs the plain
        // median for recorded entries.
        if (kind == Kind::Rescan) {
          WholeRescan whole = measureWholeRescan(*database);
          // Milliseconds become seconds, times the number of batches: a median of 10 ms over 125
          // batches projects to 1.25 s. The plain statement is not run over the whole table, which
          // could take very long without an index.
          whole.plainProjectedSeconds = plain.median / 1000.0 * static_cast<double>(whole.batches);
          wholes.push_back(whole);
        }
      }
      std::cout << "  measured " << withThousands(rows) << " rows, index " << indexName(index) << " (load "
                << bench::loadAverage() << ")\n";
      std::cout.flush();
      // The writer still has the file open here. On POSIX the name goes at once and the space is
      // freed when the connection closes at the end of this pass.
      std::remove(database->path.c_str());
    }
  }

  bench::section("Per-batch cost (median ms per 800-entry batch)");
  perBatch.print();
  std::cout << "  plain: one row-value statement per batch (filterWithRowValues), batches spread over the table.\n"
               "  chosen: RecordLookup over one run of "
            << batches
            << " consecutive batches; 1st includes the index check,\n"
               "  2nd without an index builds the private indexed copy; steady = median of batches 3.."
            << batches
            << ";\n  (CPU ms) = this thread's CPU time for the same batches, which other load disturbs less.\n";

  bench::section("Whole rescan, every entry recorded (chosen strategy; lookups only)");
  bench::Table wholeTable({"rows", "index", "batches", "total s", "CPU s", "us / entry", "growth vs previous",
                           "plain statement s (projected)", "peak RSS growth MB", "SQLite heap highwater MB",
                           "SQLite temp file MB"});
  for (std::size_t i = 0; i < wholes.size(); ++i) {
    const WholeRescan& w = wholes[i];
    std::string growth = "-";
    // Counts down from i - 1 to 0. The test comes before the decrement, so i = 0 skips the loop
    // although the type is unsigned. With the default sizes, entry 3 (100,000 rows, path) finds
    // entry 0 (10,000 rows, path).
    for (std::size_t j = i; j-- > 0;) {
      if (wholes[j].index == w.index) {
        const double timeRatio = w.seconds / wholes[j].seconds;
        const double sizeRatio = static_cast<double>(w.rows) / static_cast<double>(wholes[j].rows);
        growth = bench::ratio(timeRatio) + " for " + bench::ratio(sizeRatio) + " rows";
        break;
      }
    }
    // The per-entry column is total seconds in microseconds divided by rows: 0.5 s over 100,000
    // rows gives 5.00.
    wholeTable.add({withThousands(w.rows), indexName(w.index), withThousands(w.batches), fixed(w.seconds, 3),
                    fixed(w.cpuSeconds, 3), fixed(w.seconds * 1e6 / static_cast<double>(w.rows), 2), growth,
                    fixed(w.plainProjectedSeconds, 2), fixed(w.rssGrowthMb, 1), fixed(w.sqliteHighwaterMb, 1),
                    fixed(w.tempFileMb, 1)});
  }
  wholeTable.print();
  std::cout << "  projected plain = its median per-batch cost x batches (that shape scans the whole table per batch\n"
               "  without an index). Peak RSS growth: VmHWM after the run minus VmRSS before it (peak reset first;\n"
               "  memory the allocator kept from earlier phases can hide growth). SQLite temp file: the private\n"
               "  indexed copy, in an unlinked file in SQLite's temporary directory (on disk, not in the heap).\n";

  bench::section("Targets");
  const std::string at = " at " + withThousands(largest) + " rows";
  // Smaller runs still get a verdict, with this remark added so it is not mistaken for one at the
  // stated size.
  const std::string large = largest < 1000000 ? " (the target is stated for 1,000,000 rows: run with --large)" : "";
  // The verdict rests on the wall-clock median, while the CPU time is printed beside it for
  // judging a busy machine. A missed target does not change the exit status.
  std::cout << "  index on path (today's schema), at most 1 ms per batch" << at << ": steady "
            << fixed(steadyAtLargest[0], 3) << " ms, CPU " << fixed(steadyCpuAtLargest[0], 3) << " ms (first batch "
            << fixed(firstAtLargest[0], 3) << " ms) -> " << (steadyAtLargest[0] <= 1.0 ? "met" : "NOT MET") << large
            << "\n";
  std::cout << "  index on (path, file_update_time), for comparison" << at << ": steady "
            << fixed(steadyAtLargest[1], 3) << " ms, CPU " << fixed(steadyCpuAtLargest[1], 3) << " ms (first batch "
            << fixed(firstAtLargest[1], 3) << " ms)\n";
  // Pairs each run without an index with the nearest earlier one of the same kind. With a single
  // size there is no pair and no line is printed.
  for (std::size_t i = 1; i < wholes.size(); ++i) {
    const WholeRescan& w = wholes[i];
    if (w.index != Index::None) continue;
    for (std::size_t j = i; j-- > 0;) {
      if (wholes[j].index != Index::None) continue;
      // Dividing by rows first makes linear growth come out as 1. For example, 0.1 s for 10,000
      // rows and 1.3 s for 100,000 are 10 and 13 us per row, so x1.30, within the limit of 1.5.
      const double perRowGrowth =
          (w.seconds / static_cast<double>(w.rows)) / (wholes[j].seconds / static_cast<double>(wholes[j].rows));
      std::cout << "  no index, whole rescan growing linearly, " << withThousands(wholes[j].rows) << " -> "
                << withThousands(w.rows) << " rows: cost per row x" << fixed(perRowGrowth, 2) << " -> "
                << (perRowGrowth <= 1.5 ? "met" : "NOT MET") << " (1.00 = exactly linear; the plain statement: x"
                << fixed((w.plainProjectedSeconds / static_cast<double>(w.rows)) /
                             (wholes[j].plainProjectedSeconds / static_cast<double>(wholes[j].rows)),
                         2)
                << ")\n";
      // Stops at the nearest earlier size, so the growth shown is from one step to the next and
      // not from the smallest table.
      break;
    }
  }
  for (const std::string& note : notes) std::cout << "  " << note << "\n";
  std::cout << "load average at end: " << bench::loadAverage() << "\n";
  // Wrong results make the run fail only here, after all figures are out, so a script can rely on
  // the exit status while a reader still has the tables.
  if (failed) {
    std::cerr << "some lookups removed the wrong entries\n";
    return 1;
  }
  return 0;
}
