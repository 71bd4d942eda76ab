#!/usr/bin/env bash
# PUT latency beside many slow clients: wrk PUTs 1 KiB bodies over 64 worlds (put.lua) alone, and
# while slow_clients.py holds SLOW_COUNT connections that each announce a 100,000-byte body and
# send one byte of it every 20 s: "GET /home/a" (answered without its body being read), and
# "PUT /home/s<i>" with the write token (a body the server reads, too slow for it). A new client
# is timed with curl every few seconds during each run. Each run starts the server afresh on an
# empty data root, so every run's PUTs walk histories of the same length. 127.0.0.1 only; every
# process started here is stopped on exit.
# Usage: bench/http/slow_clients.sh [build-dir]   (default: build-bench, configured as Release)
# Env: SLOW_COUNT (5000), SLOW_RUNS ("alone get put"), BENCH_SECONDS (25, each wrk run),
#      SLOW_KEEP_OPEN=1 (the slow clients go on sending after an answer or the server's end of
#      stream, to see the server close them; by default they close once the server has),
#      SLOW_LEAD (3, seconds the slow clients get to connect before wrk starts),
#      BENCH_THREADS (2), BENCH_CONNECTIONS (4), BENCH_CPUS=list to pin the server and
#      BENCH_LOAD_CPUS=list to pin wrk, the slow clients and the probes (taskset),
#      BENCH_SKIP_BUILD=1 to use an existing build.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build-bench}"
count="${SLOW_COUNT:-5000}"
runs="${SLOW_RUNS:-alone get put}"
seconds="${BENCH_SECONDS:-25}"
threads="${BENCH_THREADS:-2}"
connections="${BENCH_CONNECTIONS:-4}"
load_pin=()
[ -z "${BENCH_LOAD_CPUS:-}" ] || load_pin=(taskset -c "$BENCH_LOAD_CPUS")

source "$here/common.sh"

build_server
[ -z "${BENCH_CPUS:-}" ] || pin_server "$BENCH_CPUS"
machine
echo "wrk: $threads threads x $connections connections, ${seconds}s; slow clients: $count;" \
  "server cpus: ${BENCH_CPUS:-any}; load cpus: ${BENCH_LOAD_CPUS:-any}"

for run in $runs; do
  rm -rf "$work/data"
  mkdir -p "$work/data"
  start_server "$work/data"
  sleep 1
  echo "=== $run: server open files $(awk '/^Max open files/ {print $4}' "/proc/$server_pid/limits")," \
    "uptime: $(uptime)"
  slow_pid=""
  if [ "$run" != alone ]; then
    # Held for the whole wrk run and a little beyond; the script closes whatever is still open.
    "${load_pin[@]}" python3 "$here/slow_clients.py" --port "$port" --count "$count" \
      --mode "$run" --token "$token" --interval 20 --seconds "$((seconds + 15))" ${SLOW_KEEP_OPEN:+--keep-open} \
      >"$work/slow-$run.txt" 2>&1 &
    slow_pid=$!
    pids+=("$slow_pid")
    sleep "${SLOW_LEAD:-3}"  # the connections open (256 at a time) before wrk starts
  fi
  BENCH_WRITE_TOKEN="$token" "${load_pin[@]}" wrk -t"$threads" -c"$connections" \
    -d"${seconds}s" --latency -s "$here/put.lua" "http://127.0.0.1:$port" >"$work/wrk-$run.txt" &
  wrk_pid=$!
  pids+=("$wrk_pid")
  : >"$work/probe-$run.txt"
  while kill -0 "$wrk_pid" 2>/dev/null; do
    sleep 4
    "${load_pin[@]}" curl -s -o /dev/null -m 10 -w '%{http_code} %{time_total}s' \
      "http://127.0.0.1:$port/home/a" >>"$work/probe-$run.txt" 2>&1 || true
    # and the server's descriptors at that moment
    echo " fds=$(ls "/proc/$server_pid/fd" | wc -l)," >>"$work/probe-$run.txt"
  done
  wait "$wrk_pid" || true
  [ -z "$slow_pid" ] || wait "$slow_pid" || true
  echo "--- wrk ($run)"
  grep -E 'Latency|50%|90%|99%|Requests/sec|non-2xx|requests:' "$work/wrk-$run.txt"
  echo "--- probes ($run): $(tr '\n' ' ' <"$work/probe-$run.txt")"
  if [ -n "$slow_pid" ]; then
    echo "--- slow clients ($run), progress every 5 s:"
    awk 'NR % 5 == 0' "$work/slow-$run.txt" | grep '^t=' || true
    grep -v '^t=' "$work/slow-$run.txt" || true
  fi
  echo "--- server: $(grep -c . "$work/server.log" || true) log lines, fds $(ls "/proc/$server_pid/fd" | wc -l)," \
    "rss $(rss_kib "$server_pid") KiB, uptime after: $(uptime)"
  stop_server
done
echo "--- server log (last lines)"
tail -n 20 "$work/server.log"
