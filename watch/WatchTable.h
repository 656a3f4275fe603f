// WatchTable: the inotify watches of the watched roots, one per directory
// below each root, and the roots each watch serves.
//
// inotify watches one directory at a time and hands out one watch descriptor
// per inode on one inotify descriptor. So roots that nest share the watches
// of the inner root, and a directory reached by several paths (a bind mount
// of a folder inside itself, or two folders one of which is a bind mount of
// the other) has one watch with several paths. The table keeps every path
// of each descriptor, each with the roots that contain it, and follows
// directories as they are moved and deleted, path by path. A path that no
// root serves goes at once; the kernel watch goes with its last path.
// Directories are watched with IN_DONT_FOLLOW, so symbolic links are never
// followed.
//
// Two namespaces: a root is registered under its folder's path, which may
// pass through symbolic links (a folder that is a link to a directory on
// another disk), and it really is the directory that path resolves to. The
// table keeps every watch, and decides which roots contain what, by the
// resolved paths; paths cross to and from a root's registered form at the
// edges (realPathOf, registeredPathOf). For a root without links both are
// the same text.
//
// Whole trees are watched by their owner's walks, one directory at a time
// (watchOne); nothing here goes through a tree. A walk that
// reaches every directory of a root confirms each path it watches; one that
// started with beginTreeWalk removes, at its end (sweep), the paths below the
// root it did not confirm: directories deleted or moved out while events
// were lost. Directories refused for the watch limit are kept as the tops of
// their unwatched subtrees, so they can be walked again now and then.
//
// Not thread-safe: the watcher's parts call every member under the state
// lock (WatcherState::mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "watch/CountedPaths.h"

#include "base/BackupDirInfo.h"

namespace mf {
namespace watch {

class WatchTable {
 public:
  // inotify_add_watch's contract: a descriptor, or -1 with errno set.
  using AddWatchFn = std::function<int(int inotifyFd, const char* path, std::uint32_t mask)>;

  struct Root {
    backupDirInfo_t info;
    std::string real;          // the directory info.backupDir resolved to when it was last watched
    bool limitWarned = false;  // the watch-limit warning was logged for this root
    bool gone = false;         // the directory went away; its path is looked at until one is there again
    // The directory's device and inode, taken when its own watch was placed:
    // a path that leads to another directory later (a parent renamed and the
    // folder made again) makes the root one that went away and came back.
    bool identified = false;
    dev_t device = 0;
    ino_t inode = 0;
    // info.backupDir passes through a symbolic link (its resolved path
    // differs): where the link points is looked at now and then.
    bool linked() const;
  };
  // One path by which a watched directory is reached.
  struct WatchPath {
    std::string path;                       // the directory's current (resolved) path
    std::vector<const std::string*> roots;  // keys of roots_ that contain path, never empty
    std::uint64_t confirmed = 0;            // the walk mark current when it was last placed or moved
  };
  // One kernel watch: one directory, reached by one path or, through bind
  // mounts, by several.
  struct Watch {
    std::vector<WatchPath> paths;  // never empty; in the order they were recorded
  };

  // inotifyFd stays owned by the caller and must outlive the table; -1 while
  // there is none (inotify could not start): then nothing is watched. An
  // empty addWatch means inotify_add_watch.
  WatchTable(int inotifyFd, AddWatchFn addWatch);
  // The inotify descriptor that could not be made before is there now.
  // REQUIRES: no watch is held.
  void attach(int inotifyFd) { inotifyFd_ = inotifyFd; }
  bool attached() const { return inotifyFd_ >= 0; }
  // Records the identity of the roots whose directory is `real`, unless
  // known already.
  void identify(const std::string& real, dev_t device, ino_t inode);
  // Roots whose directory is real and whose identity is not known yet.
  bool wantsIdentity(const std::string& real) const;
  // Some root has its identity known (the checker compares it); a root that
  // goes loses it.
  bool anyIdentified() const { return identifiedCount_ > 0; }
  WatchTable(const WatchTable&) = delete;
  WatchTable& operator=(const WatchTable&) = delete;

