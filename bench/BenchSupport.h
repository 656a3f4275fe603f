// Shared pieces of the benchmarks: where trees and databases go, timing and
// summaries, the plain-text tables they print, the trees they walk, the
// `find` baseline, what /proc tells about a process, and the options.
//
// Everything a benchmark writes lies below benchRoot(): $KELVRA_BENCH_ROOT,
// else /var/tmp. Never below the temporary directory: the agent backs up
// nothing there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "backup/SqliteHandles.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// $KELVRA_BENCH_ROOT or /var/tmp; exits with a message when that lies in the
// temporary directory (TMPDIR, else /tmp) or is not a writable directory.
std::string benchRoot();
// Points the project's test directories (KELVRA_TEST_ROOT) at benchRoot() and
// the agent helpers at the agent built beside the benchmarks, unless
// KELVRA_AGENT_BINARY names another one.
void prepareEnvironment();

double secondsSince(Clock::time_point start);
double millisecondsSince(Clock::time_point start);

struct Summary {
  double best = 0;
  double median = 0;
  double worst = 0;
  std::size_t runs = 0;
};
Summary summarize(std::vector<double> values);

std::string fixed(double value, int decimals);
std::string withThousands(long long value);
// "1.23x"
std::string ratio(double value);

// A plain-text table with a header row; columns are as wide as their widest
// cell, text left-aligned and (unless told otherwise) numbers right-aligned.
class Table {
 public:
  explicit Table(std::vector<std::string> headers, bool numbersRight = true);
  void add(std::vector<std::string> row);
  void print() const;

 private:
  std::vector<std::string> headers_;
  bool numbersRight_;
  std::vector<std::vector<std::string>> rows_;
};

// Prints a titled section header.
void section(const std::string& title);

// The trees and record tables of the benchmarks: a photo library layout of
// albums, each with 99 event folders of 100 files, 10,000 entries per album.
// Paths below a folder prefix of ~40 bytes are 60-100 bytes long.
struct TreeLayout {
  static constexpr int kEventsPerAlbum = 99;
  static constexpr int kFilesPerEvent = 100;
  static constexpr long long kEntriesPerAlbum = 1 + kEventsPerAlbum * (1 + kFilesPerEvent);
  // Albums needed for at least `entries` entries.
  static long long albumsFor(long long entries);
  static long long entriesFor(long long entries) { return albumsFor(entries) * kEntriesPerAlbum; }
};

// The relative path of entry `index` (0-based, parents before children) of
// the layout; *directory tells its kind.
std::string layoutEntry(long long index, bool* directory = nullptr);
// Calls `visit(relativePath, isDirectory)` for every entry of the layout with
// `entries` (rounded up to whole albums) entries, parents before children.
void forEachLayoutEntry(long long entries, const std::function<void(const std::string&, bool)>& visit);

struct TreeCounts {
  long long files = 0;
  long long directories = 0;
  long long entries() const { return files + directories; }
};
// Creates `root` (and what is missing above it) holding the layout with
// empty files.
TreeCounts makeTree(const std::string& root, long long entries);
// Creates one directory, or one file holding `content`; throws with the
// system's reason when it cannot (or when it exists already).
void makeEntry(const std::string& path, bool directory, const std::string& content = std::string());
// `count` folders `<root>/<prefix><i>`, each holding the layout with
// `entries` entries; their paths.
std::vector<std::string> makeTrees(const std::string& root, const std::string& prefix, long long count,
                                   long long entries);

// Many small folders below `root`: `count` folders of `files` empty files
// each (many/f<i>/<j>), and one folder holding the same files in as many
// subfolders (single/f<i>/<j>), made side by side.
struct SmallFolders {
  std::vector<std::string> folders;  // many/f<i>, in order
  std::string single;
};
SmallFolders makeSmallFolders(const std::string& root, long long count, long long files);

// Walks the tree below `root` with the agent's walker (links not followed)
// and calls `visit(path, mtime)` for every entry but the root; with two
// threads, from both at once.
void walkTree(const std::string& root, const std::function<void(const std::string&, long long)>& visit,
              int threads = 1);

// Wall and CPU time (user + system) of one measured piece of work, seconds.
struct Elapsed {
  double wall = 0;
  double cpu = 0;
};
// `find TREE -printf '%p %T@\n' > /dev/null`; the CPU time is find's own.
Elapsed timeFind(const std::string& tree);
// The reference walk: the agent's walker on `threads` threads doing nothing
// but counting, with the process's CPU time over it; the entries into
// *entries.
Elapsed timeWalker(const std::string& tree, int threads, long long* entries);
// CPU time of the calling thread, seconds.
double threadCpuSeconds();

// The foreground job of the neighbour benchmarks: `command` run through
// /bin/sh, its wall time in seconds (throws when it fails); and its input, a
// file of `megabytes` of words from a fixed generator, which gzip compresses
// at a steady pace.
double timeCommand(const std::string& command);
void writeJobInput(const std::string& path, long long megabytes);

// The upload-record database as the upload worker writes it: WAL journal,
// normal synchronisation, the table made by records::createRecordTable.
SqliteDb openRecordWriter(const std::string& path);
// Records every entry below `tree` with its modification time in `table`
// (one transaction); the number of rows written.
long long recordTree(sqlite3* db, const std::string& table, const std::string& tree);

// /proc/<pid>/status field in kB ("VmHWM", "VmRSS"); -1 when missing.
long long statusKb(pid_t pid, const char* field);
// utime + stime of a process in seconds.
double cpuSeconds(pid_t pid);
// On-CPU time in seconds of the threads alive now (schedstat, nanosecond
// resolution; threads that ended are not counted).
double threadRunSeconds(pid_t pid);
// Sum of the voluntary and involuntary context switches of all threads.
long long contextSwitches(pid_t pid);
int threadCount(pid_t pid);
// Resets the peak resident size (VmHWM) of a process (0: this one) to its
// current size.
bool resetPeakRss(pid_t pid = 0);
// "0.52 0.61 0.70" from /proc/loadavg.
std::string loadAverage();

// Parses "--name value" and "--name=value" options, and the flags named in
// `flags`, which take no value.
class Options {
 public:
  Options(int argc, char** argv, const std::vector<std::string>& flags);
  bool flag(const std::string& name) const;
  std::string text(const std::string& name, const std::string& fallback) const;
  long long number(const std::string& name, long long fallback) const;
  std::vector<long long> numbers(const std::string& name, const std::vector<long long>& fallback) const;
  const std::vector<std::string>& positional() const { return positional_; }
  // Exits with `usage` when an option outside `known` was given.
  void allowOnly(const std::vector<std::string>& known, const std::string& usage) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::string> positional_;
};

// A wrong result of a benchmark (nothing missing, nothing sent twice...; not
// a missed target): said on standard error, and remembered for the exit
// status (anyFailed).
void fail(const std::string& message);
bool anyFailed();

}  // namespace bench
