// The operations on open directories. A listing is read from the backing
// directory whole when the kernel asks from its start, and handed out from
// there by position, so a rule can let exactly N entries through before the
// listing fails, as a network share that breaks off part way does: the
// caller's getdents64 gives the first entries, the next one the error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/faultfs/PassthroughFs.h"

namespace faultfs {

namespace {

bool isDot(const std::string& name) { return name == "." || name == ".."; }

// Reads the whole backing directory, "." and ".." first. 0 or an errno.
int readListing(DirHandle& handle) REQUIRES(handle.mutex) {
  handle.entries.clear();
  handle.listed = false;
  if (::lseek(handle.fd.get(), 0, SEEK_SET) < 0) return errno;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::getdents64(handle.fd.get(), buffer.data(), buffer.size());
    if (got < 0) return errno;
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      dirent64 record;
      std::memcpy(&record, buffer.data() + at, offsetof(dirent64, d_name));
      ListedEntry entry;
      entry.name = buffer.data() + at + offsetof(dirent64, d_name);
      entry.ino = record.d_ino;
      entry.type = record.d_type;
      handle.entries.push_back(std::move(entry));
      at += record.d_reclen;
    }
  }
  std::stable_partition(handle.entries.begin(), handle.entries.end(),
                        [](const ListedEntry& entry) { return isDot(entry.name); });
  handle.listed = true;
  return 0;
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* info) {
  Daemon& daemon = daemonOf(req);
  const std::shared_ptr<const Inode> inode = daemon.inodes.get(ino);
  const std::string path = daemon.inodes.pathOf(ino);
  if (inode == nullptr || path.empty()) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  if (const int error = admitErrno(req, Call{Op::kOpendir, path, {}})) {
    fuse_reply_err(req, error);
    return;
  }
  mf::UniqueFd fd(::open(inode->procPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    fuse_reply_err(req, errno);
    return;
  }
  info->fh = daemon.dirs.add(std::make_shared<DirHandle>(std::move(fd)));
  info->cache_readdir = 0;
  info->keep_cache = 0;
  // A request the kernel gave up on gets no releasedir.
  if (fuse_reply_open(req, info) != 0) daemon.dirs.remove(info->fh);
}

// Fills `reply` with the entries from `offset` on; 0 or the errno to answer.
int fillListing(fuse_req_t req, DirHandle& handle, const Decision& decision, size_t size, off_t offset,
                std::vector<char>* reply) EXCLUDES(handle.mutex) {
  mf::MutexLock lock(handle.mutex);
  // Offsets are positions in the listing: the kernel asks from 0 when the
  // caller starts (or rewinds), and from the last entry it took after that.
  if (offset == 0 || !handle.listed) {
    if (const int error = readListing(handle)) return error;
  }
  const size_t position = static_cast<size_t>(std::max<off_t>(offset, 0));
  size_t end = handle.entries.size();
  if (decision.action == Action::kFailAfter) {
    const auto dots = static_cast<size_t>(std::count_if(handle.entries.begin(), handle.entries.end(),
                                                        [](const ListedEntry& e) { return isDot(e.name); }));
    // Past the allowed entries the listing fails, also where the directory
    // has no more: a listing under this rule never ends well.
    end = std::min<size_t>(end, dots + decision.entries);
    if (position >= end) return decision.error;
  }
  reply->resize(size);
  size_t used = 0;
  for (size_t at = position; at < end; ++at) {
    const ListedEntry& entry = handle.entries[at];
    struct stat st {};
    st.st_ino = entry.ino;
    st.st_mode = static_cast<mode_t>(entry.type) << 12;
    const size_t needed =
        fuse_add_direntry(req, reply->data() + used, size - used, entry.name.c_str(), &st, static_cast<off_t>(at + 1));
    if (needed > size - used) break;
    used += needed;
  }
  reply->resize(used);
  return 0;
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* info) {
  Daemon& daemon = daemonOf(req);
  const Decision decision = admit(req, Call{Op::kReaddir, daemon.inodes.pathOf(ino), {}});
  if (decision.action == Action::kFail) {
    fuse_reply_err(req, decision.error);
    return;
  }
  // Answered after the handle's lock is let go: once the kernel has the
  // answer, the caller may close the directory, and releasedir on another
  // worker drops the handle.
  const std::shared_ptr<DirHandle> handle = daemon.dirs.get(info->fh);
  if (handle == nullptr) {
    fuse_reply_err(req, EBADF);
    return;
  }
  std::vector<char> reply;
  if (const int error = fillListing(req, *handle, decision, size, offset, &reply)) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_reply_buf(req, reply.data(), reply.size());
}

void opReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* info) {
  Daemon& daemon = daemonOf(req);
  // The handle goes whatever the rule says: nothing releases it later.
  daemon.dirs.remove(info->fh);
  fuse_reply_err(req, admitErrno(req, Call{Op::kReleasedir, daemon.inodes.pathOf(ino), {}}));
}

void opFsyncdir(fuse_req_t req, fuse_ino_t ino, int dataOnly, fuse_file_info* info) {
  Daemon& daemon = daemonOf(req);
  int error = admitErrno(req, Call{Op::kFsyncdir, daemon.inodes.pathOf(ino), {}});
  const std::shared_ptr<DirHandle> handle = daemon.dirs.get(info->fh);
  if (error == 0 && handle == nullptr) error = EBADF;
  if (error == 0) {
    const int fd = handle->fd.get();
    if ((dataOnly != 0 ? ::fdatasync(fd) : ::fsync(fd)) != 0) error = errno;
  }
  fuse_reply_err(req, error);
}

}  // namespace

void addDirOps(fuse_lowlevel_ops* ops) {
  ops->opendir = opOpendir;
  ops->readdir = opReaddir;
  ops->releasedir = opReleasedir;
  ops->fsyncdir = opFsyncdir;
}

}  // namespace faultfs