  // Watched roots by path, in byte order.
  const std::map<std::string, Root>& roots() const { return roots_; }
  // Registers info.backupDir as a root that really is the directory `real`
  // (its resolved path); its owner's walks watch its directories.
  // REQUIRES: it is not registered yet.
  void addRoot(const backupDirInfo_t& info, const std::string& real);
  // Watches the one directory at resolved path dir, which must lie below a
  // root. False when it holds no watch afterwards.
  bool watchOne(const std::string& dir);
  // watchOne in two steps, so the caller can leave its lock while the
  // system looks the path up (a file system that does not answer holds the
  // call): the system call alone (errno set on failure; touches nothing of
  // the table, so it needs no lock), then its outcome recorded.
  int callAddWatch(const std::string& dir) const;
  bool placed(const std::string& dir, int wd, int error);
  // The resolved path of `path`, a path at or below a root's registered
  // path, through the deepest such root; none when no root contains it.
  std::optional<std::string> realPathOf(const std::string& path) const;
  // The path under root's registered path of `real`, a resolved path at or
  // below the root's resolved path.
  std::string registeredPathOf(const std::string& root, const std::string& real) const;
  // The roots whose resolved path is real or lies below it (a file system
  // mounted at real covers them).
  std::vector<std::string> rootsAtOrBelow(const std::string& real) const;
  // The roots whose resolved path lies above real, which is below them.
  std::vector<std::string> rootsContaining(const std::string& real) const;
  // The roots reached through a symbolic link, not gone.
  std::vector<std::string> linkedRoots() const;
  bool anyLinked() const { return linkedCount_ > 0; }
  // A walk that will watch every directory of a root begins: its mark.
  std::uint64_t beginTreeWalk() { return ++mark_; }
  // That walk reached every directory below the root registered as root:
  // paths there that were neither placed nor moved since its mark go (a
  // watch goes with its last path). The number of paths removed.
  std::size_t sweep(const std::string& root, std::uint64_t mark);
  // The topmost directories below root refused for the watch limit that are
  // still directories (resolved paths); those that are not any more are
  // forgotten.
  std::vector<std::string> unwatchedTops(const std::string& root);
  bool anyUnwatched() const { return !unwatched_.empty(); }
  // Said in the watch-limit warning: how often unwatched directories are
  // walked again.
  void setUnwatchedRescanSeconds(double seconds) { unwatchedRescanSeconds_ = seconds; }
  // Unregisters root; paths that no other root serves are removed, and
  // watches left without a path.
  void removeRoot(const std::string& root);

  // The watch with descriptor wd, or null for an unknown (removed) one. The
  // pointer is valid until the next change to the table.
  const Watch* find(int wd) const;

  // The path dir and the paths below it lead nowhere, or elsewhere, now (the
  // directory was deleted or moved away, or a file system mounted or
  // unmounted there): they go, and every watch left without a path.
  void removeTree(const std::string& dir);
  // The directory at from was renamed to to inside the watched trees: the
  // paths at and below from become the same paths below to, and keep their
  // watches.
  void moveTree(const std::string& from, const std::string& to);
  // The kernel removed watch wd (IN_IGNORED): every path of it goes.
  void forget(int wd);
  // True when the directory at path holds a watch.
  bool isWatched(const std::string& path) const { return byPath_.count(path) != 0; }

