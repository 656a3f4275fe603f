// The operations on one inode: attributes, links' targets, open files and
// their data, the file system's figures, access checks, extended attributes.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/faultfs/PassthroughFs.h"

namespace faultfs {

namespace {

// The inode and its path, or false after answering.
bool prepareNode(fuse_req_t req, fuse_ino_t ino, std::shared_ptr<const Inode>* inode, std::string* path) {
  // The table is asked twice, each time under its own lock, so a forget() may fall in between; the
  // check below therefore covers both results. The shared pointer then keeps the descriptor open
  // for the rest of the call, even if the node goes.
  Daemon& daemon = daemonOf(req);
  *inode = daemon.inodes.get(ino);
  *path = daemon.inodes.pathOf(ino);
  if (*inode == nullptr || path->empty()) {
    fuse_reply_err(req, ESTALE);
    return false;
  }
  return true;
}

// prepareNode() and the gate: false after answering.
bool admitted(fuse_req_t req, Op op, fuse_ino_t ino, std::shared_ptr<const Inode>* inode) {
  std::string path;
  if (!prepareNode(req, ino, inode, &path)) return false;
  // This may block for as long as the gate hangs the call. On false the request has had its one
  // answer, so a caller must return without replying again.
  if (const int error = admitErrno(req, Call{op, path, {}})) {
    fuse_reply_err(req, error);
    return false;
  }
  return true;
}

// Reads the attributes afresh from the backing entry; the empty path with AT_EMPTY_PATH means the
// descriptor itself, so a link is described and not its target. The timeout of 0 makes the kernel
// ask again next time.
void replyAttributes(fuse_req_t req, const Inode& inode) {
  struct stat st {};
  if (::fstatat(inode.fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_attr(req, &st, 0);
}

// The descriptor that opOpen() stored in fh, opened for real I/O, unlike the inode's O_PATH one.
int fileOf(const fuse_file_info* info) { return static_cast<int>(info->fh); }

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*info*/) {
  std::shared_ptr<const Inode> inode;
  if (admitted(req, Op::kGetattr, ino, &inode)) replyAttributes(req, *inode);
}

// A setattr is named by what it changes, the size first: `truncate` and
// `chmod` rules then match what a test means.
Op setattrOp(int toSet) {
  // One setattr asks the gate once, under one name, even when it changes several things: size and
  // mtime together count as a truncate only.
  if ((toSet & FUSE_SET_ATTR_SIZE) != 0) return Op::kTruncate;
  if ((toSet & FUSE_SET_ATTR_MODE) != 0) return Op::kChmod;
  if ((toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) return Op::kChown;
  if ((toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) return Op::kUtimens;
  return Op::kSetattr;
}

// Returns 0 or the errno of the first step that fails; the steps before it stay applied. With an
// open file its descriptor is used. Without one the /proc path is, because fchmod, ftruncate and
// futimens refuse an O_PATH descriptor.
int applyAttributes(const Inode& inode, const struct stat& attr, int toSet, const fuse_file_info* info) {
  const std::string proc = inode.procPath();
  if ((toSet & FUSE_SET_ATTR_MODE) != 0) {
    const int done = info != nullptr ? ::fchmod(fileOf(info), attr.st_mode) : ::chmod(proc.c_str(), attr.st_mode);
    if (done != 0) return errno;
  }
  if ((toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
    // An id of -1 tells the kernel to leave that one alone, so a change of owner only keeps the
    // group.
    const uid_t uid = (toSet & FUSE_SET_ATTR_UID) != 0 ? attr.st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (toSet & FUSE_SET_ATTR_GID) != 0 ? attr.st_gid : static_cast<gid_t>(-1);
    if (::fchownat(inode.fd.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return errno;
  }
  if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
    const int done = info != nullptr ? ::ftruncate(fileOf(info), attr.st_size) : ::truncate(proc.c_str(), attr.st_size);
    if (done != 0) return errno;
  }
  // The times come last because changing the size updates the modification time itself, which
  // would overwrite a time the caller asked for.
  if ((toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
    struct timespec times[2];
    // Both times start as "leave alone". If only the modification time is to be set, times[0]
    // stays UTIME_OMIT and the access time is kept.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = times[0];
    // The "now" flag is tested first, so it wins over an explicit time when both bits are set.
    if ((toSet & FUSE_SET_ATTR_ATIME_NOW) != 0) {
      times[0].tv_nsec = UTIME_NOW;
    } else if ((toSet & FUSE_SET_ATTR_ATIME) != 0) {
      times[0] = attr.st_atim;
    }
    if ((toSet & FUSE_SET_ATTR_MTIME_NOW) != 0) {
      times[1].tv_nsec = UTIME_NOW;
    } else if ((toSet & FUSE_SET_ATTR_MTIME) != 0) {
      times[1] = attr.st_mtim;
    }
    int done;
    if (info != nullptr) {
      done = ::futimens(fileOf(info), times);
    } else if (inode.isSymlink()) {
      // The /proc path would set the times of what the link points to.
      done = ::utimensat(inode.fd.get(), "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    } else {
      done = ::utimensat(AT_FDCWD, proc.c_str(), times, 0);
    }
    if (done != 0) return errno;
  }
  return 0;
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* info) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, setattrOp(toSet), ino, &inode)) return;
  // The gate has already agreed, so a rule that fails the call leaves the entry untouched.
  if (const int error = applyAttributes(*inode, *attr, toSet, info)) {
    fuse_reply_err(req, error);
    return;
  }
  replyAttributes(req, *inode);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, Op::kReadlink, ino, &inode)) return;
  // readlinkat cuts a long target silently and adds no terminator. The extra byte serves both:
  // with a PATH_MAX of 4096, a length of 4096 still leaves room for the terminator, while 4097
  // fills the buffer and is answered as too long.
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t length = ::readlinkat(inode->fd.get(), "", target.data(), target.size());
  if (length < 0 || static_cast<size_t>(length) >= target.size()) {
    fuse_reply_err(req, length < 0 ? errno : ENAMETOOLONG);
    return;
  }
  target[static_cast<size_t>(length)] = '\0';
  fuse_reply_readlink(req, target.data());
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* info) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, Op::kOpen, ino, &inode)) return;
  // Opening the /proc path turns the O_PATH descriptor into one that can read and write. That path
  // is itself a link, so O_NOFOLLOW would make the open fail, and O_CREAT has no purpose for an
  // entry that exists.
  const int file = ::open(inode->procPath().c_str(), (info->flags & ~(O_NOFOLLOW | O_CREAT)) | O_CLOEXEC);
  if (file < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  info->fh = static_cast<uint64_t>(file);
  info->direct_io = 1;
  info->keep_cache = 0;
  // If the reply does not reach the kernel, it knows of no open file and sends no release, so the
  // descriptor must be closed here.
  if (fuse_reply_open(req, info) != 0) ::close(file);
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* info) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, Op::kRead, ino, &inode)) return;
  std::vector<char> data(size);
  // The offset is passed with each call, so workers sharing the descriptor do not disturb each
  // other through a file position. Fewer bytes than asked, or 0 at the end of the file, are passed
  // on as they are.
  const ssize_t got = ::pread(fileOf(info), data.data(), size, offset);
  if (got < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_buf(req, data.data(), static_cast<size_t>(got));
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset, fuse_file_info* info) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, Op::kWrite, ino, &inode)) return;
  // A short write is no error: the count goes back and the caller sees how much was taken.
  const ssize_t written = ::pwrite(fileOf(info), data, size, offset);
  if (written < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_write(req, static_cast<size_t>(written));
}

