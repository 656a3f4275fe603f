// InodeTable: the inodes the kernel knows of kelvra_faultfs's mount, each a
// node id handed to the kernel, an O_PATH descriptor of the backing entry
// (every call works relative to it) and the path below the mount root the
// rules see it by.
//
// One node per backing inode (device and inode number), so hard links share
// one; it lives while the kernel holds lookups of it (forget() drops them)
// and its descriptor while a call still uses it. Its path is the one it was
// last looked up by, so a name renamed behind the mount's back is followed
// once the kernel looks the new name up (it does at every use: entries time
// out at once); renames through the mount move the paths below too.
//
// Threads: every FUSE worker. Lock: mutex_ guards the maps and the paths;
// an Inode itself never changes, so a worker uses it without the lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/Mutex.h"
#include "base/UniqueFd.h"

namespace faultfs {

struct Inode {
  Inode(mf::UniqueFd descriptor, dev_t device, ino_t number, mode_t fileType)
      : fd(std::move(descriptor)), dev(device), ino(number), type(fileType) {}

  bool isSymlink() const { return S_ISLNK(type); }
  bool isDirectory() const { return S_ISDIR(type); }
  // "/proc/self/fd/N": the entry itself, for the calls that take no
  // descriptor and would not follow an O_PATH one.
  std::string procPath() const { return "/proc/self/fd/" + std::to_string(fd.get()); }

  const mf::UniqueFd fd;  // O_PATH | O_NOFOLLOW
  const dev_t dev;
  const ino_t ino;
  const mode_t type;  // S_IFMT bits
};

class InodeTable {
 public:
  static constexpr std::uint64_t kRootId = 1;  // FUSE_ROOT_ID

  explicit InodeTable(mf::UniqueFd root, const struct stat& rootStat);
  InodeTable(const InodeTable&) = delete;
  InodeTable& operator=(const InodeTable&) = delete;

  // Null for a node id the kernel no longer holds.
  std::shared_ptr<const Inode> get(std::uint64_t id) const EXCLUDES(mutex_);
  // The node's path below the mount root ("/" for the root); empty when gone.
  std::string pathOf(std::uint64_t id) const EXCLUDES(mutex_);
  // The path of `name` in the directory `parent`.
  std::string childPath(std::uint64_t parent, const std::string& name) const EXCLUDES(mutex_);
  // After a lookup (or a create) found `fd` at `path`: the node of that
  // backing inode, one more lookup held, known by `path` from now on.
  std::uint64_t remember(mf::UniqueFd fd, const struct stat& st, const std::string& path) EXCLUDES(mutex_);
  void forget(std::uint64_t id, std::uint64_t lookups) EXCLUDES(mutex_);
  // A rename through the mount: `from` and everything below it is at `to`.
  void renamed(const std::string& from, const std::string& to) EXCLUDES(mutex_);

 private:
  struct Node {
    std::shared_ptr<const Inode> inode;
    std::uint64_t lookups = 0;
    std::string path;
  };

  mutable mf::Mutex mutex_;
  std::unordered_map<std::uint64_t, Node> nodes_ GUARDED_BY(mutex_);
  std::map<std::pair<dev_t, ino_t>, std::uint64_t> byInode_ GUARDED_BY(mutex_);
  std::uint64_t nextId_ GUARDED_BY(mutex_) = kRootId + 1;
};

}  // namespace faultfs
