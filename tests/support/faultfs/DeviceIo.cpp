/*
 * Passes FUSE traffic through unchanged except for one reply. readDevice notes the id of the INIT
 * request in the Daemon, and writeDevice adds a flag to the successful reply with that id, then
 * sets the id back to 0, which means none is awaited.
 */
#include "tests/support/faultfs/DeviceIo.h"

#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "tests/support/faultfs/PassthroughFs.h"

namespace faultfs {

namespace {

ssize_t readDevice(int fd, void* buffer, size_t length, void* userdata) {
  const ssize_t got = ::read(fd, buffer, length);
  // The signed cast keeps a failed read's -1 below the header size.
  if (got >= static_cast<ssize_t>(sizeof(fuse_in_header))) {
    fuse_in_header header;
    std::memcpy(&header, buffer, sizeof header);
    if (header.opcode == FUSE_INIT) static_cast<Daemon*>(userdata)->initRequest.store(header.unique);
  }
  return got;  // errno as read left it: libfuse looks at it
}

ssize_t writeDevice(int fd, struct iovec* iov, int count, void* userdata) {
  auto* daemon = static_cast<Daemon*>(userdata);
  const std::uint64_t init = daemon->initRequest.load();
  fuse_init_out answer;
  // The body must reach past flags and fit in answer; its length may vary between those bounds and
  // is sent on unchanged.
  if (init != 0 && count >= 2 && iov[0].iov_len >= sizeof(fuse_out_header) &&
      iov[1].iov_len >= offsetof(fuse_init_out, flags) + sizeof answer.flags && iov[1].iov_len <= sizeof answer) {
    fuse_out_header header;
    std::memcpy(&header, iov[0].iov_base, sizeof header);
    if (header.unique == init && header.error == 0) {
      std::memcpy(&answer, iov[1].iov_base, iov[1].iov_len);
      if (daemon->parallelDirops.load()) answer.flags |= FUSE_PARALLEL_DIROPS;
      // The local copy is enough, as writev is done with it before this function returns.
      iov[1].iov_base = &answer;
      daemon->initRequest.store(0);
    }
  }
  return ::writev(fd, iov, count);
}

}  // namespace

const fuse_custom_io& deviceIo() {
  static const fuse_custom_io io = [] {
    fuse_custom_io made{};
    made.read = readDevice;
    made.writev = writeDevice;
    return made;
  }();
  return io;
}

}  // namespace faultfs
