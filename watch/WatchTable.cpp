#include "watch/WatchTable.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "app/ErrnoText.h"
#include "fs/DirHandle.h"

namespace mf {
namespace watch {

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW: a path that became a symbolic link or a file
// since it was listed is refused instead of watched through. IN_EXCL_UNLINK
// keeps writes to deleted but still open files out of the queue.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                     IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

using mf::filesystem::DirHandle;

// True when path is root or lies below it. Watch paths are built by joining
// names to the registered root, so a byte prefix on a "/" boundary decides;
// trailing "/" of the root are not part of the comparison.
bool underRoot(const std::string& root, const std::string& path) {
  std::size_t length = root.size();
  while (length > 0 && root[length - 1] == '/') --length;
  if (path.size() < length || path.compare(0, length, root, 0, length) != 0) return false;
  return path.size() == length || path[length] == '/';
}

bool isDirectoryEntry(const std::string& dir, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  std::string path;
  joinPath(path, dir, entry.d_name, std::strlen(entry.d_name));
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void joinPath(std::string& out, const std::string& dir, const char* name, std::size_t nameLength) {
  out.assign(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name, nameLength);
}

WatchTable::WatchTable(int inotifyFd, AddWatchFn addWatch)
    : inotifyFd_(inotifyFd),
      addWatch_(addWatch ? std::move(addWatch) : AddWatchFn([](int fd, const char* path, std::uint32_t mask) {
        return inotify_add_watch(fd, path, mask);
      })) {}

void WatchTable::addRoot(const backupDirInfo_t& info) {
  roots_.emplace(info.backupDir, Root{info, false});
  walk(info.backupDir);
}

void WatchTable::removeRoot(const std::string& root) {
  const auto rootIt = roots_.find(root);
  if (rootIt == roots_.end()) return;
  const std::string* key = &rootIt->first;
  // Every watch is visited, not only those below the root's path: a watch
  // must not keep a pointer to the erased key whatever its path says.
  for (auto it = byWd_.begin(); it != byWd_.end();) {
    auto& served = it->second.roots;
    served.erase(std::remove(served.begin(), served.end(), key), served.end());
    if (served.empty()) {
      inotify_rm_watch(inotifyFd_, it->first);
      unindex(it->first, it->second.path);
      it = byWd_.erase(it);
    } else {
      ++it;
    }
  }
  roots_.erase(rootIt);
}

const WatchTable::Watch* WatchTable::find(int wd) const {
  const auto it = byWd_.find(wd);
  return it == byWd_.end() ? nullptr : &it->second;
}

void WatchTable::addTree(const std::string& dir) { walk(dir); }

void WatchTable::removeTree(const std::string& dir) {
  for (const int wd : subtree(dir)) {
    // Fails harmlessly when the kernel already removed a deleted directory's watch.
    inotify_rm_watch(inotifyFd_, wd);
    drop(wd);
  }
}

void WatchTable::moveTree(const std::string& from, const std::string& to) {
  const std::vector<int> moved = subtree(from);
  if (moved.empty()) {
    // The directory had no watch (the limit was reached): watch it now.
    walk(to);
    return;
  }
  // A directory that the rename replaced is gone, and so is anything the
  // table still had below it.
  if (!underRoot(to, from)) removeTree(to);
  for (const int wd : moved) {
    Watch& watch = byWd_.at(wd);
    unindex(wd, watch.path);
    std::string path = to + watch.path.substr(from.size());
    watch.roots = rootsServing(path);
    byPath_[path] = wd;
    watch.path = std::move(path);
  }
}

void WatchTable::forget(int wd) { drop(wd); }

void WatchTable::resync() {
  std::unordered_map<int, Watch> previous;
  previous.swap(byWd_);
  byPath_.clear();
  for (const auto& entry : roots_) walk(entry.first);
  for (const auto& entry : previous) {
    // Directories moved out of the trees while events were lost still have a
    // live watch; remove it.
    if (byWd_.count(entry.first) == 0) inotify_rm_watch(inotifyFd_, entry.first);
  }
}

std::vector<std::string> WatchTable::paths() const {
  std::vector<std::string> out;
  out.reserve(byPath_.size());
  for (const auto& entry : byPath_) out.push_back(entry.first);
  return out;
}

void WatchTable::walk(const std::string& top) {
  std::vector<std::string> pending{top};
  // A directory reached a second time in one walk (a bind mount of an
  // ancestor) is not entered again.
  std::unordered_set<int> seen;
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    // The watch goes on before the listing, so an entry created meanwhile is
    // either listed or reported.
    const int wd = addWatch_(inotifyFd_, dir.c_str(), kWatchMask);
    if (wd < 0) {
      const int error = errno;
      if (error == ENOSPC) {
        warnLimit(dir);
        return;
      }
      if (error != ENOENT && error != ENOTDIR) spdlog::warn("inotify_add_watch {} failed: {}", dir, errnoText(error));
      continue;
    }
    if (!seen.insert(wd).second || !record(wd, dir)) continue;
    const DirHandle handle(opendir(dir.c_str()));
    if (!handle) continue;
    while (const dirent* entry = readdir(handle.get())) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (!isDirectoryEntry(dir, *entry)) continue;
      pending.emplace_back();
      joinPath(pending.back(), dir, name, std::strlen(name));
    }
  }
}

bool WatchTable::record(int wd, const std::string& path) {
  std::vector<const std::string*> served = rootsServing(path);
  if (served.empty()) {
    // Not below any root any more (a path from before a move the table did
    // not see); nobody wants its events.
    inotify_rm_watch(inotifyFd_, wd);
    drop(wd);
    return false;
  }
  auto [it, inserted] = byWd_.try_emplace(wd);
  Watch& watch = it->second;
  if (!inserted && watch.path != path) unindex(wd, watch.path);
  if (inserted || watch.path != path) {
    auto [pathIt, fresh] = byPath_.try_emplace(path, wd);
    if (!fresh && pathIt->second != wd) {
      // Another inode used to live at this path and was replaced unseen.
      const int stale = pathIt->second;
      pathIt->second = wd;
      inotify_rm_watch(inotifyFd_, stale);
      byWd_.erase(stale);
    }
    watch.path = path;
  }
  watch.roots = std::move(served);
  return true;
}

void WatchTable::unindex(int wd, const std::string& path) {
  const auto it = byPath_.find(path);
  if (it != byPath_.end() && it->second == wd) byPath_.erase(it);
}

void WatchTable::drop(int wd) {
  const auto it = byWd_.find(wd);
  if (it == byWd_.end()) return;
  unindex(wd, it->second.path);
  byWd_.erase(it);
}

std::vector<int> WatchTable::subtree(const std::string& dir) const {
  std::vector<int> out;
  const auto exact = byPath_.find(dir);
  if (exact != byPath_.end()) out.push_back(exact->second);
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  for (auto it = byPath_.lower_bound(prefix); it != byPath_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->second);
  }
  return out;
}

std::vector<const std::string*> WatchTable::rootsServing(const std::string& path) const {
  std::vector<const std::string*> out;
  for (const auto& entry : roots_) {
    if (underRoot(entry.first, path)) out.push_back(&entry.first);
  }
  return out;
}

void WatchTable::warnLimit(const std::string& dir) {
  for (auto& entry : roots_) {
    if (entry.second.limitWarned || !underRoot(entry.first, dir)) continue;
    entry.second.limitWarned = true;
    spdlog::warn("inotify watch limit fs.inotify.max_user_watches reached: {} is not watched (root {})", dir,
                 entry.first);
  }
}

}  // namespace watch
}  // namespace mf
