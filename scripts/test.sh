#!/usr/bin/env bash
# Runs every test: the normal build, then the clang build (which only
# compiles: its thread-safety analysis checks the lock annotations), then the
# AddressSanitizer+UBSan build, then the ThreadSanitizer build, then the
# fuzzers (corpus replay and a short run of each). Stops at the first failing
# variant.
#   scripts/test.sh [variant...]   (default: normal clang asan tsan fuzz)
# KELVRA_TEST_JOBS: how many tests run at once (default: four per core; most
# of them wait for the agent, a peer or a timer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
variants=("$@")
if ((${#variants[@]} == 0)); then
  variants=(normal clang asan tsan fuzz)
fi

"$root/scripts/install-deps.sh"
start=$(date +%s)
for variant in "${variants[@]}"; do
  stage_start=$(date +%s)
  if [[ "$variant" == fuzz ]]; then
    echo "=== fuzz"
    FUZZ_SECONDS=${FUZZ_SECONDS:-10} "$root/scripts/fuzz.sh"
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
        ctest --output-on-failure -j "${KELVRA_TEST_JOBS:-$((4 * $(nproc)))}" --timeout 900
      )
    fi
  fi
  echo "=== $variant: passed in $(($(date +%s) - stage_start)) s"
done
echo "=== all tests passed in $(($(date +%s) - start)) s"
