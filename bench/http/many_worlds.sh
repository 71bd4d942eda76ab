#!/usr/bin/env bash
# Many small worlds: what GETs of worlds drawn at random cost while the read cache keeps only some
# of their connections, beside a bare C program doing the same reads in the same run. Seeds
# BENCH_WORLDS worlds of 100 bytes, restarts the server with default settings, reads every world
# once with BENCH_CLIENTS clients (resident memory and descriptors before and after, and per cached
# connection), runs wrk GETs over the same worlds drawn at random and then of one world. Then, on a
# copy of the data root with the server stopped, bare_many_reads.c with 8 threads: each read opens
# its world, runs the read transaction and closes it (kept 0), and the same keeping as many
# connections as the server keeps; each both with SQLite's default VFS read-only ("ro") and with the
# "unix-excl" VFS read-write and query_only ("excl"). Last, on a fresh data root, one PUT and one
# GET of a BENCH_LARGE_MIB world (time and peak resident memory). Everything listens on 127.0.0.1;
# every process started here is stopped on exit.
# Usage: bench/http/many_worlds.sh [build-dir]   (default: build-bench, configured as Release)
# Env: BENCH_WORLDS (10000), BENCH_CLIENTS (8), BENCH_SECONDS (10), BENCH_THREADS (4),
#      BENCH_CONNECTIONS (64), BENCH_LARGE_MIB (60, 0 skips), BENCH_SKIP_BUILD=1 to use an
#      existing build, BENCH_DATA=dir to keep the seeded worlds there for the next run,
#      BENCH_READ_CACHE=n to start the server with QUARNEL_READ_CACHE_MAX_ENTRIES=n,
#      BENCH_CPUS=list to pin the server and the bare program to those processors (taskset),
#      BENCH_BARE=0 to leave the bare program out.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build-bench}"
worlds="${BENCH_WORLDS:-10000}"
clients="${BENCH_CLIENTS:-8}"
seconds="${BENCH_SECONDS:-10}"
threads="${BENCH_THREADS:-4}"
connections="${BENCH_CONNECTIONS:-64}"
large_mib="${BENCH_LARGE_MIB:-60}"
bare="${BENCH_BARE:-1}"
pin=()
[ -z "${BENCH_CPUS:-}" ] || pin=(taskset -c "$BENCH_CPUS")
server_env=()
[ -z "${BENCH_READ_CACHE:-}" ] || server_env=(QUARNEL_READ_CACHE_MAX_ENTRIES="$BENCH_READ_CACHE")

need_pkgs=()
command -v wrk >/dev/null || need_pkgs+=(wrk)
command -v curl >/dev/null || need_pkgs+=(curl)
command -v python3 >/dev/null || need_pkgs+=(python3)

source "$here/common.sh"
install_packages "${need_pkgs[@]}"

build_server
if [ "${#pin[@]}" -gt 0 ]; then  # start_server runs $server_bin: run it pinned
  printf '#!/bin/sh\nexec %s "%s"\n' "${pin[*]}" "$server_bin" >"$work/pinned-server"
  chmod +x "$work/pinned-server"
  server_bin="$work/pinned-server"
fi
wrk_pct() { awk -v p="$1%" '$1 == p {print $2}' "$2"; }  # percent file: wrk's --latency line

echo "$(machine) open-file limit=$(ulimit -n)"

data="${BENCH_DATA:-$work/data}"
seeded="$data.seeded-$worlds"
mkdir -p "$data"

descriptors() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system, clock ticks
kib_of() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
pool_value() {  # name: a line of /proc/pool
  curl -fsS -m 10 -H "Authorization: Bearer $token" "http://127.0.0.1:$port/proc/pool" |
    awk -v n="$1" '$1 == n {print $2}'
}

if [ ! -e "$seeded" ]; then
  start_server "$data"
  python3 "$here/many_worlds.py" seed "$port" "$worlds" 32 100 "$token" | tee "$work/seed.txt"
  stop_server
  touch "$seeded"
fi

# Default settings, read cache empty.
start_server "$data" "${server_env[@]}"
sleep 1
rss_idle="$(kib_of "$server_pid" VmRSS)"
fds_idle="$(descriptors "$server_pid")"
python3 "$here/many_worlds.py" read "$port" "$worlds" "$clients" >"$work/read.txt"
sleep 1
rss_read="$(kib_of "$server_pid" VmRSS)"
fds_read="$(descriptors "$server_pid")"
entries="$(pool_value read_cache_entries)"
max_entries="$(pool_value read_cache_max_entries)"

ticks_before="$(cpu_ticks "$server_pid")"
BENCH_WORLDS="$worlds" wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
  -s "$here/get_random.lua" "http://127.0.0.1:$port" >"$work/random.txt"
ticks_random="$(($(cpu_ticks "$server_pid") - ticks_before))"
rss_random="$(kib_of "$server_pid" VmRSS)"
fds_random="$(descriptors "$server_pid")"
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
  "http://127.0.0.1:$port/bench/m0" >"$work/one.txt"
