/*
 * Supplies what the benchmarks share: a checked working directory, generated file trees, timings,
 * process figures from /proc, result tables and command line options. Trees come from a layout
 * that maps an index to a path, so a given number of entries gives the same names each time. The
 * timing functions either walk such a tree in this process or run a child and wait for it. Bad
 * options and an unusable root end the program with status 2, while failed work throws. A failure
 * noted through fail() stays set until the program ends.
 */
#include "bench/BenchSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "backup/UploadRecordSchema.h"
#include "base/ErrnoText.h"
#include "fs/TreeWalker.h"
#include "tests/support/TestDir.h"

// POSIX leaves this declaration to the program. timeFind hands it on so that find runs with the
// benchmark's own environment.
extern char** environ;

namespace bench {

namespace {

// Turns "/var/tmp//" into "/var/tmp" but leaves "/" alone, which isBelowOrEqual handles as a case
// of its own.
std::string trimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Compares whole path components: "/tmp/x" is below "/tmp", "/tmpfoo" is not, because the
// character after the prefix has to be a slash. dir must come without a trailing slash, except for
// "/" itself.
bool isBelowOrEqual(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && (dir == "/" || path[dir.size()] == '/');
}

// Resolves symbolic links. A path that cannot be resolved, for instance because it does not exist,
// comes back as it was given.
std::string realPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  // realpath allocates the result itself when given no buffer, so it has to be freed here.
  free(resolved);
  return out;
}

// Judges by the start only, so cells with a unit such as "1.50x" or "12 ms" count as numbers. A
// lone "-" does not.
bool looksNumeric(const std::string& cell) {
  if (cell.empty()) return false;
  const char first = cell[0];
  return (first >= '0' && first <= '9') || ((first == '-' || first == '+') && cell.size() > 1);
}

}  // namespace

std::string benchRoot() {
  const char* configured = std::getenv("KELVRA_BENCH_ROOT");
  const std::string root =
      trimTrailingSlashes(configured != nullptr && configured[0] != '\0' ? configured : "/var/tmp");
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string temp = trimTrailingSlashes(tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp");
  // Checked both resolved and as written: the first finds a root that reaches the temporary
  // directory through a link, the second one whose written path lies there although it resolves
  // elsewhere.
  if (isBelowOrEqual(realPath(root), realPath(temp)) || isBelowOrEqual(root, temp)) {
    std::cerr << "benchmark root " << root << " lies in the temporary directory " << temp
              << ", whose contents the agent never backs up; set KELVRA_BENCH_ROOT elsewhere (default /var/tmp)\n";
    std::exit(2);
  }
  struct stat st {};
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(root.c_str(), W_OK) != 0) {
    std::cerr << "benchmark root " << root << " is not a writable directory\n";
    std::exit(2);
  }
  return root;
}

