#!/usr/bin/env bash
# Reports beside writes. First /proc/du over BENCH_DU_WORLDS worlds of 10 bytes, timed with curl,
# beside bare_du.c doing the same opens (through the same file layer as the server) and reads on
# the same data root in the same run (five rounds each, interleaved; medians). Then the latency of PUTs to 64 other worlds (wrk with
# put.lua, 2 threads x 8 connections) with no reports, and again while abort_flood.c sends 200
# /proc/du and 20,000 verifications of a world of BENCH_EVENTS events, each request reset at once.
# Everything listens on 127.0.0.1; every process started here is stopped on exit.
# Usage: bench/http/reports.sh [build-dir]   (default: build-bench, configured as Release)
# Env: BENCH_DU_WORLDS ("10000 50000"; empty skips), BENCH_DU_ROUNDS (5), BENCH_EVENTS (8000;
#      0 skips the PUTs), BENCH_SECONDS (15), BENCH_SKIP_BUILD=1 to use an existing build,
#      BENCH_CPUS=list to pin the server and bare_du to those processors (taskset).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build-bench}"
du_worlds="${BENCH_DU_WORLDS-10000 50000}"
du_rounds="${BENCH_DU_ROUNDS:-5}"
events="${BENCH_EVENTS:-8000}"
seconds="${BENCH_SECONDS:-15}"

need_pkgs=()
command -v wrk >/dev/null || need_pkgs+=(wrk)
command -v curl >/dev/null || need_pkgs+=(curl)
command -v gcc >/dev/null || need_pkgs+=(gcc)
command -v python3 >/dev/null || need_pkgs+=(python3)
[ -e /usr/include/sqlite3.h ] || need_pkgs+=(libsqlite3-dev)

source "$here/common.sh"
install_packages "${need_pkgs[@]}"
build_server
pin=()
if [ -n "${BENCH_CPUS:-}" ]; then
  pin_server "$BENCH_CPUS"
  pin=(taskset -c "$BENCH_CPUS")
fi
gcc -O2 -o "$work/bare_du" "$here/bare_du.c" -lsqlite3
gcc -O2 -o "$work/abort_flood" "$here/abort_flood.c"
echo "$(machine) server and bare_du on cpus ${BENCH_CPUS:-any}"

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# A wrk latency percentile ("99%") in milliseconds.
wrk_ms() {
  awk -v p="$2" '$1 == p {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
    print (u == "us" ? v / 1000 : (u == "s" ? v * 1000 : v)) }' "$1"
}
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }

# COUNT worlds home/du/m<i>: one PUT through the server, then its directory copied; start-up
# verifies each chain's links, which never name the world.
seed_copies() {
  local root="$1" count="$2"
  mkdir -p "$root"
  start_server "$root"
  curl -fsS -o /dev/null -X PUT -H "Authorization: Bearer $token" --data-binary 0123456789 \
    "http://127.0.0.1:$port/home/du/m0"
  stop_server
  python3 - "$root" "$count" <<'EOF'
import os, shutil, sys
root, count = sys.argv[1], int(sys.argv[2])
source = os.path.join(root, "home%2Fdu%2Fm0", "universe.db")
for i in range(1, count):
  target = os.path.join(root, "home%%2Fdu%%2Fm%d" % i)
  os.makedirs(target, exist_ok=True)
  shutil.copyfile(source, os.path.join(target, "universe.db"))
EOF
}

du_lines=()
for n in $du_worlds; do
  root="$work/du-$n"
  seed_copies "$root" "$n"
  start_server "$root"
  server_ms=()
  bare_ms=()
  for _ in $(seq "$du_rounds"); do
    server_ms+=("$(curl -fsS -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/proc/du" |
      awk '{print $1 * 1000}')")
    bare_ms+=("$("${pin[@]}" "$work/bare_du" "$root" 1 | awk '{print $6}')")
  done
  stop_server
  s="$(printf '%s\n' "${server_ms[@]}" | median)"
  b="$(printf '%s\n' "${bare_ms[@]}" | median)"
  # Each round's pair ran seconds apart, so its ratio is the one a change of load disturbs least.
  pair_ratios=()
  for i in "${!server_ms[@]}"; do pair_ratios+=("$(ratio "${server_ms[$i]}" "${bare_ms[$i]}")"); done
  du_lines+=("du over $n worlds: server median ${s} ms (${server_ms[*]}), bare median ${b} ms (${bare_ms[*]}), ratio of the medians $(ratio "$s" "$b"), ratio per round (${pair_ratios[*]}), median $(printf '%s\n' "${pair_ratios[@]}" | median)")
  echo "${du_lines[-1]}  load=$(load)"
  rm -rf "$root"
done

if [ "$events" -gt 0 ]; then
  # PUTs beside floods of abandoned reports.
  root="$work/puts"
  mkdir -p "$root"
  start_server "$root"
  python3 - "$port" "$token" "$events" <<'EOF'
import http.client, sys
port, token, events = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
for i in range(events):
    c.request("PUT" if i == 0 else "POST", "/home/hist", b"e", {"Authorization": "Bearer " + token})
    r = c.getresponse()
    r.read()
    if r.status not in (200, 201):
        sys.exit("history write answered %d" % r.status)
EOF
  put_wrk() {
    BENCH_WRITE_TOKEN="$token" BENCH_PREFIX=/bench/p BENCH_BODY_BYTES=100 \
      wrk -t2 -c8 -d"${1}s" --latency -s "$here/put.lua" "http://127.0.0.1:$port" >"$2"
  }
  put_wrk 3 "$work/warm.txt"
  put_wrk "$seconds" "$work/quiet.txt"
  rss_before="$(rss_kib "$server_pid")"
  (
    "$work/abort_flood" "$port" /proc/du 200 200
    "$work/abort_flood" "$port" /proc/audit/home/hist/verify 20000 500
  ) >"$work/flood.txt" &
  flood_pid=$!
  pids+=("$flood_pid")
  put_wrk "$seconds" "$work/flooded.txt"
  wait "$flood_pid"
  sleep 1
  rss_after="$(rss_kib "$server_pid")"
  fds_after="$(fds "$server_pid")"
  df_ms="$(curl -fsS -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/proc/df" |
    awk '{print $1 * 1000}')"
  stop_server

fi

echo
echo "== summary ($(machine))"
for line in "${du_lines[@]}"; do echo "$line"; done
if [ "$events" -gt 0 ]; then
  q50="$(wrk_ms "$work/quiet.txt" 50%)"
  q99="$(wrk_ms "$work/quiet.txt" 99%)"
  f50="$(wrk_ms "$work/flooded.txt" 50%)"
  f99="$(wrk_ms "$work/flooded.txt" 99%)"
  echo "PUT without reports: $(wrk_rps "$work/quiet.txt") req/s, p50 ${q50} ms, p99 ${q99} ms"
  echo "PUT during the floods: $(wrk_rps "$work/flooded.txt") req/s, p50 ${f50} ms, p99 ${f99} ms," \
    "p99 ratio $(ratio "$f99" "$q99")"
  echo "floods: $(tr '\n' ' ' <"$work/flood.txt")"
  echo "after the floods: RSS ${rss_before} -> ${rss_after} KiB, descriptors ${fds_after}," \
    "/proc/df in ${df_ms} ms"
fi
[ ! -e "$work/hangs" ] || echo "hangs: $(cat "$work/hangs")"

