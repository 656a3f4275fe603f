#!/usr/bin/env bash
# The whole road on one machine: the peer kit (push host, upload worker,
# desktop worker) and the agent, a sample folder registered for backup, its
# full scan followed through the agent's status command, one changed file
# arriving in the next change cycle, the upload worker failing for a while
# (the change waits, then goes out once it is back), a folder statistics
# report, the status table, and a clean quit. Run it again and the rescan
# submits nothing: the worker recorded every entry the first time.
#
#   scripts/demo.sh
#
# Settings (environment):
#   KELVRA_DEMO_BUILD_DIR   use the binaries of this build directory; skips
#                           installing packages and building
#   KELVRA_DEMO_HOME        the demo home (default: demo-home/ in the work tree;
#                           for a work tree in the temporary directory, which
#                           the agent skips, kelvra-demo/ in $XDG_STATE_HOME
#                           or ~/.local/state)
#   KELVRA_DEMO_AGENT_NAME  the agent's process name (default
#                           KelvraBackupProvider; the agent ends other
#                           processes of its user with the same name)
#   KELVRA_CLIENT_SECRET    the client secret shared by the agent and the
#                           peer kit (default: a demo secret)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The agent never backs up anything in the temporary directory, whichever
# name it is reached by.
temp_dir=${TMPDIR:-/tmp}
temp_dir=${temp_dir%/}
[[ -n $temp_dir ]] || temp_dir=/tmp
temp_real=$(cd "$temp_dir" 2>/dev/null && pwd -P) || temp_real=$temp_dir
in_temp() {
  local real
  real=$(cd "$1" && pwd -P)
  [[ $1 == "$temp_dir" || $1 == "$temp_dir"/* || $real == "$temp_real" || $real == "$temp_real"/* ]]
}

home_note=""
if [[ -n ${KELVRA_DEMO_HOME:-} ]]; then
  home=$KELVRA_DEMO_HOME
elif in_temp "$root"; then
  home=${XDG_STATE_HOME:-${HOME:-}/.local/state}/kelvra-demo
  home_note="the work tree lies in the temporary directory $temp_dir, which the agent skips: the demo home is $home"
else
  home=$root/demo-home
fi
mkdir -p "$home"
home=$(cd "$home" && pwd)
run="$home/run"
mkdir -p "$run"
sample="$home/sample"
uid=1001
agent_name=${KELVRA_DEMO_AGENT_NAME:-KelvraBackupProvider}
export KELVRA_CLIENT_SECRET=${KELVRA_CLIENT_SECRET:-kelvra-demo-secret-0123456789abcdefgh}
agent_log="$home/Library/Application Support/kelvra/CPP/Logs/backup.provider.log"
events_log="$home/peers.log"
exit_line="------备份盘进程退出------"
scan_end_line="[静态备份线程] 检索备份结束."

say() { printf '%s\n' "$*"; }
fail() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}
now() { printf '%s' "$EPOCHREALTIME"; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# ---- the processes this script starts, ended by pid on any exit ----------
started=()
stop_pid() {
  local pid=$1 waited=0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && ((waited < 50)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in "${started[@]}"; do stop_pid "$pid"; done
  exit "$status"
}
trap cleanup EXIT
trap 'printf "\ndemo: interrupted; ending what it started\n" >&2; exit 130' INT
trap 'printf "demo: terminated; ending what it started\n" >&2; exit 143' TERM

if in_temp "$home"; then
  fail "the demo home $home lies in the temporary directory $temp_dir, which the agent skips; choose another KELVRA_DEMO_HOME"
fi
[[ -z $home_note ]] || say "$home_note"

# ---- binaries -------------------------------------------------------------
if [[ -n ${KELVRA_DEMO_BUILD_DIR:-} ]]; then
  build=$(cd "$KELVRA_DEMO_BUILD_DIR" && pwd)
else
  build="$root/build/normal"
  "$root/scripts/install-deps.sh"
  say "building (scripts/build.sh normal; output in $run/build.log) ..."
  if ! "$root/scripts/build.sh" normal >"$run/build.log" 2>&1; then
    tail -n 20 "$run/build.log" >&2
    fail "the build failed; see $run/build.log"
  fi
fi
agent_binary="$build/KelvraBackupProvider"
peers="$build/tools/peers/kelvra-peers"
ctl_binary="$build/tools/ctl/kelvra-ctl"
for binary in "$agent_binary" "$peers" "$ctl_binary"; do
  [[ -x $binary ]] || fail "missing $binary (build it, or point KELVRA_DEMO_BUILD_DIR at a build)"
done
# ctl ARGS...: runs one command; the demo stops when the agent says no.
ctl() {
  local out
  out=$("$ctl_binary" "$@") || fail "kelvra-ctl $1 failed: $out"
  printf '%s' "$out"
}

# ---- HTTP to the peer kit, with bash's own sockets ------------------------
# peer_request METHOD PORT PATH [BODY]: prints the reply body.
peer_request() {
  local method=$1 port=$2 path=$3 body=${4:-} fd reply=""
  { exec {fd}<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || return 1
  printf '%s %s HTTP/1.0\r\nHost: 127.0.0.1:%s\r\nContent-Length: %s\r\n\r\n%s' \
    "$method" "$path" "$port" "${#body}" "$body" >&"$fd"
  IFS= read -r -d '' -t 10 -u "$fd" reply || true
  exec {fd}>&-
  [[ $reply == *$'\r\n\r\n'* ]] || return 1
  printf '%s' "${reply#*$'\r\n\r\n'}"
}
# json_number JSON KEY: the first integer member KEY of a flat JSON text.
json_number() {
  local pattern="\"$2\":([0-9]+)"
  [[ $1 =~ $pattern ]] && printf '%s' "${BASH_REMATCH[1]}" || printf '0'
}
# json_string JSON KEY: the first string member KEY.
json_string() {
  local pattern="\"$2\":\"([^\"]*)\""
  [[ $1 =~ $pattern ]] && printf '%s' "${BASH_REMATCH[1]}" || printf ''
}
worker_stats() { peer_request GET "$worker_port" /peerkit/stats; }
worker_mode() { peer_request POST "$worker_port" /peerkit/mode "$1" >/dev/null; }
# The agent's status report (one folder in this demo, so a folder's members
# are the first of their names).
agent_status() { "$ctl_binary" status --raw 2>/dev/null || true; }

# ---- the sample folder: created once, then kept ---------------------------
if [[ ! -d $sample ]]; then
  say "creating the sample folder $sample (once) ..."
  partial="$home/sample.partial"
  rm -rf "$partial"
  for area in documents photos music projects notes archive; do
    for set in 1 2 3 4 5 6; do
      dir="$partial/$area/set-$set"
      mkdir -p "$dir/drafts"
      for i in $(seq -w 1 70); do
        printf 'demo %s %s %s\n%*s\n' "$area" "$set" "$i" $(((10#$i * 53 + set * 211) % 4000)) '' >"$dir/file-$i.txt"
      done
      for i in $(seq -w 1 10); do
        printf 'draft %s\n' "$i" >"$dir/drafts/draft-$i.md"
      done
    done
  done
  # An older time, as a folder that has been around a while would have.
  find "$partial" -exec touch -h -d "@$(($(date +%s) - 86400))" {} +
  mv "$partial" "$sample"
fi
sample_files=$(find "$sample" -type f | wc -l)
sample_dirs=$(find "$sample" -mindepth 1 -type d | wc -l)
sample_entries=$((sample_files + sample_dirs))
say "demo home:     $home"
say "sample folder: $sample ($sample_files files in $sample_dirs folders)"

# ---- the peer kit ---------------------------------------------------------
# Emptied before the start: the started process makes its redirections
# itself, maybe after the first look for the announcement.
: >"$run/peers.out"
"$peers" --home "$home" --uid "$uid" --log "$events_log" >"$run/peers.out" 2>"$run/peers.err" &
started+=($!)
peers_pid=$!
announcement=""
for _ in $(seq 100); do
  IFS= read -r announcement <"$run/peers.out" 2>/dev/null || true
  [[ -n $announcement ]] && break
  kill -0 "$peers_pid" 2>/dev/null || break
  sleep 0.1
done
pattern='^\{"push":"(ws://[^"]+)","worker":"(http://[^"]+)","desktop":"(http://[^"]+)"\}$'
if [[ ! $announcement =~ $pattern ]]; then
  cat "$run/peers.err" >&2
  fail "the peer kit did not start"
fi
push_uri=${BASH_REMATCH[1]}
worker_url=${BASH_REMATCH[2]}
desktop_url=${BASH_REMATCH[3]}
worker_port=${worker_url##*:}
desktop_port=${desktop_url##*:}
say "peer kit:      push $push_uri, upload worker $worker_url, desktop worker $desktop_url"

# ---- the agent ------------------------------------------------------------
agent=$agent_binary
if [[ $agent_name != KelvraBackupProvider ]]; then
  agent="$run/$agent_name"
  ln -sfn "$agent_binary" "$agent"
fi
log_offset=0
[[ -f $agent_log ]] && log_offset=$(stat -c %s "$agent_log")
# What the agent logged in this run (all of it after a rotation).
new_log() {
  [[ -f $agent_log ]] || return 0
  local from=$log_offset
  (($(stat -c %s "$agent_log") < from)) && from=0
  tail -c +"$((from + 1))" "$agent_log" 2>/dev/null || true
}
log_has() {
  local text
  text=$(new_log)
  [[ $text == *"$1"* ]]
}

# Emptied here, not by the redirection below: that one is made by the
# started process, which may come after the first look for the port and
# leave the previous run's announcement to be read.
: >"$run/agent.out"
KELVRA_BACKUP_HOME="$home" KELVRA_LOG_FLUSH_SECONDS=1 \
  "$agent" "{\"wHost\":\"$push_uri\"}" 1 >"$run/agent.out" 2>&1 &
started+=($!)
agent_pid=$!
port=""
for _ in $(seq 150); do
  if [[ $(head -n 1 "$run/agent.out" 2>/dev/null) =~ ^\{\"fileServicePort\":([0-9]+)\}$ ]]; then
    port=${BASH_REMATCH[1]}
    break
  fi
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n $port ]] || fail "the agent announced no port (see $run/agent.out and $agent_log)"
export KELVRA_PORT=$port
say "agent:         pid $agent_pid, control port $port"

reply=$(ctl login --worker "$worker_url" --pc "$desktop_url" --uid "$uid")
say "login:         $reply (uid $uid)"

# ---- the full scan --------------------------------------------------------
started_at=$(now)
reply=$(ctl add "$sample" --id 1 --cloud "Demo sample")
say "add:           $reply"
# Followed through the agent's status command: the folder's counts move
# while it is scanned, and the scan has ended once it is idle with an end time.
scan_done=0
for _ in $(seq 1200); do
  status=$(agent_status)
  if [[ -t 1 ]]; then
    printf '\rfull scan:     %s: %d of %d entries walked, %d submitted, %d left out as uploaded before ' \
      "$(json_string "$status" state)" "$(json_number "$status" walked)" "$sample_entries" \
      "$(json_number "$status" submitted)" "$(json_number "$status" leftOut)"
  fi
  if [[ $(json_string "$status" state) == idle && $status == *'"scanEnded":"'* ]]; then
    scan_done=1
    break
  fi
  sleep 0.25
done
[[ -t 1 ]] && printf '\r\033[K'
((scan_done)) || fail "the full scan did not finish within 5 minutes (see $agent_log)"
# The log is flushed every second: its closing line follows.
for _ in $(seq 50); do
  log_has "$scan_end_line" && break
  sleep 0.1
done
log_has "$scan_end_line" || fail "the status says the scan ended, the log does not"
walked=$(json_number "$status" walked)
submitted=$(json_number "$status" submitted)
left_out=$(json_number "$status" leftOut)
stats=$(worker_stats) || fail "the upload worker does not answer"
tasks=$(json_number "$stats" tasks)
batches=$(json_number "$stats" accepted)
((submitted == tasks)) || fail "the status says $submitted entries were submitted, the worker received $tasks"
status_line="status:        $walked entries walked, $submitted submitted, $left_out left out as uploaded before"
status_line+=" (the worker received $tasks)"
if ((tasks == 0)); then
  say "full scan:     nothing new was submitted: the worker recorded all $sample_entries entries in an earlier run"
else
  say "full scan:     $tasks of $sample_entries entries submitted in $batches" \
    "$( ((batches == 1)) && echo batch || echo batches) ($(seconds_since "$started_at") s)"
fi

say "$status_line"

# ---- one changed file, picked up by the next change cycle -----------------
changed="$sample/notes/set-1/file-01.txt"
printf 'changed by the demo at %s\n' "$(date '+%F %T')" >>"$changed"
changed_at=$(now)
# The path's occurrences among the accepted tasks so far (the scan's, if any).
occurrences() {
  local listing
  listing=$(peer_request GET "$worker_port" /peerkit/tasks || true)
  { grep -oF "\"$changed\"" <<<"$listing" || true; } | wc -l
}
seen_before=$(occurrences)
before=$tasks
say "change:        appended a line to ${changed#"$home"/}; waiting for the next change cycle ..."
arrived=0
for _ in $(seq 240); do
  if (($(occurrences) > seen_before)); then
    arrived=1
    break
  fi
  sleep 0.25
done
((arrived)) || fail "the change did not arrive within 60 s (see $agent_log)"
stats=$(worker_stats) || fail "the upload worker does not answer"
cycle=$(($(json_number "$stats" tasks) - before))
say "change cycle:  ${changed#"$home"/} arrived $(seconds_since "$changed_at") s later" \
  "($cycle $( ((cycle == 1)) && echo entry || echo entries) submitted)"

# ---- the worker down for a while: the change waits, then goes out ---------
worker_mode fail || fail "the peer kit does not take a worker mode"
printf 'changed while the worker was down, %s\n' "$(date '+%F %T')" >>"$changed"
say "worker down:   the upload worker answers 500 from now on; appended another line ..."
waiting=0
for _ in $(seq 240); do
  status=$(agent_status)
  waiting=$(json_number "$status" waiting)
  ((waiting > 0 && $(json_number "$status" consecutiveFailures) > 0)) && break
  sleep 0.25
done
((waiting > 0)) || fail "the status never showed the change waiting (see $agent_log)"
say "status:        $waiting $( ((waiting == 1)) && echo entry || echo entries) waiting for a retry;" \
  "$(json_number "$status" consecutiveFailures) failed request(s) in a row, last: $(json_string "$status" lastFailure)"
worker_mode accept || fail "the peer kit does not take a worker mode"
back_at=$(now)
for _ in $(seq 240); do
  status=$(agent_status)
  waiting=$(json_number "$status" waiting)
  ((waiting == 0)) && break
  sleep 0.25
done
((waiting == 0)) || fail "the waiting entries did not go out within 60 s of the worker's return (see $agent_log)"
say "worker back:   the upload worker accepts again; $(seconds_since "$back_at") s later the status shows 0 entries waiting"

# ---- folder statistics ----------------------------------------------------
reply=$(ctl query "$sample")
say "query:         $reply"
report=""
for _ in $(seq 120); do
  reports=$(peer_request GET "$desktop_port" /peerkit/reports || true)
  if [[ $reports =~ \"fileCount\":([0-9]+),\"totalSize\":([0-9]+) ]]; then
    report="${BASH_REMATCH[1]} files, ${BASH_REMATCH[2]} bytes"
    break
  fi
  sleep 0.25
done
[[ -n $report ]] || fail "no statistics report reached the desktop worker within 30 s"
say "report:        the desktop worker received: ${sample#"$home"/}: $report"

# ---- the status table -----------------------------------------------------
say "status table (kelvra-ctl status; kelvra-ctl status --watch follows it live):"
"$ctl_binary" status | sed 's/^/  /' || fail "kelvra-ctl status failed"

# ---- quit -----------------------------------------------------------------
reply=$(ctl quit)
say "quit:          $reply"
for _ in $(seq 300); do
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$agent_pid" 2>/dev/null; then fail "the agent did not exit within 30 s"; fi
wait "$agent_pid" || fail "the agent exited with status $?"
for _ in $(seq 50); do
  log_has "$exit_line" && break
  sleep 0.1
done
log_has "$exit_line" || fail "the agent's log has no exit line"
say "agent:         exited; its log ends with its exit line"
stop_pid "$peers_pid"
say "peer kit:      stopped"
say "agent log:     $agent_log"
say "peer events:   $events_log"
