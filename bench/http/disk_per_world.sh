#!/usr/bin/env bash
# Bytes on disk per world: BENCH_WORLDS worlds of 30 bytes are created and read once (so that
# the server keeps readers and writers), then the data root is measured while the server runs,
# after a clean stop (Ctrl-C), and after a restart that writes and reads every world again and
# is then killed (SIGKILL). Each line gives the allocated bytes per world (du), the apparent
# bytes per world and the count of "-wal" and "-shm" files.
# Usage: bench/http/disk_per_world.sh [build-dir]   (default: build-bench, configured as Release)
# Env: BENCH_WORLDS (10000), BENCH_CLIENTS (8), BENCH_SKIP_BUILD=1 to use an existing build.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build-bench}"
worlds="${BENCH_WORLDS:-10000}"
clients="${BENCH_CLIENTS:-8}"

need_pkgs=()
command -v python3 >/dev/null || need_pkgs+=(python3)
source "$here/common.sh"
install_packages "${need_pkgs[@]}"
build_server

echo "$(machine) worlds=$worlds body=30 bytes"
data="$work/data"
mkdir -p "$data"

measure() {  # label
  local allocated apparent logs indexes
  allocated=$(du -s -B1 "$data" | cut -f1)
  apparent=$(du -s -b "$data" | cut -f1)
  logs=$(find "$data" -name '*-wal' | wc -l)
  indexes=$(find "$data" -name '*-shm' | wc -l)
  printf '%-28s %8d B/world allocated  %8d B/world apparent  %6d -wal  %6d -shm\n' "$1" \
    $((allocated / worlds)) $((apparent / worlds)) "$logs" "$indexes"
}

start_server "$data"
python3 "$here/many_worlds.py" seed "$port" "$worlds" "$clients" 30 "$token" >/dev/null
python3 "$here/many_worlds.py" read "$port" "$worlds" "$clients" >/dev/null
measure "running (created, read)"
stop_server
measure "after a clean stop"

start_server "$data"
python3 "$here/many_worlds.py" seed "$port" "$worlds" "$clients" 30 "$token" >/dev/null
python3 "$here/many_worlds.py" read "$port" "$worlds" "$clients" >/dev/null
measure "running (rewritten, read)"
kill -KILL "$server_pid"
wait "$server_pid" 2>/dev/null || true
measure "after a kill"
start_server "$data"
measure "restarted after the kill"
stop_server
measure "after its clean stop"