// Must run before the first agent or test directory is made, since both settings are passed
// through the environment. The root is always overwritten, while an agent binary already named by
// the caller is kept.
void prepareEnvironment() {
  setenv("KELVRA_TEST_ROOT", benchRoot().c_str(), 1);
#ifdef KELVRA_BENCH_AGENT_BINARY
  const char* agent = std::getenv("KELVRA_AGENT_BINARY");
  if (agent == nullptr || agent[0] == '\0') setenv("KELVRA_AGENT_BINARY", KELVRA_BENCH_AGENT_BINARY, 1);
#endif
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Works on its own copy, so sorting leaves the caller's order alone. For an even count the median
// is the mean of the two middle values: 4, 1, 3, 2 gives 2.5. No values give a Summary as it is
// constructed.
Summary summarize(std::vector<double> values) {
  Summary summary;
  if (values.empty()) return summary;
  std::sort(values.begin(), values.end());
  summary.runs = values.size();
  summary.best = values.front();
  summary.worst = values.back();
  const std::size_t mid = values.size() / 2;
  summary.median = values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  return summary;
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string withThousands(long long value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits still to come are a multiple of three: 1234567 gets one with
    // six left and one with three left, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return value < 0 ? "-" + out : out;
}

// Two decimals below 10 and one from there on: 3.14159 becomes "3.14x" and 12.34 becomes "12.3x".
std::string ratio(double value) { return fixed(value, value < 10 ? 2 : 1) + "x"; }

Table::Table(std::vector<std::string> headers, bool numbersRight)
    : headers_(std::move(headers)), numbersRight_(numbersRight) {}

void Table::add(std::vector<std::string> row) {
  // Pads a short row with empty cells and cuts a long one, because print() indexes the column
  // widths by cell position.
  row.resize(headers_.size());
  rows_.push_back(std::move(row));
}

void Table::print() const {
  // Width in characters, counting UTF-8 continuation bytes as nothing.
  auto width = [](const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
  };
  std::vector<std::size_t> widths(headers_.size());
  for (std::size_t i = 0; i < headers_.size(); ++i) widths[i] = width(headers_[i]);
  for (const auto& row : rows_) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  // Reads widths, so it may be called only after every header and row has been measured.
  auto line = [&](const std::vector<std::string>& cells, bool header) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // Padded by hand because stream field widths count bytes, which would push columns with
      // non-ASCII text out of line.
      const std::string pad(widths[i] - width(cells[i]), ' ');
      const bool right = !header && numbersRight_ && looksNumeric(cells[i]);
      out += "  ";
      out += right ? pad + cells[i] : cells[i] + pad;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::cout << out << '\n';
  };
  line(headers_, true);
  std::vector<std::string> rule;
  for (std::size_t w : widths) rule.emplace_back(w, '-');
  line(rule, true);
  for (const auto& row : rows_) line(row, false);
  std::cout.flush();
}

void section(const std::string& title) {
  std::cout << '\n' << title << '\n' << std::string(title.size(), '=') << '\n';
  std::cout.flush();
}

// Rounds up to whole albums and gives at least one: no entries make one album, and one entry more
// than an album holds makes two.
long long TreeLayout::albumsFor(long long entries) {
  return std::max<long long>(1, (entries + kEntriesPerAlbum - 1) / kEntriesPerAlbum);
}

// Numbers each album as the directory itself, then its events one after the other, each event
// directory followed by its files. Index 0 is "album_0000", 1 is "album_0000/event_00_photos" and
// 2 is that event's first file, "IMG_20230101_0000000.jpg". A parent thus has a lower index than
// what it holds, which makeTree relies on. directory may be null.
std::string layoutEntry(long long index, bool* directory) {
  const long long album = index / TreeLayout::kEntriesPerAlbum;
  const long long inAlbum = index % TreeLayout::kEntriesPerAlbum;
  char name[128];
  if (inAlbum == 0) {
    std::snprintf(name, sizeof name, "album_%04lld", album);
    if (directory != nullptr) *directory = true;
    return name;
  }
  // One is taken off for the album's own entry. Each event then spans one directory plus its
  // files, so the quotient is the event and the remainder the place within it.
  const long long event = (inAlbum - 1) / (1 + TreeLayout::kFilesPerEvent);
  const long long inEvent = (inAlbum - 1) % (1 + TreeLayout::kFilesPerEvent);
  if (inEvent == 0) {
    std::snprintf(name, sizeof name, "album_%04lld/event_%02lld_photos", album, event);
    if (directory != nullptr) *directory = true;
    return name;
  }
  const long long file = inEvent - 1;
  // Counts files across all albums and events, so no two files share a number, even where the
  // month and day in their names repeat.
  const long long photo = (album * TreeLayout::kEventsPerAlbum + event) * TreeLayout::kFilesPerEvent + file;
  std::snprintf(name, sizeof name, "album_%04lld/event_%02lld_photos/IMG_2023%02lld%02lld_%07lld.jpg", album, event,
                1 + event % 12, 1 + file % 28, photo);
  if (directory != nullptr) *directory = false;
  return name;
}

void forEachLayoutEntry(long long entries, const std::function<void(const std::string&, bool)>& visit) {
  // The number visited is what entriesFor makes of the request, so callers that need the exact
  // figure should count the visits, as makeTree does.
  const long long total = TreeLayout::entriesFor(entries);
  for (long long i = 0; i < total; ++i) {
    bool directory = false;
    const std::string relative = layoutEntry(i, &directory);
    visit(relative, directory);
  }
}

// Creates exactly one new entry. The parent must exist, and an entry already there is an error for
// directories and files alike, so a tree cannot be mixed with an earlier one by accident.
void makeEntry(const std::string& path, bool directory, const std::string& content) {
  if (directory) {
    if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path + ": " + errnoText(errno));
    return;
  }
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("create " + path + ": " + errnoText(errno));
  // One write call has to take the whole content; a short write is treated as a failure. The
  // descriptor is closed before the exception is thrown.
  const bool written =
      content.empty() || write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  if (!written) throw std::runtime_error("write " + path);
}

