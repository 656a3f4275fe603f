// kelvra_bench_boundary mounts: the idle agent with one small folder on a
// machine with hundreds of mounts, one of which, outside the folder, is
// mounted and unmounted many times a second. Measured: the agent's CPU time
// over a window with that churn against the same window without it; and a
// file system moved into the folder meanwhile, whose files must reach the
// worker. Root only, in a mount namespace of the benchmark's own, which
// goes with it.
#pragma once

#include "bench/BenchSupport.h"

namespace bench {

// The mode's run; its exit status.
int runMountsBench(const Options& options);

}  // namespace bench
