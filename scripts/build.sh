#!/usr/bin/env bash
# Configures and builds one variant of the tree.
#   scripts/build.sh [normal|asan|tsan|clang] [extra cmake arguments...]
# KELVRA_BUILD_TARGETS: the targets to build (default: all of the variant).
# The build lands in build/<variant>. The clang variant is the normal build
# of the agent and its tools made with clang, whose thread-safety analysis
# checks the lock annotations (a finding fails the build); its tests and
# benchmarks are left to the other variants.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-normal}
shift || true

# The benchmarks are built in the normal variant only. The sanitizer
# variants compile with -Og and line tables only (-g1): enough for the
# sanitizers' reports, and the agent's libraries compile in two thirds of
# the time -O1 takes (at -O0 the agent under the sanitizers is slow enough on
# a busy two-core machine for the tests' timing to fail now and then). The
# clang variant is built for its analysis alone, which needs neither
# optimisation nor debug info.
optimize=()
compiler=()
tests=ON
case "$variant" in
  normal) sanitize="" bench=ON ;;
  asan) sanitize="address" bench=OFF ;;
  tsan) sanitize="thread" bench=OFF ;;
  clang) sanitize="" bench=OFF tests=OFF compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown variant: $variant (normal, asan, tsan or clang)" >&2; exit 2 ;;
esac
if [[ -n "$sanitize" ]]; then
  optimize=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG"
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG")
elif [[ "$variant" == clang ]]; then
  optimize=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -DNDEBUG"
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -DNDEBUG")
fi

"$root/scripts/install-deps.sh"
jobs=${KELVRA_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the tree, so clones of it share cached objects.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  # The dependency file the compiler writes anyway names the headers, so a
  # miss costs no extra preprocessor run.
  export CCACHE_DEPEND=${CCACHE_DEPEND-1}
fi
# Unity builds compile each target's sources as one or a few translation
# units: the heavy headers (asio, json, gtest) are parsed far less often.
# KELVRA_UNITY_BUILD=OFF gives one translation unit per source again.
cmake -S "$root" -B "$root/build/$variant" -G Ninja -DKELVRA_SANITIZE="$sanitize" -DKELVRA_BUILD_BENCH="$bench" \
  -DKELVRA_BUILD_TESTS="$tests" "${compiler[@]}" \
  -DCMAKE_UNITY_BUILD="${KELVRA_UNITY_BUILD:-ON}" "${optimize[@]}" "${launcher[@]}" "$@" >/dev/null
targets=()
for target in ${KELVRA_BUILD_TARGETS:-}; do
  targets+=(--target "$target")
done
cmake --build "$root/build/$variant" -j "$jobs" "${targets[@]}"
