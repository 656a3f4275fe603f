#!/usr/bin/env bash
# Configures and builds one variant of the tree.
#   scripts/build.sh [normal|asan|tsan] [extra cmake arguments...]
# The build lands in build/<variant>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-normal}
shift || true

case "$variant" in
  normal) sanitize="" ;;
  asan) sanitize="address" ;;
  tsan) sanitize="thread" ;;
  *) echo "unknown variant: $variant (normal, asan or tsan)" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"
jobs=${KELVRA_JOBS:-$(nproc)}
cmake -S "$root" -B "$root/build/$variant" -G Ninja -DKELVRA_SANITIZE="$sanitize" "$@" >/dev/null
cmake --build "$root/build/$variant" -j "$jobs"
