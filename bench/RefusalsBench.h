// kelvra_bench_boundary refusals: another local user connecting to the
// control endpoint and closing at once, in a loop from several processes,
// against the real agent. Measured: the refused connections per second, the
// agent's CPU seconds and the log bytes it wrote per refused connection, and
// the slowest reply to a status request of the agent's own user sent every
// 100 ms meanwhile; for an earlier agent binary too (--before), in the same
// run, with ratios. Root only: the clients setuid() to an unused user.
#pragma once

#include "bench/BenchSupport.h"

namespace bench {

// The mode's run; its exit status.
int runRefusalsBench(const Options& options);

}  // namespace bench
