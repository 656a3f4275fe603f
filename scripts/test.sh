#!/usr/bin/env bash
# Runs every test: the normal build, then its Debian packages (made from the
# normal build, checked, and their installed programs run from a scratch
# root: scripts/test-package.sh), then the AddressSanitizer+UBSan build,
# then the ThreadSanitizer build, then the clang build (which only compiles:
# its thread-safety analysis checks the lock annotations), then the fuzzers
# (corpus replay and a short run of each). Stops at the first failing
# variant. The variants run in the order given.
#   scripts/test.sh [--busy] [--repeat N] [variant...]
#     (default variants: normal package asan tsan clang fuzz)
# --busy keeps every core the script may use busy with a CPU hog for the
# whole run (builds and tests), the way a machine running other work is:
# tests must wait for conditions, not for the machine's speed. With
# `taskset -c 0,1 scripts/test.sh --busy --repeat 3` both cores of a
# two-core machine are taken.
# --repeat N runs each test up to N times, stopping at its first failure
# (and the fuzz stage N times).
# KELVRA_TEST_JOBS: how many tests run at once (default: four per core; most
# of them wait for the agent, a peer or a timer).
#
# The builds run one after another in the background, at the lowest CPU
# priority, while the tests of the variants before them run: the tests mostly
# wait, so the next build uses the cores they leave, and the tests lose
# nearly nothing to it. The normal variant builds what its tests run first,
# and the benchmarks, which no test runs, last of all; the clang build, which
# runs no test, comes after the sanitizer builds, where the last tests leave
# the most room. Each build's output is shown when its variant's turn comes,
# and kept in build/test-logs/. KELVRA_TEST_OVERLAP=0 builds each
# variant only at its turn, as --busy does (the hogs would starve a build
# at the lowest priority).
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
  variants=(normal package asan tsan clang fuzz)
fi
for variant in "${variants[@]}"; do
  case "$variant" in
    normal | package | clang | asan | tsan | fuzz) ;;
    *) echo "unknown variant: $variant (normal, package, clang, asan, tsan or fuzz)" >&2; exit 2 ;;
  esac
done
overlap=${KELVRA_TEST_OVERLAP:-1}
((busy)) && overlap=0

"$root/scripts/install-deps.sh"
hogs=()
if ((busy)); then
  for ((i = 0; i < $(nproc); ++i)); do
    yes >/dev/null &
    hogs+=($!)
  done
  echo "=== ${#hogs[@]} CPU hogs running"
fi
start=$(date +%s)
logs="$root/build/test-logs"
mkdir -p "$logs"

# The build steps, in the order the variants need them; the normal
# variant's benchmarks last.
steps=()
for variant in "${variants[@]}"; do
  if [[ "$variant" == normal ]]; then
    steps+=(normal-tests)
  else
    steps+=("$variant")
  fi
done
if [[ " ${variants[*]} " == *" normal "* ]]; then
  steps+=(normal-rest)
fi
for step in "${steps[@]}"; do
  rm -f "$logs/$step.log" "$logs/$step.status"
done
# The packages hold the normal build's programs. Once the normal tests'
# build has made them, packaging only installs and never touches the build
# tree, so it runs while the normal tests do; otherwise it builds them first.
package_options=""
for step in "${steps[@]}"; do
  [[ $step == package ]] && break
  [[ $step == normal-tests ]] && package_options="--no-build"
done

# One build step; its output goes to $logs/<step>.log, and "<status>
# <seconds>" to $logs/<step>.status when it ends.
build_step() {
  local step=$1 step_start status=0
  step_start=$(date +%s)
  case "$step" in
    normal-tests) KELVRA_BUILD_TARGETS=kelvra_test_binaries "$root/scripts/build.sh" normal ;;
    normal-rest) "$root/scripts/build.sh" normal ;;
    fuzz) "$root/scripts/fuzz.sh" --build-only ;;
    package) "$root/scripts/package.sh" $package_options "$root/build/package" ;;
    *) "$root/scripts/build.sh" "$step" ;;
  esac >"$logs/$step.log" 2>&1 || status=$?
  echo "$status $(($(date +%s) - step_start))" >"$logs/$step.status"
  return "$status"
}

