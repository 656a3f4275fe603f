#include "watch/WatchTable.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/ErrnoText.h"

namespace mf {
namespace watch {

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW: a path that became a symbolic link or a file
// since it was listed is refused instead of watched through. IN_EXCL_UNLINK
// keeps writes to deleted but still open files out of the queue.
// IN_DELETE_SELF and IN_MOVE_SELF tell when a root itself goes away.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

// True when path is root or lies below it. Watch paths are built by joining
// names to the registered root, so a byte prefix on a "/" boundary decides;
// trailing "/" of the root are not part of the comparison.
bool underRoot(const std::string& root, const std::string& path) {
  const std::string_view trimmed = trimmedRoot(root);
  if (path.size() < trimmed.size() || path.compare(0, trimmed.size(), trimmed) != 0) return false;
  return path.size() == trimmed.size() || path[trimmed.size()] == '/';
}

}  // namespace

std::string_view trimmedRoot(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root;
}

void joinPath(std::string& out, const std::string& dir, const char* name, std::size_t nameLength) {
  out.assign(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name, nameLength);
}

template <typename Fn>
void WatchTable::forEachInSubtree(const std::string& dir, Fn&& fn) {
  // dir itself, then the paths starting with "dir/" (what sorts between the
  // two, such as "dir-x", is not below dir).
  const auto exact = byPath_.find(dir);
  if (exact != byPath_.end()) fn(exact);
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  for (auto it = byPath_.lower_bound(prefix);
       it != byPath_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = it->first == dir ? std::next(it) : fn(it);
  }
}

WatchTable::WatchTable(int inotifyFd, AddWatchFn addWatch)
    : inotifyFd_(inotifyFd),
      addWatch_(addWatch ? std::move(addWatch) : AddWatchFn([](int fd, const char* path, std::uint32_t mask) {
        return inotify_add_watch(fd, path, mask);
      })) {}

bool WatchTable::Root::linked() const { return trimmedRoot(info.backupDir) != trimmedRoot(real); }

void WatchTable::addRoot(const backupDirInfo_t& info, const std::string& real) {
  const auto [it, inserted] = roots_.emplace(info.backupDir, Root{info, real});
  if (!inserted) return;
  indexReal(&it->first, real);
  byRegisteredPath_.emplace(std::string(trimmedRoot(it->first)), &it->first);
  countLinked(it->second, 1);
}

void WatchTable::indexReal(const std::string* key, const std::string& real) {
  byRealPath_.emplace(std::string(trimmedRoot(real)), key);
}

void WatchTable::unindexReal(const std::string* key, const std::string& real) {
  const auto range = byRealPath_.equal_range(std::string(trimmedRoot(real)));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == key) {
      byRealPath_.erase(it);
      return;
    }
  }
}

void WatchTable::countLinked(const Root& root, int sign) {
  if (root.gone || !root.linked()) return;
  linkedCount_ = sign > 0 ? linkedCount_ + 1 : linkedCount_ - 1;
}

std::optional<std::string> WatchTable::realPathOf(const std::string& path) const {
  // The deepest root whose registered path contains path: a folder
  // registered inside another one through a link of its own resolves
  // through that link. Prefixes come shortest first.
  const std::string_view trimmed = trimmedRoot(path);
  const std::string* deepest = nullptr;
  std::size_t deepestLength = 0;
  const auto consider = [&](std::string_view prefix) {
    const auto found = byRegisteredPath_.find(std::string(prefix));
    if (found == byRegisteredPath_.end()) return;
    deepest = found->second;
    deepestLength = prefix.size();
  };
  for (std::size_t slash = trimmed.find('/'); slash != std::string_view::npos; slash = trimmed.find('/', slash + 1)) {
    consider(trimmed.substr(0, slash));
  }
  consider(trimmed);
  if (deepest == nullptr) return std::nullopt;
  std::string real(trimmedRoot(roots_.at(*deepest).real));
  real.append(trimmed.substr(deepestLength));
  if (real.empty()) real = "/";
  return real;
}

std::string WatchTable::registeredPathOf(const std::string& root, const std::string& real) const {
  const auto it = roots_.find(root);
  if (it == roots_.end() || !it->second.linked()) return real;
  const std::string_view top = trimmedRoot(it->second.real);
  std::string path(trimmedRoot(it->second.info.backupDir));
  if (real.size() > top.size()) path.append(real, top.size(), std::string::npos);
  if (path.empty()) path = "/";
  return path;
}

std::vector<std::string> WatchTable::rootsAtOrBelow(const std::string& real) const {
  std::vector<std::string> out;
  for (const auto& entry : roots_) {
    if (underRoot(real, entry.second.real)) out.push_back(entry.first);
  }
  return out;
}

