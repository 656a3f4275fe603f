#!/usr/bin/env bash
# Runs every test: the normal build, then the clang build (which only
# compiles: its thread-safety analysis checks the lock annotations), then the
# AddressSanitizer+UBSan build, then the ThreadSanitizer build, then the
# fuzzers (corpus replay and a short run of each). Stops at the first failing
# variant.
#   scripts/test.sh [--busy] [--repeat N] [variant...]
#     (default variants: normal clang asan tsan fuzz)
# --busy keeps every core the script may use busy with a CPU hog for the
# whole run (builds and tests), the way a machine running other work is:
# tests must wait for conditions, not for the machine's speed. With
# `taskset -c 0,1 scripts/test.sh --busy --repeat 3` both cores of a
# two-core machine are taken.
# --repeat N runs each test up to N times, stopping at its first failure
# (and the fuzz stage N times).
# KELVRA_TEST_JOBS: how many tests run at once (default: four per core; most
# of them wait for the agent, a peer or a timer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
busy=0
repeat=1
while (($# > 0)); do
  case "$1" in
    --busy) busy=1; shift ;;
    --repeat) repeat=${2:?--repeat needs a count}; shift 2 ;;
    --) shift; break ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
variants=("$@")
if ((${#variants[@]} == 0)); then
  variants=(normal clang asan tsan fuzz)
fi

"$root/scripts/install-deps.sh"
hogs=()
stop_hogs() {
  if ((${#hogs[@]} > 0)); then kill "${hogs[@]}" 2>/dev/null || true; fi
}
trap stop_hogs EXIT
if ((busy)); then
  for ((i = 0; i < $(nproc); ++i)); do
    yes >/dev/null &
    hogs+=($!)
  done
  echo "=== ${#hogs[@]} CPU hogs running"
fi
start=$(date +%s)
for variant in "${variants[@]}"; do
  stage_start=$(date +%s)
  if [[ "$variant" == fuzz ]]; then
    echo "=== fuzz"
    for ((run = 1; run <= repeat; ++run)); do
      FUZZ_SECONDS=${FUZZ_SECONDS:-10} "$root/scripts/fuzz.sh"
    done
  else
    echo "=== $variant: build"
    "$root/scripts/build.sh" "$variant"
    if [[ "$variant" != clang ]]; then
      echo "=== $variant: test"
      (
        cd "$root/build/$variant"
        export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
        export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
        export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
        ctest --output-on-failure -j "${KELVRA_TEST_JOBS:-$((4 * $(nproc)))}" --timeout 900 \
          --repeat "until-fail:$repeat"
      )
    fi
  fi
  echo "=== $variant: passed in $(($(date +%s) - stage_start)) s"
done
echo "=== all tests passed in $(($(date +%s) - start)) s"