void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* info) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, Op::kFlush, ino, &inode)) return;
  // What close(2) of the caller's descriptor would report, without closing
  // the daemon's (other descriptors may share it).
  const int copy = ::dup(fileOf(info));
  fuse_reply_err(req, copy < 0 || ::close(copy) != 0 ? errno : 0);
}

void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* info) {
  // admitted() is not used here: it returns early for a failing rule or a node that is gone, and
  // the descriptor would then stay open.
  Daemon& daemon = daemonOf(req);
  // The descriptor goes whatever the rule says: nothing releases it later.
  const int error = admitErrno(req, Call{Op::kRelease, daemon.inodes.pathOf(ino), {}});
  ::close(fileOf(info));
  fuse_reply_err(req, error);
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int dataOnly, fuse_file_info* info) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, Op::kFsync, ino, &inode)) return;
  const int done = dataOnly != 0 ? ::fdatasync(fileOf(info)) : ::fsync(fileOf(info));
  fuse_reply_err(req, done != 0 ? errno : 0);
}

void opStatfs(fuse_req_t req, fuse_ino_t ino) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, Op::kStatfs, ino, &inode)) return;
  struct statvfs figures {};
  // The figures are those of the file system that holds the backing entry.
  if (::fstatvfs(inode->fd.get(), &figures) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_statfs(req, &figures);
}

