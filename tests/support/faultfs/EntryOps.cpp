// The operations on names in a directory: lookup and forget, the calls that
// make or remove an entry, rename and link.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/faultfs/PassthroughFs.h"

namespace faultfs {

namespace {

// Looks `name` up in `parent` and fills the kernel's entry: the node (one
// more lookup held) and attributes that time out at once. 0 or an errno.
int lookUp(Daemon& daemon, const Inode& parent, const char* name, const std::string& path, fuse_entry_param* entry) {
  mf::UniqueFd fd(::openat(parent.fd.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno;
  struct stat st {};
  if (::fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return errno;
  *entry = fuse_entry_param{};
  entry->ino = daemon.inodes.remember(std::move(fd), st, path);
  entry->attr = st;
  entry->attr_timeout = 0;
  entry->entry_timeout = 0;
  return 0;
}

// The parent's inode and the new name's path, or false after answering.
bool prepareName(fuse_req_t req, fuse_ino_t parent, const char* name, std::shared_ptr<const Inode>* inode,
                 std::string* path) {
  Daemon& daemon = daemonOf(req);
  *inode = daemon.inodes.get(parent);
  *path = daemon.inodes.childPath(parent, name);
  if (*inode == nullptr || path->empty()) {
    fuse_reply_err(req, ESTALE);
    return false;
  }
  return true;
}

void replyEntry(fuse_req_t req, const Inode& parent, const char* name, const std::string& path) {
  fuse_entry_param entry;
  const int error = lookUp(daemonOf(req), parent, name, path, &entry);
  if (error != 0) {
    fuse_reply_err(req, error);
  } else {
    fuse_reply_entry(req, &entry);
  }
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  std::shared_ptr<const Inode> inode;
  std::string path;
  if (!prepareName(req, parent, name, &inode, &path)) return;
  if (const int error = admitErrno(req, Call{Op::kLookup, path, {}})) {
    fuse_reply_err(req, error);
    return;
  }
  // A name that is not there answers ENOENT, which the kernel keeps no
  // negative entry for: the next lookup of the name comes here again.
  replyEntry(req, *inode, name, path);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t lookups) {
  daemonOf(req).inodes.forget(ino, lookups);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) daemonOf(req).inodes.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

// The calls that make an entry and answer with it.
template <typename Make>
void makeEntry(fuse_req_t req, Op op, fuse_ino_t parent, const char* name, Make make) {
  std::shared_ptr<const Inode> inode;
  std::string path;
  if (!prepareName(req, parent, name, &inode, &path)) return;
  if (const int error = admitErrno(req, Call{op, path, {}})) {
    fuse_reply_err(req, error);
    return;
  }
  if (make(inode->fd.get()) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  replyEntry(req, *inode, name, path);
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  makeEntry(req, Op::kMknod, parent, name, [&](int dirFd) { return ::mknodat(dirFd, name, mode, rdev); });
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  makeEntry(req, Op::kMkdir, parent, name, [&](int dirFd) { return ::mkdirat(dirFd, name, mode); });
}

void opSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  makeEntry(req, Op::kSymlink, parent, name, [&](int dirFd) { return ::symlinkat(target, dirFd, name); });
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
  Daemon& daemon = daemonOf(req);
  const std::shared_ptr<const Inode> existing = daemon.inodes.get(ino);
  std::shared_ptr<const Inode> parent;
  std::string path;
  if (existing == nullptr) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  if (!prepareName(req, newParent, newName, &parent, &path)) return;
  if (const int error = admitErrno(req, Call{Op::kLink, daemon.inodes.pathOf(ino), path})) {
    fuse_reply_err(req, error);
    return;
  }
  // AT_EMPTY_PATH links the entry the descriptor is of (a link too); it
  // needs CAP_DAC_READ_SEARCH, which the daemon has as root.
  if (::linkat(existing->fd.get(), "", parent->fd.get(), newName, AT_EMPTY_PATH) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  replyEntry(req, *parent, newName, path);
}

// unlink and rmdir.
void removeEntry(fuse_req_t req, Op op, fuse_ino_t parent, const char* name, int flags) {
  std::shared_ptr<const Inode> inode;
  std::string path;
  if (!prepareName(req, parent, name, &inode, &path)) return;
  int error = admitErrno(req, Call{op, path, {}});
  if (error == 0 && ::unlinkat(inode->fd.get(), name, flags) != 0) error = errno;
  fuse_reply_err(req, error);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, Op::kUnlink, parent, name, 0); }

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  removeEntry(req, Op::kRmdir, parent, name, AT_REMOVEDIR);
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
  Daemon& daemon = daemonOf(req);
  std::shared_ptr<const Inode> from;
  std::shared_ptr<const Inode> to;
  std::string fromPath;
  std::string toPath;
  if (!prepareName(req, parent, name, &from, &fromPath) || !prepareName(req, newParent, newName, &to, &toPath)) return;
  if (const int error = admitErrno(req, Call{Op::kRename, fromPath, toPath})) {
    fuse_reply_err(req, error);
    return;
  }
  if (::renameat2(from->fd.get(), name, to->fd.get(), newName, flags) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  if ((flags & RENAME_EXCHANGE) != 0) {
    // No path below the root is empty, so "" holds one side for a moment.
    daemon.inodes.renamed(fromPath, "");
    daemon.inodes.renamed(toPath, fromPath);
    daemon.inodes.renamed("", toPath);
  } else {
    daemon.inodes.renamed(fromPath, toPath);
  }
  fuse_reply_err(req, 0);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* info) {
  std::shared_ptr<const Inode> inode;
  std::string path;
  if (!prepareName(req, parent, name, &inode, &path)) return;
  if (const int error = admitErrno(req, Call{Op::kCreate, path, {}})) {
    fuse_reply_err(req, error);
    return;
  }
  const int file = ::openat(inode->fd.get(), name, (info->flags | O_CREAT | O_CLOEXEC) & ~O_NOFOLLOW, mode);
  if (file < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_entry_param entry;
  if (const int error = lookUp(daemonOf(req), *inode, name, path, &entry)) {
    ::close(file);
    fuse_reply_err(req, error);
    return;
  }
  info->fh = static_cast<uint64_t>(file);
  info->direct_io = 1;
  info->keep_cache = 0;
  // Once the kernel has it, release() closes it; a request the kernel gave
  // up on gets no release.
  if (fuse_reply_create(req, &entry, info) != 0) ::close(file);
}

}  // namespace

void addEntryOps(fuse_lowlevel_ops* ops) {
  ops->lookup = opLookup;
  ops->forget = opForget;
  ops->forget_multi = opForgetMulti;
  ops->mknod = opMknod;
  ops->mkdir = opMkdir;
  ops->symlink = opSymlink;
  ops->link = opLink;
  ops->unlink = opUnlink;
  ops->rmdir = opRmdir;
  ops->rename = opRename;
  ops->create = opCreate;
}

}  // namespace faultfs
