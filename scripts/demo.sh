#!/usr/bin/env bash
# Builds the agent and runs it once with a demo home in the work tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" normal
home="$root/demo-home"
mkdir -p "$home"
echo "agent home: $home"
KELVRA_BACKUP_HOME="$home" "$root/build/normal/KelvraBackupProvider" '{"wHost":"ws://127.0.0.1:1/push"}' 1
echo "log: $home/Library/Application Support/kelvra/CPP/Logs/backup.provider.log"
tail -n 5 "$home/Library/Application Support/kelvra/CPP/Logs/backup.provider.log"
