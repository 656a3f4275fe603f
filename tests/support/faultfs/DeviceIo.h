// DeviceIo: how kelvra_faultfs reads and writes the FUSE device (handed to
// fuse_session_custom_io): as libfuse would by itself, except that the
// answer to the kernel's INIT also asks for parallel directory operations
// when the kernel offers them. libfuse 3.14 takes FUSE_CAP_PARALLEL_DIROPS
// into conn->want but never sends it, and without it the kernel serialises
// every lookup and listing in one directory: a hung lstat of one entry would
// hold the lstats of all its siblings.
//
// Threads: every FUSE worker, with the Daemon as user data; the INIT
// request's id is the only state, an atomic in the Daemon.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

namespace faultfs {

const fuse_custom_io& deviceIo();

}  // namespace faultfs