TreeCounts makeTree(const std::string& root, long long entries) {
  testsupport::makeDirs(root);
  TreeCounts counts;
  std::string path;
  forEachLayoutEntry(entries, [&](const std::string& relative, bool directory) {
    // Reuses one buffer for all paths. Entries arrive parents first, so makeEntry always finds the
    // directory it creates in.
    path.assign(root).append("/").append(relative);
    makeEntry(path, directory);
    ++(directory ? counts.directories : counts.files);
  });
  return counts;
}

std::vector<std::string> makeTrees(const std::string& root, const std::string& prefix, long long count,
                                   long long entries) {
  std::vector<std::string> folders;
  for (long long i = 0; i < count; ++i) {
    folders.push_back(root + "/" + prefix + std::to_string(i));
    makeTree(folders.back(), entries);
  }
  return folders;
}

// Builds the same empty files twice: spread over separate folders many/f0, many/f1 and so on, and
// again as subdirectories of one folder. With count 2 and files 3, each side holds two directories
// and six files.
SmallFolders makeSmallFolders(const std::string& root, long long count, long long files) {
  SmallFolders made;
  made.single = root + "/single";
  testsupport::makeDirs(made.single);
  for (long long i = 0; i < count; ++i) {
    made.folders.push_back(root + "/many/f" + std::to_string(i));
    testsupport::makeDirs(made.folders.back());
    testsupport::makeDirs(made.single + "/f" + std::to_string(i));
    for (long long j = 0; j < files; ++j) {
      testsupport::writeFile(made.folders.back() + "/" + std::to_string(j), "");
      testsupport::writeFile(made.single + "/f" + std::to_string(i) + "/" + std::to_string(j), "");
    }
  }
  return made;
}

namespace {

// Hands every entry with its modification time to a function, on one or two
// threads (the function must then take calls from both at once).
class CallingVisitor : public mf::filesystem::WalkVisitor {
 public:
  explicit CallingVisitor(const std::function<void(const std::string&, long long)>& visit) : visit_(visit) {}
  bool enterDirectory(const std::string&, std::uint32_t, int) override { return true; }
  bool visitEntry(const mf::filesystem::WalkEntry& entry, std::uint32_t*, int) override {
    visit_(entry.path, static_cast<long long>(entry.st.st_mtime));
    return true;
  }

 private:
  // Only a reference, so the function must outlive the visitor. In walkTree it is the caller's
  // argument, which lasts for the whole call.
  const std::function<void(const std::string&, long long)>& visit_;
};

}  // namespace

void walkTree(const std::string& root, const std::function<void(const std::string&, long long)>& visit, int threads) {
  CallingVisitor visitor(visit);
  mf::filesystem::WalkOptions options;
  options.threads = threads;
  mf::filesystem::walkTree(root, visitor, options);
}

// CPU time of the calling thread alone. Only the difference between two readings taken on the same
// thread means anything.
double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Elapsed timeFind(const std::string& tree) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Printing the modification time makes find read each entry's metadata, as the walker does for
  // its mtime. The strings are variables because argv needs writable char pointers.
  std::string program = "find", printf = "-printf", format = "%p %T@\n";
  std::string treeArg = tree;
  char* argv[] = {program.data(), treeArg.data(), printf.data(), format.data(), nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot run find: ") + errnoText(rc));
  int status = 0;
  rusage usage{};
  // wait4 rather than waitpid, because it also gives the CPU time of this one child. A signal may
  // interrupt the wait, which is then taken up again.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Elapsed elapsed;
  elapsed.wall = secondsSince(start);
  // find also exits with a nonzero status when it could not read part of the tree, so an
  // incomplete run gives no figure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("find failed on " + tree);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  elapsed.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return elapsed;
}

