#include "backup/TableDirectory.h"

#include <malloc.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "backup/RecordFilters.h"

namespace records {

bool TableDirectory::mayExist(const std::string& path, const std::string& table) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;  // the lookup finds out and says why
  mf::MutexLock lock(mutex_);
  if (path != path_ || st.st_dev != device_ || st.st_ino != inode_ || !db_) {
    // Another file, or the worker made the database anew. This connection
    // only reads the version, so it never holds a parsed schema.
    db_ = openPrivately(path);
    path_ = path;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    version_ = -1;
    names_.clear();
    if (!db_) return true;
  }
  // A listed table is there, or the lookup finds out that it went.
  if (names_.count(table) != 0) return true;
  // The schema's version is in the file's header: reading it parses no
  // schema.
  SqliteStatement pragma = prepareStatement(db_.get(), "PRAGMA schema_version;");
  if (!pragma || sqlite3_step(pragma.get()) != SQLITE_ROW) return true;
  const int version = sqlite3_column_int(pragma.get(), 0);
  pragma.reset();
  if (version == version_) return false;
  if (version_ != -1 && std::chrono::steady_clock::now() - readAt_ <
                            std::max<std::chrono::steady_clock::duration>(refresh_, readTook_ * costFactor_)) {
    return false;
  }
  if (!readLocked(version)) return true;
  return names_.count(table) != 0;
}

int TableDirectory::reads() const {
  mf::MutexLock lock(mutex_);
  return reads_;
}

namespace {

// The calling thread's processor time. A read's cost is what it takes of a
// core: the time it waits for the worker's write lock, or for a core on a
// busy machine, is not, and counted as cost it would keep the list from
// being read again for seconds exactly while the worker makes tables.
std::chrono::nanoseconds threadTime() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

bool TableDirectory::readLocked(int version) {
  const std::chrono::nanoseconds start = threadTime();
  names_.clear();
  version_ = -1;
  ++reads_;
  // A connection of its own, closed with the read: the parsed schema of
  // thousands of tables is not kept.
  SqliteDb reader = openPrivately(path_);
  if (!reader) return false;
  SqliteStatement names = prepareStatement(reader.get(), "SELECT name FROM sqlite_master WHERE type='table';");
  if (!names) return false;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(names.get())) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(names.get(), 0);
    if (name != nullptr) names_.emplace(reinterpret_cast<const char*>(name));
  }
  if (rc != SQLITE_DONE) {
    names_.clear();
    return false;
  }
  names.reset();
  reader.reset();
  // The parse of a large schema leaves many small blocks free in the arena of
  // whichever scan thread read it; given back, so the reads of many threads
  // do not each keep one.
  malloc_trim(0);
  // Read after the version: a table made in between is listed, and the
  // next look, seeing a newer version, reads again once the list is old.
  version_ = version;
  readAt_ = std::chrono::steady_clock::now();
  readTook_ = threadTime() - start;
  return true;
}

}  // namespace records
