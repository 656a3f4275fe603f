#include "backup/ConnectionPool.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "backup/RecordFilters.h"

namespace records {

void ConnectionPool::GiveBack::operator()(sqlite3* db) const {
  SqliteDb owned(db);
  if (pool != nullptr) pool->give(path, std::move(owned));
}

ConnectionPool::~ConnectionPool() { clear(); }

ConnectionPool::Lease ConnectionPool::take(const std::string& path) {
  struct stat st {};
  const bool there = ::stat(path.c_str(), &st) == 0;
  // Closed once the lock is let go.
  std::vector<SqliteDb> stale;
  SqliteDb found;
  {
    mf::MutexLock lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->path != path) {
        ++it;
      } else if (!there || it->device != st.st_dev || it->inode != st.st_ino) {
        // The worker made the database anew: a kept connection reads the old one.
        stale.push_back(std::move(it->db));
        it = kept_.erase(it);
      } else if (!found) {
        found = std::move(it->db);
        lent_.push_back({path, st.st_dev, st.st_ino, found.get()});
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
  }
  stale.clear();
  if (found) return Lease(found.release(), GiveBack{this, path});
  // The file looked at before it is opened: if it is replaced in between,
  // the connection is merely not kept.
  SqliteDb db(openDatabase(path));
  if (db && there && fileMoved(db.get())) {
    // It joined the shared cache of a file no longer at the path, which a
    // connection still lent has open: it would read the old records.
    if (SqliteDb own = openPrivately(path)) db = std::move(own);
  }
  if (db && there) {
    mf::MutexLock lock(mutex_);
    lent_.push_back({path, st.st_dev, st.st_ino, db.get()});
  }
  return Lease(db.release(), GiveBack{this, path});
}

void ConnectionPool::give(const std::string& path, SqliteDb db) {
  if (!db) return;
  struct stat st {};
  const bool there = ::stat(path.c_str(), &st) == 0;
  // Kept only when the file it opened is still there, nothing of it is
  // open, and it opened at all.
  const char* opened = sqlite3_db_filename(db.get(), "main");
  bool keep = there && opened != nullptr && *opened != '\0' && sqlite3_get_autocommit(db.get()) != 0 &&
              sqlite3_next_stmt(db.get(), nullptr) == nullptr && !fileMoved(db.get());
  SqliteDb evicted;
  {
    mf::MutexLock lock(mutex_);
    const auto lent = std::find_if(lent_.begin(), lent_.end(), [&db](const Lent& l) { return l.db == db.get(); });
    if (lent == lent_.end()) {
      keep = false;
    } else {
      keep = keep && lent->path == path && lent->device == st.st_dev && lent->inode == st.st_ino;
      lent_.erase(lent);
    }
    std::size_t same = 0;
    for (const Kept& kept : kept_) same += kept.path == path ? 1 : 0;
    keep = keep && same < keepPerFile_;
    if (keep) {
      // Connections to other files (a database the agent no longer uses)
      // give way, oldest first.
      if (kept_.size() >= 2 * keepPerFile_) {
        evicted = std::move(kept_.front().db);
        kept_.erase(kept_.begin());
      }
      kept_.push_back({path, st.st_dev, st.st_ino, std::move(db)});
    }
  }
  // Whatever was not kept (db, evicted) closes here, outside the lock.
}

void ConnectionPool::clear() {
  std::vector<Kept> closing;
  {
    mf::MutexLock lock(mutex_);
    closing.swap(kept_);
  }
}

std::size_t ConnectionPool::kept() const {
  mf::MutexLock lock(mutex_);
  return kept_.size();
}

std::size_t ConnectionPool::kept(const std::string& path) const {
  mf::MutexLock lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(kept_.begin(), kept_.end(), [&path](const Kept& kept) { return kept.path == path; }));
}

std::size_t ConnectionPool::lent() const {
  mf::MutexLock lock(mutex_);
  return lent_.size();
}

}  // namespace records
