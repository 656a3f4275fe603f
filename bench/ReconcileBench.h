// kelvra_bench_engine reconcile: what one reconciliation of a folder costs
// the machine, with the real agent binary, from the caller's side.
//
// The agent is started with a reconciliation interval of a second or so and
// registers a tree; its first full scan sends every entry to the peer kit's
// worker, which records each in the agent's upload-record database. From
// then on the idle folder is reconciled again and again, and each
// reconciliation is measured against `find` on the same tree with a warm
// cache: its wall time (the "reconciling" line to the "reconciled" line), the
// agent's CPU time over it, its peak memory against the idle agent's, and
// what it sent (nothing may go out, and no entry may count as missed by the
// events: either fails the run). Then a CPU-bound foreground job is timed
// with the folder paused, and from the start of a reconciliation on.
//
// Runs on the program's main thread (it starts a sampler thread of its own).
#pragma once

#include "bench/BenchSupport.h"

namespace bench {

// The mode's options: --sizes, --large, --runs, --finds, --job-runs,
// --job-mb, --interval, --cpus (see the engine benchmark's usage).
int runReconcileBench(const Options& options);

}  // namespace bench
