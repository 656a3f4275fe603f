#!/usr/bin/env bash
# Makes the Debian packages from the normal build (build/normal):
#   kelvra-backup-provider        the agent and kelvra-ctl
#   kelvra-backup-provider-peers  the peer kit (demos and tests only)
#
#   scripts/package.sh [--no-build] [OUTPUT_DIR]
#
# OUTPUT_DIR: where the .deb files go (default: build/package); .deb files
# left there by an earlier run are removed first. The last line printed is
# that directory.
# --no-build: package what build/normal holds, without configuring or
# building it (scripts/test.sh packages so while other builds run).
# KELVRA_PACKAGE_MAINTAINER: the packages' Maintainer field, "Name <address>"
# (kept in the build's cache once given).
#
# The normal build is optimised (-O2) with debug information; the packages
# get stripped copies of its programs, and no debug-symbol package is made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=1
out=""
while (($# > 0)); do
  case "$1" in
    --no-build) build=0; shift ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "package.sh: unknown option: $1" >&2; exit 2 ;;
    *)
      [[ -z $out ]] || { echo "package.sh: more than one output directory" >&2; exit 2; }
      out=$1
      shift
      ;;
  esac
done
out=${out:-$root/build/package}
tree="$root/build/normal"
programs=(KelvraBackupProvider kelvra-ctl kelvra-peers)

"$root/scripts/install-deps.sh"
if ((build)); then
  settings=()
  if [[ -n ${KELVRA_PACKAGE_MAINTAINER:-} ]]; then
    # Checked here as the build checks it: a value the build refuses would
    # stay in its cache and stop every later build of build/normal.
    if [[ ! $KELVRA_PACKAGE_MAINTAINER =~ ^[^\<\>]*[^\<\>\ ]\ \<[^\<\>\ ]+@[^\<\>\ ]+\>$ ]]; then
      echo "package.sh: KELVRA_PACKAGE_MAINTAINER must read \"Name <address>\", not \"$KELVRA_PACKAGE_MAINTAINER\"" >&2
      exit 2
    fi
    settings=("-DKELVRA_PACKAGE_MAINTAINER=$KELVRA_PACKAGE_MAINTAINER")
  fi
  KELVRA_BUILD_TARGETS="${programs[*]}" "$root/scripts/build.sh" normal "${settings[@]}"
elif [[ -n ${KELVRA_PACKAGE_MAINTAINER:-} ]]; then
  echo "package.sh: KELVRA_PACKAGE_MAINTAINER is a setting of the build; run without --no-build" >&2
  exit 2
fi
if [[ ! -f $tree/CPackConfig.cmake ]]; then
  echo "package.sh: $tree is not configured (run scripts/build.sh normal, or drop --no-build)" >&2
  exit 1
fi
for program in KelvraBackupProvider tools/ctl/kelvra-ctl tools/peers/kelvra-peers; do
  if [[ ! -x $tree/$program ]]; then
    echo "package.sh: $tree/$program is not built (drop --no-build)" >&2
    exit 1
  fi
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/*.deb
rm -rf "$out/_CPack_Packages"
if ! cpack --config "$tree/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  echo "package.sh: cpack failed (its output above, and in $out/cpack.log)" >&2
  exit 1
fi
# CPack's staging copy of the installed files is of no further use.
rm -rf "$out/_CPack_Packages" "$out/cpack.log"
shopt -s nullglob
packages=("$out"/*.deb)
if ((${#packages[@]} != 2)); then
  echo "package.sh: expected two packages in $out, found ${#packages[@]}" >&2
  exit 1
fi
for package in "${packages[@]}"; do
  printf '%s  %s\n' "$(dpkg-deb -f "$package" Package)" "$package"
done
printf '%s\n' "$out"
