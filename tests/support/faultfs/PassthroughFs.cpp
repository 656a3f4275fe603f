#include "tests/support/faultfs/PassthroughFs.h"

#include <cstdio>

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

const char* actionName(Action action) {
  switch (action) {
    case Action::kPass:
      return "pass";
    case Action::kFail:
      return "fail";
    case Action::kHang:
      return "hang";
    case Action::kFailAfter:
      return "failafter";
  }
  return "?";
}

void logCall(const Call& call, const char* what, const Decision& decision) {
  std::fprintf(stderr, "kelvra_faultfs: %s %s%s%s: %s %s\n", opName(call.op), encodePath(call.path).c_str(),
               call.otherPath.empty() ? "" : " -> ", encodePath(call.otherPath).c_str(), what,
               decision.action == Action::kPass ? "pass" : errnoName(decision.error).c_str());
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
    if (daemon.verbose && entry.decision.action != Action::kPass)
      logCall(call, actionName(entry.decision.action), entry.decision);
    return entry.decision;
  }
  if (daemon.verbose) logCall(call, "hang", entry.decision);
  // The target lives until the callback is taken back below: libfuse calls
  // it under the request's lock, which taking it back waits for.
  InterruptTarget target{&daemon.gate, entry.hungId};
  fuse_req_interrupt_func(req, onInterrupt, &target);
  const Decision decision = daemon.gate.await(entry.hungId);
  fuse_req_interrupt_func(req, nullptr, nullptr);
  if (daemon.verbose) logCall(call, "hang over, then", decision);
  return decision;
}

int admitErrno(fuse_req_t req, const Call& call) {
  const Decision decision = admit(req, call);
  return decision.action == Action::kFail ? decision.error : 0;
}

}  // namespace faultfs