std::vector<std::string> WatchTable::rootsContaining(const std::string& real) const {
  std::vector<std::string> out;
  for (const std::string* key : rootsServing(real)) {
    const Root& root = roots_.at(*key);
    if (!root.gone && trimmedRoot(root.real) != trimmedRoot(real)) out.push_back(*key);
  }
  return out;
}

std::vector<std::string> WatchTable::linkedRoots() const {
  std::vector<std::string> out;
  if (linkedCount_ == 0) return out;
  for (const auto& entry : roots_) {
    if (!entry.second.gone && entry.second.linked()) out.push_back(entry.first);
  }
  return out;
}

bool WatchTable::watchOne(const std::string& dir) {
  const int wd = callAddWatch(dir);
  return placed(dir, wd, wd < 0 ? errno : 0);
}

int WatchTable::callAddWatch(const std::string& dir) const { return addWatch_(inotifyFd_, dir.c_str(), kWatchMask); }

bool WatchTable::placed(const std::string& dir, int wd, int error) {
  if (wd < 0) {
    noteAddWatchError(dir, error);
    return false;
  }
  if (!unwatched_.empty()) unwatched_.erase(dir);
  return record(wd, dir);
}

std::size_t WatchTable::sweep(const std::string& root, std::uint64_t mark) {
  std::size_t removed = 0;
  const auto rootIt = roots_.find(root);
  if (rootIt == roots_.end()) return 0;
  forEachInSubtree(std::string(trimmedRoot(rootIt->second.real)), [&](PathIndex::iterator it) {
    const WatchPath* entry = entryOf(it->second, it->first);
    if (entry != nullptr && entry->confirmed >= mark) return std::next(it);
    ++removed;
    return dropPath(it);
  });
  return removed;
}

std::vector<std::string> WatchTable::unwatchedTops(const std::string& root) {
  std::vector<std::string> out;
  const auto rootIt = roots_.find(root);
  if (rootIt == roots_.end()) return out;
  const std::string top(trimmedRoot(rootIt->second.real));
  for (auto it = unwatched_.lower_bound(top); it != unwatched_.end();) {
    const std::string& path = *it;
    if (path.compare(0, top.size(), top) != 0) break;
    if (path.size() != top.size() && path[top.size()] != '/') {
      ++it;
      continue;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      it = unwatched_.erase(it);
      continue;
    }
    out.push_back(path);
    ++it;
  }
  return out;
}

void WatchTable::noteUnwatched(const std::string& dir) {
  // Only the top of an unwatched subtree is kept: a walk of it covers the rest.
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    if (unwatched_.count(dir.substr(0, slash)) != 0) return;
  }
  if (!unwatched_.insert(dir).second) return;
  const std::string below = dir + "/";
  for (auto it = unwatched_.lower_bound(below); it != unwatched_.end() && it->compare(0, below.size(), below) == 0;) {
    it = unwatched_.erase(it);
  }
}

void WatchTable::forgetUnwatched(const std::string& dir) {
  if (unwatched_.empty()) return;
  unwatched_.erase(dir);
  const std::string below = dir + "/";
  for (auto it = unwatched_.lower_bound(below); it != unwatched_.end() && it->compare(0, below.size(), below) == 0;) {
    it = unwatched_.erase(it);
  }
}

int WatchTable::addWatch(const std::string& dir, bool* limit) {
  const int wd = callAddWatch(dir);
  const int error = errno;
  *limit = wd < 0 && error == ENOSPC;
  if (wd < 0) noteAddWatchError(dir, error);
  return wd;
}

void WatchTable::noteAddWatchError(const std::string& dir, int error) {
  if (error == ENOSPC) {
    warnLimit(dir);
    noteUnwatched(dir);
  } else if (error != ENOENT && error != ENOTDIR) {
    spdlog::warn("inotify_add_watch {} failed: {}", dir, errnoText(error));
  }
}

void WatchTable::leaveWatches(const std::string* key, const std::string& real) {
  // A path serves a root only when it lies below the root's (the roots of a
  // path are worked out from it whenever it changes), so the root's subtree
  // holds every path that refers to it.
  forEachInSubtree(std::string(trimmedRoot(real)), [&](PathIndex::iterator it) {
    WatchPath* entry = entryOf(it->second, it->first);
    if (entry != nullptr) {
      auto& served = entry->roots;
      served.erase(std::remove(served.begin(), served.end(), key), served.end());
      if (!served.empty()) return std::next(it);
    }
    return dropPath(it);
  });
}

