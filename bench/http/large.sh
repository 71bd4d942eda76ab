#!/usr/bin/env bash
# Peak resident memory (VmHWM) of the server around one large world: one PUT of it, then 16
# concurrent full GETs of it, each run on a freshly started server over the same data, so that
# each peak is that run's own. Everything listens on 127.0.0.1 only; every process started here
# is stopped on exit.
# Usage: bench/http/large.sh [build-dir]   (default: build-bench, configured as Release)
# Env: LARGE_MIB (default 60), LARGE_READERS (16), LARGE_RATE (curl --limit-rate per reader,
#      default 100M; slower readers overlap longer), BENCH_SKIP_BUILD=1 to use an existing build.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build-bench}"
mib="${LARGE_MIB:-60}"
readers="${LARGE_READERS:-16}"
rate="${LARGE_RATE:-100M}"

source "$here/common.sh"

build_server

hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

mkdir -p "$work/data"
start_large() {  # sets url
  start_server "$work/data" QUARNEL_MAX_WORLD_BYTES=$(((mib + 1) * 1024 * 1024))
  url="http://127.0.0.1:$port/bench/large"
  sleep 1
}

body_bytes=$((mib * 1024 * 1024))
head -c "$body_bytes" /dev/urandom >"$work/body"
machine
echo "body: $mib MiB ($body_bytes bytes); $readers readers at $rate each"

# --- one PUT ----------------------------------------------------------------------------------
start_large
idle_put="$(rss_kib "$server_pid")"
code="$(curl -sS -m 120 -o "$work/put.txt" -w '%{http_code}' -X PUT \
  -H "Authorization: Bearer $token" --data-binary @"$work/body" "$url")"
[ "$code" = 201 ] || { echo "PUT answered $code: $(cat "$work/put.txt")" >&2; exit 1; }
put_hwm="$(hwm_kib "$server_pid")"
stop_server

# --- concurrent GETs of the unchanged world ---------------------------------------------------
start_large
idle_get="$(rss_kib "$server_pid")"
get_pids=()
for i in $(seq "$readers"); do
  curl -fsS -m 300 --limit-rate "$rate" -o "$work/got-$i" "$url" &
  get_pids+=("$!")
done
for pid in "${get_pids[@]}"; do wait "$pid"; done
get_hwm="$(hwm_kib "$server_pid")"
for i in $(seq "$readers"); do
  cmp -s "$work/body" "$work/got-$i" || { echo "reader $i got other bytes" >&2; exit 1; }
done
stop_server

body_kib=$((body_bytes / 1024))
echo
echo "== summary (KiB)"
printf 'PUT  idle %8s  peak %8s  peak/body %s (goal < 2)  growth/body %s\n' "$idle_put" \
  "$put_hwm" "$(ratio "$put_hwm" "$body_kib")" "$(ratio "$((put_hwm - idle_put))" "$body_kib")"
printf 'GETx%-3s idle %8s  peak %8s  peak/body %s (goal < 3)  growth/body %s\n' "$readers" \
  "$idle_get" "$get_hwm" "$(ratio "$get_hwm" "$body_kib")" \
  "$(ratio "$((get_hwm - idle_get))" "$body_kib")"
