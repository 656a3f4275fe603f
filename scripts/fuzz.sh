#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz, replays every seed
# corpus, then fuzzes each target for FUZZ_SECONDS seconds (default 20),
# KELVRA_JOBS targets (default: one per core) at a time.
#   FUZZ_SECONDS=300 scripts/fuzz.sh [--build-only|--no-build] [target...]
#   (default: every fuzz/corpus/<target>/; --build-only builds and runs
#   nothing, --no-build runs what is built)
# A crash, leak, time-out or memory blow-up fails the script; the input is
# minimized and added to fuzz/corpus/<target>/ as a regression case.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-20}
jobs=${KELVRA_JOBS:-$(nproc)}

steps=build,run
case "${1:-}" in
  --build-only) steps=build; shift ;;
  --no-build) steps=run; shift ;;
esac

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in "$root"/fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

# -O1 and line tables, as libFuzzer's own examples build: fast enough to
# fuzz, and the reports name their lines. A unity build like the others.
build_fuzzers() {
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=${CCACHE_DEPEND-1}
  fi
  cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -DCMAKE_UNITY_BUILD="${KELVRA_UNITY_BUILD:-ON}" \
    -DKELVRA_SANITIZE=address -DKELVRA_BUILD_FUZZERS=ON -DKELVRA_BUILD_TESTS=OFF -DKELVRA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target "${targets[@]}" -j "$jobs"
}
if [[ "$steps" == *build* ]]; then
  build_fuzzers
fi
[[ "$steps" == *run* ]] || exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: replays its seeds, then fuzzes it. What it says goes to
# $build/<target>.summary; the status is 1 when it failed.
fuzz_target() {
  local target=$1
  local binary="$build/fuzz/$target"
  local seeds="$root/fuzz/corpus/$target"
  local work="$build/corpus/$target"
  local artifacts="$build/artifacts/$target"
  local log="$build/$target.log"
  mkdir -p "$work" "$artifacts"
  rm -f "$artifacts"/*

  echo "=== $target: replaying $(find "$seeds" -type f | wc -l) seed inputs"
  if ! "$binary" "$seeds"/* >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "=== $target: a seed input fails (see $log)"
    return 1
  fi

  echo "=== $target: fuzzing for ${seconds} s"
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "$seeds" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" || true
    return 0
  fi
  tail -n 40 "$log"
  local found
  found=$(find "$artifacts" -type f -print -quit)
  if [[ -z "$found" ]]; then
    echo "=== $target: the fuzzer failed without leaving an input (see $log)"
    return 1
  fi
  local regression
  regression="$seeds/regression-$(sha1sum "$found" | cut -c1-16)"
  "$binary" -minimize_crash=1 -max_total_time=60 -timeout=10 -exact_artifact_path="$regression" "$found" \
    >>"$log" 2>&1 || true
  [[ -s "$regression" ]] || cp "$found" "$regression"
  echo "=== $target: found a failing input; minimized copy added as ${regression#"$root"/}"
  return 1
}

# Each fuzzer takes one core: $jobs of them run at once, and each one's
# report is printed whole, in the targets' order.
pids=()
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do
    wait -n || true
  done
  fuzz_target "$target" >"$build/$target.summary" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || failed=1
  cat "$build/${targets[$i]}.summary"
done

if ((failed)); then
  echo "=== fuzzing failed"
  exit 1
fi
echo "=== every fuzzer ran clean"