stop_server

# The bare reads, on a copy of the stopped server's data root (the "excl" runs change its files).
bare_lines=()
if [ "$bare" = 1 ]; then
  cc -O2 -o "$work/bare_many_reads" "$here/bare_many_reads.c" -lsqlite3 -lpthread
  for mode in ro excl; do
    for kept in 0 "$max_entries"; do
      rm -rf "$work/bare-data"
      cp -a "$data" "$work/bare-data"
      bare_lines+=("$("${pin[@]}" "$work/bare_many_reads" "$work/bare-data" 8 "$seconds" "$kept" \
        "$mode" 2>/dev/null) load=$(load)")
    done
  done
  rm -rf "$work/bare-data"
fi

# One large world on a data root of its own.
large_line="large world skipped"
if [ "$large_mib" -gt 0 ]; then
  mkdir -p "$work/large"
  head -c "$((large_mib * 1024 * 1024))" /dev/urandom >"$work/body-large"
  start_server "$work/large"
  sleep 1
  hwm_idle="$(kib_of "$server_pid" VmHWM)"
  put_s="$(curl -sS -m 300 -o /dev/null -w '%{http_code} %{time_total}' -X PUT \
    -H "Authorization: Bearer $token" --data-binary @"$work/body-large" \
    "http://127.0.0.1:$port/bench/large")"
  hwm_put="$(kib_of "$server_pid" VmHWM)"
  get_s="$(curl -sS -m 300 -o "$work/got-large" -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:$port/bench/large")"
  hwm_get="$(kib_of "$server_pid" VmHWM)"
  cmp -s "$work/body-large" "$work/got-large" || { echo "large GET differs from the PUT" >&2; exit 1; }
  stop_server
  large_line="$(printf 'large world %d MiB: PUT %s s (answer %s), GET %s s (answer %s); peak RSS %d KiB idle, %d after PUT, %d after GET' \
    "$large_mib" "${put_s#* }" "${put_s%% *}" "${get_s#* }" "${get_s%% *}" "$hwm_idle" "$hwm_put" "$hwm_get")"
fi

[ ! -e "$work/seed.txt" ] || echo "--- seed: $(cat "$work/seed.txt")"
echo "--- first reads: $(cat "$work/read.txt")"
echo "--- wrk random GETs over $worlds worlds"
cat "$work/random.txt"
echo "--- wrk GETs of one world"
cat "$work/one.txt"

echo
echo "== summary (load $(cut -d' ' -f1-3 /proc/loadavg))"
read -r read_rate read_mean read_p50 read_p99 <<<"$(sed -n \
  's/.* rate=\([0-9.]*\) mean_ms=\([0-9.]*\) p50_ms=\([0-9.]*\) p99_ms=\([0-9.]*\).*/\1 \2 \3 \4/p' \
  "$work/read.txt")"
echo "first reads of $worlds worlds, $clients clients: $read_rate req/s, mean $read_mean ms, p50 $read_p50 ms, p99 $read_p99 ms"
awk -v i="$rss_idle" -v r="$rss_read" -v e="$entries" -v m="$max_entries" -v fi="$fds_idle" \
  -v fr="$fds_read" 'BEGIN { printf "RSS %d KiB idle, %d KiB after reading every world once (%.1f MiB): %d cached connections (limit %d), %.1f KiB per entry (goal < 32); descriptors %d idle, %d after\n", i, r, r / 1024, e, m, (e > 0 ? (r - i) / e : 0), fi, fr }'
random_requests="$(awk '/requests in/ {print $1}' "$work/random.txt")"
printf 'wrk GETs over %d random worlds: %s req/s, p50 %s, p99 %s, server cpu %s us/GET; RSS %d KiB, descriptors %d after\n' \
  "$worlds" "$(wrk_rps "$work/random.txt")" "$(wrk_pct 50 "$work/random.txt")" \
  "$(wrk_pct 99 "$work/random.txt")" \
  "$(awk -v t="$ticks_random" -v n="$random_requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f", (n > 0 ? t / hz * 1e6 / n : 0) }')" "$rss_random" "$fds_random"
printf 'wrk GETs of one world: %s req/s, p50 %s, p99 %s\n' "$(wrk_rps "$work/one.txt")" \
  "$(wrk_pct 50 "$work/one.txt")" "$(wrk_pct 99 "$work/one.txt")"
best=0
for line in "${bare_lines[@]}"; do
  echo "bare: $line"
  rate="$(sed -n 's/.* rate=\([0-9]*\) .*/\1/p' <<<"$line")"
  [ "${rate:-0}" -le "$best" ] || best="$rate"
done
[ "$bare" != 1 ] || echo "random GETs / better bare variant: $(ratio "$(wrk_rps "$work/random.txt")" "$best") (goal >= 0.8)"
echo "$large_line"
