// FolderWatches: what a folder's walks do to the file watches of its tree,
// the folder's one way to the file watcher. The manager gives each folder
// one over its watcher (and closes it before the watcher goes); a folder
// that is not a watched root has none, and tests hand in their own.
// Called from the folder's walking threads; implementations are
// thread-safe.
#pragma once

#include <cstdint>
#include <string>

class FolderWatches {
 public:
  virtual ~FolderWatches() = default;
  // Watches one directory; a walk calls it right before it lists the
  // directory, so an entry made meanwhile is either listed or reported.
  virtual void watchDirectory(const std::string& dir) = 0;
  // A walk that will watch every directory of the folder begins: the mark
  // to hand to treeWalkDone.
  virtual std::uint64_t treeWalkBegins() = 0;
  // That walk reached every directory of root: watches below it that it did
  // not place belong to directories gone unseen, and go.
  virtual void treeWalkDone(const std::string& root, std::uint64_t mark) = 0;
};