Elapsed timeWalker(const std::string& tree, int threads, long long* entries) {
  // Atomic because with two threads the callback runs on both at once. Relaxed order is enough, as
  // the additions depend on nothing else.
  std::atomic<long long> count{0};
  std::atomic<unsigned long long> sum{0};
  const auto start = Clock::now();
  timespec cpuStart{};
  // The clock of the whole process, so that the walker's other thread is counted. Anything else
  // the process does meanwhile is counted too.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
  walkTree(
      tree,
      [&](const std::string& /*path*/, long long mtime) {
        count.fetch_add(1, std::memory_order_relaxed);
        sum.fetch_add(static_cast<unsigned long long>(mtime), std::memory_order_relaxed);
      },
      threads);
  timespec cpuEnd{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
  *entries = count.load();
  // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1 - 0.8 = 0.2.
  const double cpu = static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) +
                     static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9;
  return Elapsed{secondsSince(start), cpu};
}

// Runs through the shell, whose start is part of the time. Any status but 0 throws.
double timeCommand(const std::string& command) {
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = secondsSince(start);
  if (status != 0) throw std::runtime_error("the command failed: " + command);
  return seconds;
}

// Writes lines of twelve words of 2 to 10 random letters until the size is reached. Lines stay
// whole, so the file may run over by less than one line, at most 132 bytes.
void writeJobInput(const std::string& path, long long megabytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + path);
  // A fixed start makes every run write the same bytes. It must not be 0, because the shifts and
  // xors below would then yield 0 forever.
  std::uint64_t state = 88172645463325252ULL;
  std::string line;
  const long long bytes = megabytes * 1024 * 1024;
  for (long long written = 0; written < bytes;) {
    line.clear();
    for (int word = 0; word < 12; ++word) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const int length = 2 + static_cast<int>(state % 9);
      // Each letter takes its bits 4 further up. The highest shift is 8 + 9 * 4 = 44, well within
      // the 64 bits.
      for (int c = 0; c < length; ++c) line.push_back(static_cast<char>('a' + (state >> (8 + c * 4)) % 26));
      line.push_back(' ');
    }
    // Replaces the space after the last word.
    line.back() = '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    written += static_cast<long long>(line.size());
  }
  std::fclose(out);
}

SqliteDb openRecordWriter(const std::string& path) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    const std::string message = raw != nullptr ? sqlite3_errmsg(raw) : "out of memory";
    // A failed open can still leave a handle that has to be closed; closing null does nothing. The
    // message is copied first because it belongs to the handle.
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  SqliteDb db(raw);
  sqlite3_busy_timeout(raw, 5000);
  if (sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("cannot switch " + path + " to WAL: " + sqlite3_errmsg(raw));
  }
  return db;
}

long long recordTree(sqlite3* db, const std::string& table, const std::string& tree) {
  long long rows = 0;
  // One transaction for the whole tree; otherwise each insert would be a commit of its own, which
  // is far slower.
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  walkTree(tree, [&](const std::string& path, long long mtime) {
    if (!records::insertRecord(db, table, path, mtime)) {
      throw std::runtime_error(std::string("cannot record ") + path + ": " + sqlite3_errmsg(db));
    }
    ++rows;
  });
  if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("commit failed: ") + sqlite3_errmsg(db));
  }
  return rows;
}

// Matches the name with its colon, so a longer field name cannot match. atoll skips the blanks and
// stops before "kB". Gives -1 when the process is gone or has no such field.
long long statusKb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atoll(line.c_str() + prefix.size());
  }
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ")", so the fields are
  // counted from the last one.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  // Ticks to seconds: at 100 ticks a second, 250 ticks are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Adds up the time each thread has spent on a CPU, the first number of its schedstat, in
