#include "tests/support/faultfs/PassthroughFs.h"

#include <cstdio>
#include <string>

namespace faultfs {

namespace {

struct InterruptTarget {
  Gate* gate;
  std::uint64_t hungId;
};

// Runs on the worker that took the kernel's interrupt, under the request's
// lock in libfuse.
void onInterrupt(fuse_req_t /*req*/, void* data) {
  const auto* target = static_cast<const InterruptTarget*>(data);
  target->gate->callerSignalled(target->hungId);
}

std::string describe(const Decision& decision) {
  switch (decision.action) {
    case Action::kPass:
      return "pass";
    case Action::kFail:
      return "fail " + errnoName(decision.error);
    case Action::kHang:
      return "hang";
    case Action::kFailAfter:
      return "fail " + errnoName(decision.error) + " after " + std::to_string(decision.entries) + " entries";
  }
  return "?";
}

// One line per call that does not simply pass, with --verbose.
void logCall(const Call& call, const std::string& what) {
  std::fprintf(stderr, "kelvra_faultfs: %s %s%s%s: %s\n", opName(call.op), encodePath(call.path).c_str(),
               call.otherPath.empty() ? "" : " -> ", encodePath(call.otherPath).c_str(), what.c_str());
}

void initConnection(void* userdata, fuse_conn_info* conn) {
  // A hung lookup in a directory must not hold the other lookups there
  // (DeviceIo makes sure the kernel hears of it).
  if ((conn->capable & FUSE_CAP_PARALLEL_DIROPS) != 0) {
    conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    static_cast<Daemon*>(userdata)->parallelDirops.store(true);
  }
  // Nothing may answer in the daemon's place: no readdirplus (it would hand
  // out entries without lookups), no write-back cache, no cached links, and
  // no splicing (the workers read requests into memory).
  conn->want &=
      ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_CACHE_SYMLINKS |
        FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_EXPORT_SUPPORT);
}

fuse_lowlevel_ops makeOps() {
  fuse_lowlevel_ops ops{};
  ops.init = initConnection;
  addEntryOps(&ops);
  addNodeOps(&ops);
  addDirOps(&ops);
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& passthroughOps() {
  static const fuse_lowlevel_ops ops = makeOps();
  return ops;
}

Daemon& daemonOf(fuse_req_t req) { return *static_cast<Daemon*>(fuse_req_userdata(req)); }

Decision admit(fuse_req_t req, const Call& call) {
  Daemon& daemon = daemonOf(req);
  const Gate::Entry entry = daemon.gate.enter(call, fuse_req_ctx(req)->pid);
  if (entry.hungId == 0) {
    if (daemon.verbose && entry.decision.action != Action::kPass) logCall(call, describe(entry.decision));
    return entry.decision;
  }
  if (daemon.verbose) logCall(call, "hang");
  // The target lives until the callback is taken back below: libfuse calls
  // it under the request's lock, which taking it back waits for.
  InterruptTarget target{&daemon.gate, entry.hungId};
  fuse_req_interrupt_func(req, onInterrupt, &target);
  const Decision decision = daemon.gate.await(entry.hungId);
  fuse_req_interrupt_func(req, nullptr, nullptr);
  if (daemon.verbose) logCall(call, "hang over, then " + describe(decision));
  return decision;
}

int admitErrno(fuse_req_t req, const Call& call) {
  const Decision decision = admit(req, call);
  return decision.action == Action::kFail ? decision.error : 0;
}

}  // namespace faultfs