void WatchTable::removeRoot(const std::string& root) {
  const auto rootIt = roots_.find(root);
  if (rootIt == roots_.end()) return;
  const std::string* key = &rootIt->first;
  const std::string real = rootIt->second.real;
  leaveWatches(key, real);
  unindexReal(key, real);
  const auto range = byRegisteredPath_.equal_range(std::string(trimmedRoot(root)));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == key) {
      byRegisteredPath_.erase(it);
      break;
    }
  }
  countLinked(rootIt->second, -1);
  if (rootIt->second.gone) --goneCount_;
  if (rootIt->second.identified) --identifiedCount_;
  roots_.erase(rootIt);
  // Unwatched directories that no other root contains are nobody's now.
  const std::string top(trimmedRoot(real));
  for (auto it = unwatched_.lower_bound(top); it != unwatched_.end() && it->compare(0, top.size(), top) == 0;) {
    const bool below = it->size() == top.size() || (*it)[top.size()] == '/';
    if (below && rootsServing(*it).empty()) {
      it = unwatched_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> WatchTable::rootsAt(const std::string& path) const {
  std::vector<std::string> out;
  const auto range = byRealPath_.equal_range(std::string(trimmedRoot(path)));
  for (auto it = range.first; it != range.second; ++it) out.push_back(*it->second);
  return out;
}

void WatchTable::identify(const std::string& real, dev_t device, ino_t inode) {
  const auto range = byRealPath_.equal_range(std::string(trimmedRoot(real)));
  for (auto it = range.first; it != range.second; ++it) {
    Root& root = roots_.at(*it->second);
    if (root.gone || root.identified) continue;
    root.identified = true;
    ++identifiedCount_;
    root.device = device;
    root.inode = inode;
  }
}

bool WatchTable::wantsIdentity(const std::string& real) const {
  const auto range = byRealPath_.equal_range(std::string(trimmedRoot(real)));
  for (auto it = range.first; it != range.second; ++it) {
    const Root& root = roots_.at(*it->second);
    if (!root.gone && !root.identified) return true;
  }
  return false;
}

bool WatchTable::markGone(const std::string& root) {
  const auto it = roots_.find(root);
  if (it == roots_.end() || it->second.gone) return false;
  countLinked(it->second, -1);
  it->second.gone = true;
  // Whatever is at its path when it is back is taken as it then is.
  if (it->second.identified) --identifiedCount_;
  it->second.identified = false;
  ++goneCount_;
  return true;
}

bool WatchTable::detachRoot(const std::string& root) {
  const auto it = roots_.find(root);
  if (it == roots_.end() || it->second.gone) return false;
  leaveWatches(&it->first, it->second.real);
  return markGone(root);
}

void WatchTable::markBack(const std::string& root, const std::string& real) {
  const auto it = roots_.find(root);
  if (it == roots_.end() || !it->second.gone) return;
  if (it->second.real != real) {
    unindexReal(&it->first, it->second.real);
    it->second.real = real;
    indexReal(&it->first, real);
  }
  it->second.gone = false;
  --goneCount_;
  countLinked(it->second, 1);
}

std::vector<std::string> WatchTable::goneRoots() const {
  std::vector<std::string> out;
  if (goneCount_ == 0) return out;
  for (const auto& entry : roots_) {
    if (entry.second.gone) out.push_back(entry.first);
  }
  return out;
}

const WatchTable::Watch* WatchTable::find(int wd) const {
  const auto it = byWd_.find(wd);
  return it == byWd_.end() ? nullptr : &it->second;
}

void WatchTable::removeTree(const std::string& dir) {
  forgetUnwatched(dir);
  forEachInSubtree(dir, [&](PathIndex::iterator it) { return dropPath(it); });
}

void WatchTable::moveTree(const std::string& from, const std::string& to) {
  // Unwatched directories move along.
  std::vector<std::string> unwatchedMoved;
  if (!unwatched_.empty()) {
    const std::string below = from + "/";
    for (auto it = unwatched_.lower_bound(from); it != unwatched_.end();) {
      const bool inside = *it == from || it->compare(0, below.size(), below) == 0;
      if (!inside && it->compare(0, from.size(), from) != 0) break;
      if (inside) {
        unwatchedMoved.push_back(to + it->substr(from.size()));
        it = unwatched_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Taken out first, so that the replaced directory's paths can go without
  // taking the moved watches along.
  std::vector<std::pair<std::string, int>> moved = subtree(from);
  for (const auto& [path, wd] : moved) byPath_.erase(path);
  // A directory that the rename replaced is gone, and so is anything the
  // table still had below it.
  if (!underRoot(to, from)) removeTree(to);
  for (const std::string& path : unwatchedMoved) noteUnwatched(path);
  if (moved.empty()) {
    // The directory had no watch (the limit was reached): try it now; the
    // walk its report leads to watches the rest.
    watchOne(to);
    return;
  }
  for (auto& [oldPath, wd] : moved) {
    WatchPath* entry = entryOf(wd, oldPath);
    if (entry == nullptr) continue;
    std::string path = to + oldPath.substr(from.size());
    entry->roots = rootsServing(path);
    // The kernel told where it went: as good as placed by a walk.
    entry->confirmed = mark_;
    entry->path = path;
    auto at = byPath_.find(path);
    if (at != byPath_.end() && at->second != wd) dropPath(at);
    at = byPath_.try_emplace(path, wd).first;
    if (entry->roots.empty()) dropPath(at);
  }
}

void WatchTable::forget(int wd) { dropWatch(wd); }

std::vector<std::string> WatchTable::paths() const {
  std::vector<std::string> out;
  out.reserve(byPath_.size());
  for (const auto& entry : byPath_) out.push_back(entry.first);
  return out;
}

bool WatchTable::record(int wd, const std::string& path) {
  std::vector<const std::string*> served = rootsServing(path);
  if (served.empty()) {
    // Not below any root any more (a path from before a move the table did
    // not see); nobody wants its events. A watch the table knows keeps its
    // other paths.
    const auto known = byPath_.find(path);
    if (known != byPath_.end() && known->second == wd) {
      dropPath(known);
    } else if (byWd_.count(wd) == 0) {
      inotify_rm_watch(inotifyFd_, wd);
    }
    return false;
  }
  const auto known = byPath_.find(path);
  if (known != byPath_.end() && known->second != wd) {
    // Another inode used to be at this path and was replaced unseen: the
    // path leaves that watch, which goes only if it has no other.
    dropPath(known);
  }
  Watch& watch = byWd_[wd];
  WatchPath* entry = entryOf(wd, path);
  if (entry == nullptr) {
    // A second path of a directory already watched (a bind mount) is one
    // more path of its watch: the kernel gave the same descriptor.
    watch.paths.push_back(WatchPath{path, {}, 0});
    byPath_.try_emplace(path, wd);
    entry = &watch.paths.back();
  }
  entry->roots = std::move(served);
  entry->confirmed = mark_;
  return true;
}

WatchTable::WatchPath* WatchTable::entryOf(int wd, const std::string& path) {
  const auto it = byWd_.find(wd);
  if (it == byWd_.end()) return nullptr;
  for (WatchPath& entry : it->second.paths) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

WatchTable::PathIndex::iterator WatchTable::dropPath(PathIndex::iterator at) {
  const int wd = at->second;
  const auto watch = byWd_.find(wd);
  if (watch != byWd_.end()) {
    auto& paths = watch->second.paths;
    paths.erase(
        std::remove_if(paths.begin(), paths.end(), [&](const WatchPath& entry) { return entry.path == at->first; }),
        paths.end());
    if (paths.empty()) {
      // Fails harmlessly when the kernel already removed a deleted
      // directory's watch.
      inotify_rm_watch(inotifyFd_, wd);
      byWd_.erase(watch);
    }
  }
  return byPath_.erase(at);
}

void WatchTable::dropWatch(int wd) {
  const auto it = byWd_.find(wd);
  if (it == byWd_.end()) return;
  for (const WatchPath& entry : it->second.paths) {
    const auto at = byPath_.find(entry.path);
    if (at != byPath_.end() && at->second == wd) byPath_.erase(at);
  }
  byWd_.erase(it);
}

std::size_t WatchTable::watchedUnder(const std::string& dir) const { return byPath_.under(dir); }

std::size_t WatchTable::unwatchedUnder(const std::string& dir) const { return unwatched_.under(dir); }

std::vector<std::pair<std::string, int>> WatchTable::subtree(const std::string& dir) {
  std::vector<std::pair<std::string, int>> out;
  forEachInSubtree(dir, [&](PathIndex::iterator it) {
    out.emplace_back(it->first, it->second);
    return std::next(it);
  });
  return out;
}

std::vector<const std::string*> WatchTable::rootsServing(const std::string& path) const {
  // The roots at or above path: one lookup per component of path, whatever
  // the number of roots; in the order of roots_ like the paths they name.
  std::vector<const std::string*> out;
  const auto collect = [&](std::string_view prefix) {
    const auto range = byRealPath_.equal_range(std::string(prefix));
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  };
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    collect(std::string_view(path).substr(0, slash));
  }
  collect(path);
  std::sort(out.begin(), out.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  return out;
}

void WatchTable::warnLimit(const std::string& dir) {
  for (auto& entry : roots_) {
    if (entry.second.limitWarned || !underRoot(entry.second.real, dir)) continue;
    entry.second.limitWarned = true;
    spdlog::warn(
        "inotify watch limit fs.inotify.max_user_watches reached: {} is not watched (root {}); directories without a "
        "watch are walked for changes every {:g} s",
        dir, entry.first, unwatchedRescanSeconds_);
  }
}

}  // namespace watch
}  // namespace mf