void opAccess(fuse_req_t req, fuse_ino_t ino, int mask) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, Op::kAccess, ino, &inode)) return;
  // A link itself has every right; access(2) asks about its target anyway.
  const int done = inode->isSymlink() ? 0 : ::faccessat(AT_FDCWD, inode->procPath().c_str(), mask, 0);
  fuse_reply_err(req, done != 0 ? errno : 0);
}

// Extended attributes of links would need the link's own path: not offered.
void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, Op::kSetxattr, ino, &inode)) return;
  if (inode->isSymlink()) {
    fuse_reply_err(req, ENOTSUP);
    return;
  }
  // The call that follows links is needed to get from the /proc path to the entry; fsetxattr would
  // refuse the O_PATH descriptor. The flags pass through, so "create only" and "replace only" keep
  // their meaning.
  const int done = ::setxattr(inode->procPath().c_str(), name, value, size, flags);
  fuse_reply_err(req, done != 0 ? errno : 0);
}

// getxattr and listxattr: a size of 0 asks how much room the answer needs.
template <typename Read>
void replyAttributeData(fuse_req_t req, size_t size, Read read) {
  // `read` must behave like the system call, returning -1 with errno set on failure. For a value
  // of 12 bytes, size 0 answers the number 12, size 12 answers the bytes, and size 5 fails with
  // ERANGE from the call itself.
  if (size == 0) {
    const ssize_t needed = read(nullptr, 0);
    if (needed < 0) {
      fuse_reply_err(req, errno);
    } else {
      fuse_reply_xattr(req, static_cast<size_t>(needed));
    }
    return;
  }
  std::vector<char> data(size);
  const ssize_t got = read(data.data(), size);
  if (got < 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_buf(req, data.data(), static_cast<size_t>(got));
  }
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, Op::kGetxattr, ino, &inode)) return;
  if (inode->isSymlink()) {
    fuse_reply_err(req, ENOTSUP);
    return;
  }
  const std::string proc = inode->procPath();
  // The lambda holds references to locals, which is enough because replyAttributeData() runs it
  // before returning and does not keep it.
  replyAttributeData(req, size, [&](char* data, size_t room) { return ::getxattr(proc.c_str(), name, data, room); });
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, Op::kListxattr, ino, &inode)) return;
  if (inode->isSymlink()) {
    fuse_reply_err(req, ENOTSUP);
    return;
  }
  const std::string proc = inode->procPath();
  replyAttributeData(req, size, [&](char* data, size_t room) { return ::listxattr(proc.c_str(), data, room); });
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  std::shared_ptr<const Inode> inode;
  if (!admitted(req, Op::kRemovexattr, ino, &inode)) return;
  if (inode->isSymlink()) {
    fuse_reply_err(req, ENOTSUP);
    return;
  }
  const int done = ::removexattr(inode->procPath().c_str(), name);
  fuse_reply_err(req, done != 0 ? errno : 0);
}

}  // namespace

// Sets only the entries handled here and leaves the rest of the table alone, so it can be combined
// with the other add functions in whichever order.
void addNodeOps(fuse_lowlevel_ops* ops) {
  ops->getattr = opGetattr;
  ops->setattr = opSetattr;
  ops->readlink = opReadlink;
  ops->open = opOpen;
  ops->read = opRead;
  ops->write = opWrite;
  ops->flush = opFlush;
  ops->release = opRelease;
  ops->fsync = opFsync;
  ops->statfs = opStatfs;
  ops->access = opAccess;
  ops->setxattr = opSetxattr;
  ops->getxattr = opGetxattr;
  ops->listxattr = opListxattr;
  ops->removexattr = opRemovexattr;
}

}  // namespace faultfs