// nanoseconds and so finer than clock ticks. Only threads alive at the moment count, so the sum
// can fall when one ends.
double threadRunSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  unsigned long long total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long ns = 0;
    // A thread may end between the listing and this read; it then adds nothing.
    if (schedstat >> ns) total += ns;
  }
  closedir(dir);
  return static_cast<double>(total) / 1e9;
}

long long contextSwitches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  long long total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The offsets 24 and 27 are the lengths of the two prefixes. Matching at position 0 keeps
      // the nonvoluntary line out of the first test.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atoll(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total += std::atoll(line.c_str() + 27);
    }
  }
  closedir(dir);
  return total;
}

int threadCount(pid_t pid) { return static_cast<int>(statusKb(pid, "Threads")); }

// Writing 5 to clear_refs sets the peak (VmHWM) back to the current resident size, so a later
// reading covers only what follows. A pid of 0 or less means this process.
bool resetPeakRss(pid_t pid) {
  std::ofstream out(pid > 0 ? "/proc/" + std::to_string(pid) + "/clear_refs" : std::string("/proc/self/clear_refs"));
  out << "5";
  // Forces the write now, so that a refusal by the kernel shows in the stream state returned
  // below.
  out.flush();
  return static_cast<bool>(out);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Accepts "--runs=3" and "--runs 3" alike. An option not listed in flags takes the next argument
// as its value whatever it looks like, even "-5" or another option. A flag, or an option at the
// very end, gets an empty value.
Options::Options(int argc, char** argv, const std::vector<std::string>& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      positional_.push_back(arg);
      continue;
    }
    arg = arg.substr(2);
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      values_.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    } else if (std::find(flags.begin(), flags.end(), arg) == flags.end() && i + 1 < argc) {
      values_.emplace_back(arg, argv[++i]);
    } else {
      values_.emplace_back(arg, "");
    }
  }
}

// Tells only whether the option was given; a value makes no difference, so "--x=0" counts as set.
bool Options::flag(const std::string& name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return true;
  }
  return false;
}

// The first occurrence wins: "--runs 3 --runs 5" gives 3.
std::string Options::text(const std::string& name, const std::string& fallback) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return value;
  }
  return fallback;
}

// An option without a value counts as not given. The whole value must be a number, so "12x" ends
// the program; negative numbers pass.
long long Options::number(const std::string& name, long long fallback) const {
  const std::string value = text(name, "");
  if (value.empty()) return fallback;
  char* end = nullptr;
  const long long parsed = std::strtoll(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0') {
    std::cerr << "--" << name << " needs a number, not " << value << "\n";
    std::exit(2);
  }
  return parsed;
}

// Reads "1,2,4" as three numbers. Unlike number(), it refuses zero and negatives, and an empty
// item as in "1,,2" ends the program.
std::vector<long long> Options::numbers(const std::string& name, const std::vector<long long>& fallback) const {
  const std::string value = text(name, "");
  if (value.empty()) return fallback;
  std::vector<long long> out;
  std::istringstream in(value);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const long long parsed = std::strtoll(item.c_str(), &end, 10);
    if (end == item.c_str() || *end != '\0' || parsed <= 0) {
      std::cerr << "--" << name << " needs positive numbers separated by commas, not " << value << "\n";
      std::exit(2);
    }
    out.push_back(parsed);
  }
  return out;
}

// Separate from parsing because the permitted options depend on the mode, which is known only once
// the arguments are read. Positional arguments are not checked.
void Options::allowOnly(const std::vector<std::string>& known, const std::string& usage) const {
  for (const auto& [key, value] : values_) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      std::cerr << "unknown option --" << key << "\n" << usage;
      std::exit(2);
    }
  }
}

namespace {
std::atomic<bool> failedOnce{false};
}  // namespace

// Notes the failure and lets the benchmark go on. anyFailed() tells of it later, and nothing sets
// the mark back. It is atomic, so threads may set it at the same time.
void fail(const std::string& message) {
  failedOnce.store(true);
  std::cerr << "FAILED: " << message << "\n";
}

bool anyFailed() { return failedOnce.load(); }

}  // namespace bench
