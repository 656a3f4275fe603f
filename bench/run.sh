#!/usr/bin/env bash
# Builds and runs the benchmarks of the record lookup and the backup engine.
#
#   bench/run.sh [--build-dir DIR] [--no-build] [--large] [--idle-seconds N] [--only NAME]...
#
#   --build-dir DIR   use (and build the benchmark targets in) this configured build
#                     directory instead of scripts/build.sh normal (build/normal)
#   --no-build        run what is already built
#   --large           the 1,000,000-row and 1,000,000-entry variants too (long: ~10 minutes)
#   --idle-seconds N  length of the idle window (default 60; the target is stated for 300)
#   --only NAME       run only records, scan, burst, burst-paced, idle, neighbour, cold, reconcile, flood, backlog,
#                     connections, mounts, log or refusals (repeatable)
#
# Trees and databases go below $KELVRA_BENCH_ROOT (default /var/tmp), never
# below the temporary directory, in a folder of this run that is removed at
# the end. With the defaults the run takes a few minutes after the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build_dir=""
build=1
large=0
idle_seconds=60
only=()
while (($#)); do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --build-dir=*) build_dir=${1#*=}; shift ;;
    --no-build) build=0; shift ;;
    --large) large=1; shift ;;
    --idle-seconds) idle_seconds=$2; shift 2 ;;
    --idle-seconds=*) idle_seconds=${1#*=}; shift ;;
    --only) only+=("$2"); shift 2 ;;
    --only=*) only+=("${1#*=}"); shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ "$idle_seconds" =~ ^[0-9]+$ ]] || { echo "--idle-seconds needs a number" >&2; exit 2; }

if [[ -z "$build_dir" ]]; then
  build_dir="$root/build/normal"
  if ((build)); then
    "$root/scripts/build.sh" normal
  fi
elif ((build)); then
  cmake --build "$build_dir" --target kelvra_bench_records kelvra_bench_engine kelvra_bench_boundary kelvra_bench_log KelvraBackupProvider \
    -j "${KELVRA_JOBS:-$(nproc)}"
fi
records_bin="$build_dir/bench/kelvra_bench_records"
engine_bin="$build_dir/bench/kelvra_bench_engine"
boundary_bin="$build_dir/bench/kelvra_bench_boundary"
log_bin="$build_dir/bench/kelvra_bench_log"
for binary in "$records_bin" "$engine_bin" "$boundary_bin" "$log_bin"; do
  [[ -x "$binary" ]] || { echo "not built: $binary" >&2; exit 1; }
done

# One folder for this run; the benchmarks make theirs inside and remove them,
# and this removes whatever an interrupted run left.
base=${KELVRA_BENCH_ROOT:-/var/tmp}
run_root=$(mktemp -d "$base/kelvra-bench-run.XXXXXX")
cleanup() { rm -rf -- "$run_root"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export KELVRA_BENCH_ROOT="$run_root"

wanted() {
  ((${#only[@]} == 0)) && return 0
  local name
  for name in "${only[@]}"; do [[ "$name" == "$1" ]] && return 0; done
  return 1
}

failures=()
run_stage() {
  local name=$1
  shift
  wanted "$name" || return 0
  echo
  echo "######## $name: $*"
  local start=$SECONDS
  if "$@"; then
    echo "######## $name done in $((SECONDS - start)) s"
  else
    echo "######## $name FAILED (exit $?) after $((SECONDS - start)) s"
    failures+=("$name")
  fi
}

large_args=()
((large)) && large_args=(--large)

echo "kelvra benchmarks: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), build $build_dir"
echo "benchmark root: $run_root"
total_start=$SECONDS
run_stage records "$records_bin" "${large_args[@]}"
run_stage scan "$engine_bin" scan "${large_args[@]}"
run_stage burst "$engine_bin" burst
run_stage burst-paced "$engine_bin" burst --rate 4000
run_stage idle "$engine_bin" idle --seconds "$idle_seconds"
run_stage neighbour "$engine_bin" neighbour "${large_args[@]}"
run_stage cold "$engine_bin" cold "${large_args[@]}"
run_stage reconcile "$engine_bin" reconcile "${large_args[@]}"
if ((large)); then
  run_stage flood "$boundary_bin" flood --folders 50000 --worker plain
  run_stage backlog "$boundary_bin" backlog --entries 200000 --seconds 180
else
  run_stage flood "$boundary_bin" flood
  run_stage backlog "$boundary_bin" backlog --entries 100000
fi
run_stage connections "$boundary_bin" connections
run_stage mounts "$boundary_bin" mounts
run_stage log "$log_bin"
# KELVRA_BEFORE_AGENT_BINARY: an earlier agent the refusals benchmark measures first.
refusals_args=()
[[ -n "${KELVRA_BEFORE_AGENT_BINARY:-}" ]] && refusals_args=(--before "$KELVRA_BEFORE_AGENT_BINARY")
run_stage refusals "$boundary_bin" refusals "${refusals_args[@]}"
echo
echo "all benchmarks ran in $((SECONDS - total_start)) s; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
if ((${#failures[@]})); then
  echo "failed: ${failures[*]}"
  exit 1
fi