  // The roots whose resolved path is path.
  std::vector<std::string> rootsAt(const std::string& path) const;
  // Marks a root gone; false when it was already.
  bool markGone(const std::string& root);
  // The root no longer is the directory it was (its link points elsewhere
  // now): it is marked gone and leaves every path; the paths that served it
  // alone are removed (and watches left without a path), those that serve
  // other roots stay. False when it was gone already.
  bool detachRoot(const std::string& root);
  // A gone root is the directory `real` again; the caller watches `real`
  // (its owner's walk watches the rest).
  void markBack(const std::string& root, const std::string& real);
  bool anyGone() const { return goneCount_ > 0; }
  std::vector<std::string> goneRoots() const;
  // Kernel watches held.
  std::size_t size() const { return byWd_.size(); }
  // Paths at or below the resolved path dir holding a watch (a directory
  // reached twice counts twice), and the tops of unwatched subtrees there
  // (not looked at again). Counted once per directory asked about and kept
  // from then on; no walk.
  std::size_t watchedUnder(const std::string& dir) const;
  std::size_t unwatchedUnder(const std::string& dir) const;
  // All paths holding a watch, sorted.
  std::vector<std::string> paths() const;

 private:
  using PathIndex = CountedPaths<std::map<std::string, int>>;

  // inotify_add_watch for one directory: the descriptor, or -1 (the limit
  // warned once per root, other failures logged). *limit tells the limit
  // apart.
  int addWatch(const std::string& dir, bool* limit);
  void noteAddWatchError(const std::string& dir, int error);
  // Records path as a path of wd; a watch that path led to before loses it.
  // False when no root contains path (a watch the table did not know is
  // removed then).
  bool record(int wd, const std::string& path);
  // path leaves its watch; the kernel watch is removed with its last path.
  // The entry after path's in byPath_.
  PathIndex::iterator dropPath(PathIndex::iterator at);
  // Forgets watch wd and every path of it; the kernel watch is left alone.
  void dropWatch(int wd);
  // path's entry in its watch (which path's byPath_ entry names).
  WatchPath* entryOf(int wd, const std::string& path);
  // The paths at or below dir, with their watches.
  std::vector<std::pair<std::string, int>> subtree(const std::string& dir);
  // Calls fn(it) for each byPath_ entry at or below dir; fn returns the
  // entry after it (it may erase it).
  template <typename Fn>
  void forEachInSubtree(const std::string& dir, Fn&& fn);
  std::vector<const std::string*> rootsServing(const std::string& path) const;
  void warnLimit(const std::string& dir);
  // The root `key` leaves the paths of its tree at real; those that serve
  // no other root are removed.
  void leaveWatches(const std::string* key, const std::string& real);
  void indexReal(const std::string* key, const std::string& real);
  void unindexReal(const std::string* key, const std::string& real);
  // Root key's share of linkedCount_ before and after a change to it.
  void countLinked(const Root& root, int sign);
  // dir got no watch for the limit: it becomes the top of an unwatched
  // subtree unless one above it is.
  void noteUnwatched(const std::string& dir);
  // Forgets the unwatched directories at or below dir.
  void forgetUnwatched(const std::string& dir);

  int inotifyFd_;
  const AddWatchFn addWatch_;
  std::map<std::string, Root> roots_;
  // The keys of roots_ by their resolved path without trailing "/" (the
  // paths the watches below them start with), for the lookups by component.
  std::unordered_multimap<std::string, const std::string*> byRealPath_;
  // The same keys by their registered path without trailing "/".
  std::unordered_multimap<std::string, const std::string*> byRegisteredPath_;
  std::size_t goneCount_ = 0;
  std::size_t linkedCount_ = 0;      // roots with linked() and not gone
  std::size_t identifiedCount_ = 0;  // roots with identified (never gone)
  std::unordered_map<int, Watch> byWd_;
  PathIndex byPath_;                               // every path of every watch, to its watch
  std::uint64_t mark_ = 0;                         // grows with every beginTreeWalk
  CountedPaths<std::set<std::string>> unwatched_;  // tops of the subtrees refused for the limit
  double unwatchedRescanSeconds_ = 600;
};

// root without its trailing "/": the part every path below it starts with.
std::string_view trimmedRoot(std::string_view root);

// dir + "/" + name, without doubling a trailing "/" of dir.
void joinPath(std::string& out, const std::string& dir, const char* name, std::size_t nameLength);

}  // namespace watch
}  // namespace mf
