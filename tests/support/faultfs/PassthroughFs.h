// PassthroughFs: kelvra_faultfs's FUSE low-level operations. Each call asks
// the gate first (pass, fail, hang, or for readdir list some entries and
// then fail), then passes through to the backing directory: every entry is
// reached relative to an O_PATH descriptor of it (InodeTable), never by a
// path from the root, so a backing tree renamed underneath keeps working.
//
// The daemon answers as root with the kernel's permission checks off
// (allow_other, no default_permissions): any caller may do anything through
// the mount, as root could in the backing directory. Nothing is cached by
// the kernel: entries and attributes time out at once (every lstat and every
// open of a path reaches the daemon), failed lookups are not kept, listings
// are not cached, and files are opened for direct I/O (every read and write
// reaches the daemon, which also means they cannot be mapped into memory).
//
// Threads: the FUSE worker threads of RequestLoop call every operation, many
// at once; what they share is the inode table and the gate, each with its
// own lock, and a directory handle's listing, under the handle's lock.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "tests/support/faultfs/FaultGate.h"
#include "tests/support/faultfs/InodeTable.h"
#include "tests/support/faultfs/OpenDirs.h"

namespace faultfs {

struct Daemon {
  Daemon(InodeTable& inodeTable, Gate& callGate, bool logCalls)
      : inodes(inodeTable), gate(callGate), verbose(logCalls) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  InodeTable& inodes;
  Gate& gate;
  OpenDirs dirs;
  const bool verbose;  // one line on standard error per call that does not simply pass
  // For DeviceIo: the kernel's INIT request while it is being answered, and
  // whether the kernel offered parallel directory operations.
  std::atomic<std::uint64_t> initRequest{0};
  std::atomic<bool> parallelDirops{false};
};

// The table handed to fuse_session_new, with a Daemon as its user data.
const fuse_lowlevel_ops& passthroughOps();

// What the operations share (PassthroughFs.cpp).
Daemon& daemonOf(fuse_req_t req);
// Asks the gate about the call, waiting as long as it hangs.
Decision admit(fuse_req_t req, const Call& call);
// admit() as an errno: 0 to go on, else the error to answer.
int admitErrno(fuse_req_t req, const Call& call);
// The operations of one kind each (EntryOps.cpp, NodeOps.cpp, DirOps.cpp).
void addEntryOps(fuse_lowlevel_ops* ops);
void addNodeOps(fuse_lowlevel_ops* ops);
void addDirOps(fuse_lowlevel_ops* ops);

}  // namespace faultfs
