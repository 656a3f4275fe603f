/*
 * Maps numeric ids to backing inodes and to the path each was last known under. remember() adds
 * one lookup to a node and forget() takes lookups away; at zero the node goes. nodes_ is keyed by
 * id and byInode_ by device and inode number, and both change together under mutex_, apart from
 * the root, which is in nodes_ alone.
 */
#include "tests/support/faultfs/InodeTable.h"

namespace faultfs {

namespace {

std::string joinPath(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

}  // namespace

InodeTable::InodeTable(mf::UniqueFd root, const struct stat& rootStat) {
  Node node;
  node.inode =
      std::make_shared<const Inode>(std::move(root), rootStat.st_dev, rootStat.st_ino, rootStat.st_mode & S_IFMT);
  node.lookups = 1;
  node.path = "/";
  mf::MutexLock lock(mutex_);
  // The root stays out of byInode_: a lookup that meets the backing root
  // again (a bind mount inside) gets a node of its own, never the root's.
  nodes_.emplace(kRootId, std::move(node));
}

// The shared pointer keeps the Inode alive for its holder even when forget() drops the node
// meanwhile.
std::shared_ptr<const Inode> InodeTable::get(std::uint64_t id) const {
  mf::MutexLock lock(mutex_);
  const auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : found->second.inode;
}

std::string InodeTable::pathOf(std::uint64_t id) const {
  mf::MutexLock lock(mutex_);
  const auto found = nodes_.find(id);
  return found == nodes_.end() ? std::string() : found->second.path;
}

std::string InodeTable::childPath(std::uint64_t parent, const std::string& name) const {
  mf::MutexLock lock(mutex_);
  const auto found = nodes_.find(parent);
  return found == nodes_.end() ? std::string() : joinPath(found->second.path, name);
}

std::uint64_t InodeTable::remember(mf::UniqueFd fd, const struct stat& st, const std::string& path) {
  mf::MutexLock lock(mutex_);
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  const auto known = byInode_.find(key);
  if (known != byInode_.end()) {
    Node& node = nodes_[known->second];
    ++node.lookups;
    // Hard links to one file share a node, so its path is the name looked up last.
    node.path = path;
    return known->second;  // `fd` is one descriptor too many; it closes here
  }
  const std::uint64_t id = nextId_++;
  Node node;
  node.inode = std::make_shared<const Inode>(std::move(fd), st.st_dev, st.st_ino, st.st_mode & S_IFMT);
  node.lookups = 1;
  node.path = path;
  nodes_.emplace(id, std::move(node));
  byInode_.emplace(key, id);
  return id;
}

void InodeTable::forget(std::uint64_t id, std::uint64_t lookups) {
  if (id == kRootId) return;
  mf::MutexLock lock(mutex_);
  const auto found = nodes_.find(id);
  if (found == nodes_.end()) return;
  Node& node = found->second;
  // Held at zero: 2 lookups less 3 would wrap round in unsigned arithmetic.
  node.lookups = lookups >= node.lookups ? 0 : node.lookups - lookups;
  if (node.lookups > 0) return;
  // This erase goes first, while the node that holds the key still exists.
  byInode_.erase(std::make_pair(node.inode->dev, node.inode->ino));
  nodes_.erase(found);
}

// Moves the path and those below it by whole names: renaming /a to /x turns /a/b into /x/b and
// leaves /ab alone.
void InodeTable::renamed(const std::string& from, const std::string& to) {
  mf::MutexLock lock(mutex_);
  for (auto& [id, node] : nodes_) {
    if (node.path == from) {
      node.path = to;
    } else if (node.path.size() > from.size() && node.path.compare(0, from.size(), from) == 0 &&
               node.path[from.size()] == '/') {
      node.path = to + node.path.substr(from.size());
    }
  }
}

}  // namespace faultfs