# Every step in turn, stopping at the first that fails.
build_all() {
  local step
  for step in "${steps[@]}"; do
    build_step "$step" || return 0
  done
}

builder=""
# What this script started and has not ended: the background build (its
# session, compilers and all) and the hogs.
stop_started() {
  if [[ -n "$builder" ]] && kill -0 "$builder" 2>/dev/null; then
    kill -TERM -- "-$builder" 2>/dev/null || true
    wait "$builder" 2>/dev/null || true
  fi
  if ((${#hogs[@]} > 0)); then kill "${hogs[@]}" 2>/dev/null || true; fi
}
trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ "$overlap" != 0 ]]; then
  # SCHED_IDLE yields even to the agent's nice-19 scan threads under test;
  # its own session, so that stopping it reaches the compilers too.
  priority=(nice -n 19)
  if chrt --idle 0 true 2>/dev/null; then
    priority=(chrt --idle 0)
  fi
  export -f build_step build_all
  export root logs package_options
  export steps_list="${steps[*]}"
  setsid "${priority[@]}" bash -c 'steps=($steps_list); build_all' </dev/null &
  builder=$!
fi

# Shows a build step's output as it grows until the step has ended (building
# it here first when nothing builds in the background), then what was built
# and how long it took; fails as the step did.
follow_step() {
  local step=$1 what=$2 log="$logs/$1.log" shown=0 size ended=0
  if [[ -z "$builder" ]]; then
    build_step "$step" || true
  fi
  while :; do
    [[ -e "$logs/$step.status" ]] && ended=1
    size=$(stat -c %s "$log" 2>/dev/null || echo 0)
    if ((size > shown)); then
      tail -c "+$((shown + 1))" "$log" | head -c "$((size - shown))"
      shown=$size
    fi
    ((ended)) && break
    if ! kill -0 "$builder" 2>/dev/null && [[ ! -e "$logs/$step.status" ]]; then
      echo "=== the background build ended before $step was built"
      return 1
    fi
    sleep 1
  done
  local status seconds
  read -r status seconds <"$logs/$step.status"
  if ((status == 0)); then
    echo "=== $what: built in $seconds s"
  else
    echo "=== $what: the build failed (output above, and in ${log#"$root"/})"
  fi
  return "$status"
}

run_tests() {
  local variant=$1
  echo "=== $variant: test"
  (
    cd "$root/build/$variant"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    ctest --output-on-failure -j "${KELVRA_TEST_JOBS:-$((4 * $(nproc)))}" --timeout 900 \
      --repeat "until-fail:$repeat"
  )
}

for variant in "${variants[@]}"; do
  stage_start=$(date +%s)
  case "$variant" in
    normal)
      echo "=== normal: build"
      follow_step normal-tests "normal: what the tests run"
      run_tests normal
      ;;
    clang)
      echo "=== clang: build"
      follow_step clang clang
      ;;
    package)
      echo "=== package: build"
      follow_step package "package: the Debian packages"
      echo "=== package: test"
      for ((run = 1; run <= repeat; ++run)); do
        "$root/scripts/test-package.sh" --packages "$root/build/package" --build "$root/build/normal"
      done
      ;;
    fuzz)
      echo "=== fuzz: build"
      follow_step fuzz "fuzz: the fuzzers"
      echo "=== fuzz"
      for ((run = 1; run <= repeat; ++run)); do
        FUZZ_SECONDS=${FUZZ_SECONDS:-10} "$root/scripts/fuzz.sh" --no-build
      done
      ;;
    *)
      echo "=== $variant: build"
      follow_step "$variant" "$variant"
      run_tests "$variant"
      ;;
  esac
  echo "=== $variant: passed in $(($(date +%s) - stage_start)) s"
done
if [[ " ${variants[*]} " == *" normal "* ]]; then
  echo "=== normal: build of the benchmarks"
  follow_step normal-rest "normal: the benchmarks"
fi
echo "=== all tests passed in $(($(date +%s) - start)) s"
