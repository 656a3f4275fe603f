#!/usr/bin/env bash
# Tests the Debian packages as a user gets them: makes them (scripts/package.sh),
# checks what they hold and what they depend on, runs lintian on them,
# extracts both into a scratch root (dpkg -x: no root needed, nothing
# installed on the machine) and runs the installed agent and the installed
# kelvra-ctl against the installed peer kit: start, port announcement,
# login, one small folder registered and every entry of it at the upload
# worker, quit with the agent's exit line. Also checks that
# `cmake --install` of the build honours --prefix, DESTDIR and the peers
# component and installs nothing else.
#
#   scripts/test-package.sh [--packages DIR] [--build DIR]
#
# --packages DIR  test the packages in DIR as they are (default: make them
#                 into the scratch directory with scripts/package.sh)
# --build DIR     the build tree the packages come from (default build/normal)
# KELVRA_TEST_ROOT  where the scratch directory goes (default /var/tmp; not
#                   in the temporary directory, which the agent skips)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packages_dir=""
build="$root/build/normal"
while (($# > 0)); do
  case "$1" in
    --packages) packages_dir=${2:?--packages needs a directory}; shift 2 ;;
    --build) build=${2:?--build needs a directory}; shift 2 ;;
    *) echo "test-package.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)

failures=0
say() { printf 'test-package: %s\n' "$*"; }
fail() {
  printf 'test-package: FAILED: %s\n' "$*" >&2
  exit 1
}
# bad MESSAGE: a fault of the packages, counted, so that one run reports them all.
bad() {
  printf 'test-package: FAILED: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# ---- scratch directory, outside the temporary directory ------------------
test_root=${KELVRA_TEST_ROOT:-/var/tmp}
mkdir -p "$test_root"
temp_dir=${TMPDIR:-/tmp}
temp_dir=${temp_dir%/}
[[ -n $temp_dir ]] || temp_dir=/tmp
temp_real=$(cd "$temp_dir" 2>/dev/null && pwd -P) || temp_real=$temp_dir
test_real=$(cd "$test_root" && pwd -P)
if [[ $test_real == "$temp_real" || $test_real == "$temp_real"/* ]]; then
  fail "KELVRA_TEST_ROOT ($test_root) lies in the temporary directory $temp_dir, which the agent never backs up"
fi
scratch=$(mktemp -d "$test_real/kelvra-package-test.XXXXXX")

started=()
stop_pid() {
  local pid=$1 deadline=$((SECONDS + 10))
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$? pid
  trap - EXIT INT TERM
  for pid in "${started[@]}"; do stop_pid "$pid"; done
  if ((status == 0)); then
    rm -rf "$scratch"
  else
    printf 'test-package: the scratch directory is kept for a look: %s\n' "$scratch" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false at the deadline.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  while ! "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# ---- the packages --------------------------------------------------------
if [[ -z $packages_dir ]]; then
  packages_dir="$scratch/packages"
  say "making the packages (scripts/package.sh) ..."
  "$root/scripts/package.sh" "$packages_dir" >"$scratch/package.log" 2>&1 || {
    cat "$scratch/package.log" >&2
    fail "scripts/package.sh failed"
  }
fi
packages_dir=$(cd "$packages_dir" && pwd)
version=$(sed -n 's/^project(KelvraBackupProvider VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || fail "no project version in CMakeLists.txt"
arch=$(dpkg --print-architecture)
agent_deb="$packages_dir/kelvra-backup-provider_${version}_${arch}.deb"
peers_deb="$packages_dir/kelvra-backup-provider-peers_${version}_${arch}.deb"
for deb in "$agent_deb" "$peers_deb"; do
  [[ -f $deb ]] || fail "no package $deb (found: $(find "$packages_dir" -maxdepth 1 -name '*.deb' -printf '%f '))"
done

# The fields each package must carry, and exactly the files it must hold.
check_fields() {
  local deb=$1 name=$2 field value
  [[ $(dpkg-deb -f "$deb" Package) == "$name" ]] || bad "$deb: Package is not $name"
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || bad "$deb: Version is not $version"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || bad "$deb: Architecture is not $arch"
  for field in Maintainer Section Priority Depends; do
    value=$(dpkg-deb -f "$deb" "$field")
    [[ -n $value ]] || bad "$deb: no $field field"
  done
  [[ $(dpkg-deb -f "$deb" Maintainer) =~ ^[^\<\>]+\ \<[^\<\>\ ]+@[^\<\>\ ]+\>$ ]] ||
    bad "$deb: the Maintainer field is not \"Name <address>\""
  # A synopsis line and a long description below it.
  (($(dpkg-deb -f "$deb" Description | wc -l) >= 3)) || bad "$deb: no long description"
}
check_files() {
  local deb=$1 expected actual
  shift
  expected=$(printf '%s\n' "$@" | sort)
  actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
  if [[ $actual != "$expected" ]]; then
    bad "$deb holds other files than it should:"
    { diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true; } | sed -n 's/^</  missing:    /p; s/^>/  unexpected: /p' >&2
  fi
}
check_fields "$agent_deb" kelvra-backup-provider
check_fields "$peers_deb" kelvra-backup-provider-peers
check_files "$agent_deb" ./usr/bin/KelvraBackupProvider ./usr/bin/kelvra-ctl \
  ./usr/share/man/man1/KelvraBackupProvider.1.gz ./usr/share/man/man1/kelvra-ctl.1.gz \
  ./usr/share/doc/kelvra-backup-provider/copyright ./usr/share/doc/kelvra-backup-provider/changelog.gz
check_files "$peers_deb" ./usr/bin/kelvra-peers ./usr/share/man/man1/kelvra-peers.1.gz \
  ./usr/share/doc/kelvra-backup-provider-peers/copyright ./usr/share/doc/kelvra-backup-provider-peers/changelog.gz

fsroot="$scratch/root"
mkdir -p "$fsroot"
dpkg -x "$agent_deb" "$fsroot"
dpkg -x "$peers_deb" "$fsroot"

# dpkg_package FILE: the installed package that holds FILE, under the name
# the loader found it by, its merged-/usr twin or its real path.
dpkg_package() {
  local file=$1 real name candidate owner
  real=$(readlink -f "$file")
  for name in "$file" "$real"; do
    for candidate in "$name" "${name#/usr}" "/usr$name"; do
      owner=$(dpkg -S "$candidate" 2>/dev/null | grep -v '^diversion' | head -n 1) || true
      if [[ -n $owner ]]; then
        owner=${owner%%: *}
        printf '%s\n' "${owner%%:*}"
        return 0
      fi
    done
  done
  return 1
}

# Every program: stripped, no run path into anywhere (the build tree least of
# all), no path of the source or build tree inside, and every library it
# needs found on this system and named in its package's Depends.
check_program() {
  local program=$1 deb=$2 depends needed library path owner
  local -A listed=()
  if [[ ! -f $program ]]; then
    bad "${program#"$fsroot"} is not in $(basename "$deb")"
    return 0
  fi
  local kind
  kind=$(file -b "$program")
  [[ $kind == ELF*", stripped"* ]] || bad "${program#"$fsroot"} is not a stripped ELF program: $kind"
  if readelf -d "$program" | grep -E '\((RPATH|RUNPATH)\)'; then
    bad "${program#"$fsroot"} carries a run path"
  fi
  local tree_paths
  tree_paths=$(strings -a "$program" | grep -F -m 3 -e "$root" -e "$build") || true
  [[ -z $tree_paths ]] || bad "${program#"$fsroot"} holds a path of the source or build tree: ${tree_paths//$'\n'/ }"
  depends=$(dpkg-deb -f "$deb" Depends)
  local IFS=','
  for entry in $depends; do
    local alternative
    for alternative in ${entry//|/,}; do
      alternative=${alternative# }
      listed[${alternative%% *}]=1
    done
  done
  unset IFS
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [[ -n $needed ]] || bad "${program#"$fsroot"} needs no shared library: not what was built?"
  for library in $needed; do
    path=$(ldd "$program" | awk -v lib="$library" '$1 == lib && $2 == "=>" { print $3 }')
    if [[ -z $path || $path == not ]]; then
      bad "${program#"$fsroot"} needs $library, which the loader does not find"
      continue
    fi
    if ! owner=$(dpkg_package "$path"); then
      bad "${program#"$fsroot"} needs $library ($path), which no installed package holds"
      continue
    fi
    # Named itself, or by a name it provides (libspdlog1.10 provides the
    # ABI name libspdlog1.10-fmt9 that its shlibs file gives).
    local provided names=$owner
    provided=$(dpkg-query -W -f='${Provides}' "$owner" 2>/dev/null || true)
    for name in ${provided//,/ }; do
      [[ $name == \(* || $name == *\) || $name == '=' ]] || names+=" $name"
    done
    local found=0
    for name in $names; do
      [[ -n ${listed[$name]:-} ]] && found=1
    done
    ((found)) ||
      bad "${program#"$fsroot"} needs $library from $owner, which Depends of $(basename "$deb") does not name ($depends)"
  done
}
check_program "$fsroot/usr/bin/KelvraBackupProvider" "$agent_deb"
check_program "$fsroot/usr/bin/kelvra-ctl" "$agent_deb"
check_program "$fsroot/usr/bin/kelvra-peers" "$peers_deb"

if ! command -v lintian >/dev/null 2>&1; then
  bad "lintian is not installed (scripts/install-deps.sh installs it)"
elif ! lintian --fail-on error,warning "$agent_deb" "$peers_deb" >"$scratch/lintian.log" 2>&1; then
  cat "$scratch/lintian.log" >&2
  bad "lintian found errors or warnings"
fi

# ---- cmake --install: prefix, DESTDIR, the peers component ---------------
# installed_files DIR: every file below DIR, relative to it.
installed_files() { (cd "$1" && find . ! -type d | sed 's|^\./||' | sort); }
if [[ -f $build/cmake_install.cmake && ! -w $build ]]; then
  say "SKIPPED the cmake --install checks: $build is not writable by $(id -un) (cmake --install writes its manifest there)"
elif [[ -f $build/cmake_install.cmake ]]; then
  cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
  listing=$(installed_files "$scratch/prefix")
  [[ $listing == $'bin/KelvraBackupProvider\nbin/kelvra-ctl' ]] ||
    bad "cmake --install --prefix installed other files than the agent and kelvra-ctl: ${listing//$'\n'/ }"
  cmake --install "$build" --prefix "$scratch/prefix" --component peers >/dev/null
  listing=$(installed_files "$scratch/prefix")
  [[ $listing == $'bin/KelvraBackupProvider\nbin/kelvra-ctl\nbin/kelvra-peers' ]] ||
    bad "cmake --install --component peers did not add just bin/kelvra-peers: ${listing//$'\n'/ }"
  DESTDIR="$scratch/destdir" cmake --install "$build" --prefix /opt/kelvra >/dev/null
  listing=$(installed_files "$scratch/destdir")
  [[ $listing == $'opt/kelvra/bin/KelvraBackupProvider\nopt/kelvra/bin/kelvra-ctl' ]] ||
    bad "DESTDIR=... cmake --install --prefix /opt/kelvra did not install into DESTDIR/opt/kelvra/bin: ${listing//$'\n'/ }"
  for program in "$scratch/prefix/bin/"*; do
    if readelf -d "$program" | grep -E '\((RPATH|RUNPATH)\)'; then
      bad "cmake --install left a run path in ${program#"$scratch"/}"
    fi
  done
else
  bad "$build is not a configured build tree: cmake --install not checked"
fi
((failures == 0)) || fail "$failures fault(s) in the packages"
say "packages: fields, files, Depends and lintian as they should be"

# ---- the installed programs against the installed peer kit --------------
agent_bin="$fsroot/usr/bin/KelvraBackupProvider"
ctl_bin="$fsroot/usr/bin/kelvra-ctl"
peers_bin="$fsroot/usr/bin/kelvra-peers"
home="$scratch/home"
folder="$scratch/folder"
run="$scratch/run"
mkdir -p "$home" "$run" "$folder/docs/old" "$folder/photos"
for i in 1 2 3; do printf 'document %s\n' "$i" >"$folder/docs/file-$i.txt"; done
printf 'old\n' >"$folder/docs/old/notes.md"
printf 'picture\n' >"$folder/photos/picture.jpg"
ln -s docs/file-1.txt "$folder/link-to-file"
export KELVRA_CLIENT_SECRET="package-test-secret-$$-$RANDOM"
uid=1001

: >"$run/peers.out"
"$peers_bin" --home "$home" --uid "$uid" --log "$run/peers.log" >"$run/peers.out" 2>"$run/peers.err" &
peers_pid=$!
started+=("$peers_pid")
announced() { [[ -s $run/peers.out ]] || ! kill -0 "$peers_pid" 2>/dev/null; }
wait_for 30 announced || true
pattern='^\{"push":"(ws://[^"]+)","worker":"(http://[^"]+)","desktop":"(http://[^"]+)"\}$'
[[ $(head -n 1 "$run/peers.out") =~ $pattern ]] || {
  cat "$run/peers.err" >&2
  fail "the installed kelvra-peers announced no ports"
}
push_uri=${BASH_REMATCH[1]}
worker_url=${BASH_REMATCH[2]}
desktop_url=${BASH_REMATCH[3]}
worker_port=${worker_url##*:}

# peer_get PATH: the body of the upload worker's reply to GET PATH.
peer_get() {
  local fd reply=""
  { exec {fd}<>"/dev/tcp/127.0.0.1/$worker_port"; } 2>/dev/null || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$1" "$worker_port" >&"$fd"
  IFS= read -r -d '' -t 10 -u "$fd" reply || true
  exec {fd}>&-
  [[ $reply == *$'\r\n\r\n'* ]] || return 1
  printf '%s' "${reply#*$'\r\n\r\n'}"
}

# A name of its own: the agent ends every other process of its user that
# has its executable name, and other tests may run agents meanwhile.
agent_name="KelvraBackupProvider-package-test-$$"
: >"$run/agent.out"
(
  export KELVRA_BACKUP_HOME="$home" KELVRA_LOG_FLUSH_SECONDS=1
  exec -a "$agent_name" "$agent_bin" "{\"wHost\":\"$push_uri\"}" 1
) >"$run/agent.out" 2>&1 &
agent_pid=$!
started+=("$agent_pid")
port_announced() {
  [[ $(head -n 1 "$run/agent.out" 2>/dev/null) =~ ^\{\"fileServicePort\":[0-9]+\}$ ]] || ! kill -0 "$agent_pid" 2>/dev/null
}
wait_for 30 port_announced || true
[[ $(head -n 1 "$run/agent.out") =~ ^\{\"fileServicePort\":([0-9]+)\}$ ]] || {
  cat "$run/agent.out" >&2
  fail "the installed agent announced no port"
}
export KELVRA_PORT=${BASH_REMATCH[1]}
[[ $(readlink "/proc/$agent_pid/exe") == "$agent_bin" ]] ||
  fail "the agent that runs is $(readlink "/proc/$agent_pid/exe"), not the installed $agent_bin"
say "installed agent: pid $agent_pid, control port $KELVRA_PORT"

ctl() {
  local out
  out=$("$ctl_bin" "$@" 2>&1) || fail "kelvra-ctl $1 failed: $out"
  printf '%s' "$out"
}
reply=$(ctl login --worker "$worker_url" --pc "$desktop_url" --uid "$uid")
[[ $reply == ok || $reply == ok:* ]] || fail "login: $reply"
reply=$(ctl add "$folder" --id 1 --cloud "Package test")
[[ $reply == ok || $reply == ok:* ]] || fail "add: $reply"

# The entries the worker must hold: everything in the folder.
expected=$(cd "$folder" && find . -mindepth 1 | sed "s|^\.|$folder|" | sort)
expected_count=$(wc -l <<<"$expected")
# all_at_worker: true once the folder's scan has ended and the worker
# accepted every entry of it, with the right key.
all_at_worker() {
  local status tasks
  status=$("$ctl_bin" status --raw 2>/dev/null) || return 1
  [[ $status == *'"state":"idle"'* && $status == *'"scanEnded":"'* ]] || return 1
  tasks=$(peer_get /peerkit/tasks) || return 1
  python3 -c '
import json, sys
tasks = set(json.loads(sys.argv[1])["tasks"])
expected = set(sys.argv[2].splitlines())
sys.exit(0 if expected <= tasks else 1)' "$tasks" "$expected"
}
if ! wait_for 60 all_at_worker; then
  "$ctl_bin" status >&2 || true
  peer_get /peerkit/tasks >&2 || true
  fail "the folder's $expected_count entries did not all reach the upload worker within 60 s"
fi
stats=$(peer_get /peerkit/stats)
[[ $stats == *'"badKey":0'* ]] || fail "the worker refused keys: $stats"
say "folder: all $expected_count entries at the upload worker ($stats)"

reply=$(ctl quit)
[[ $reply == ok || $reply == ok:* ]] || fail "quit: $reply"
agent_gone() { ! kill -0 "$agent_pid" 2>/dev/null; }
wait_for 30 agent_gone || fail "the agent did not exit within 30 s of quit"
status=0
wait "$agent_pid" || status=$?
((status == 0)) || fail "the agent exited with status $status"
log="$home/Library/Application Support/kelvra/CPP/Logs/backup.provider.log"
exit_line="------备份盘进程退出------"
[[ -f $log ]] || fail "the agent wrote no log at $log"
grep -qF -- "$exit_line" "$log" || fail "the agent's log has no exit line; it ends: $(tail -n 3 "$log")"
say "quit: the agent exited with status 0 and logged its exit line"
stop_pid "$peers_pid"
say "passed"
