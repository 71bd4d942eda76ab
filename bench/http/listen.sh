#!/usr/bin/env bash
# Listen fan-out: N open /listen/* streams that read every event while wrk PUTs 64-byte bodies to
# volatile worlds, beside the same PUT run with no stream open. Reports the PUT rates, the events
# the streams received per second, how many streams were told of a lag, and the server's resident
# memory per open stream. Everything listens on 127.0.0.1; every process started here is stopped
# on exit.
# Usage: bench/http/listen.sh [build-dir]   (default: build-bench, configured as Release)
# Env: BENCH_SECONDS (10), BENCH_THREADS (4), BENCH_CONNECTIONS (64), BENCH_STREAMS (1000),
#      BENCH_SKIP_BUILD=1 to use an existing build.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build-bench}"
seconds="${BENCH_SECONDS:-10}"
threads="${BENCH_THREADS:-4}"
connections="${BENCH_CONNECTIONS:-64}"
streams="${BENCH_STREAMS:-1000}"
worlds=64

need_pkgs=()
command -v wrk >/dev/null || need_pkgs+=(wrk)
command -v cc >/dev/null || need_pkgs+=(gcc)
command -v python3 >/dev/null || need_pkgs+=(python3)

# Every stream is a descriptor in the client and one in the server.
want_files=$((streams + connections + 256))
if [ "$(ulimit -n)" -lt "$want_files" ]; then
  ulimit -n "$want_files" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
[ "$(ulimit -n)" -ge "$want_files" ] || {
  echo "open-file limit $(ulimit -n) is below the $want_files needed" >&2
  exit 1
}

source "$here/common.sh"
install_packages "${need_pkgs[@]}"

build_server
cc -O2 -o "$work/listen_fanout" "$here/listen_fanout.c"

machine
echo "wrk: $threads threads x $connections connections, ${seconds}s; streams: $streams"

mkdir -p "$work/data"
start_server "$work/data" QUARNEL_MAX_LISTEN_CONNECTIONS=$((streams + 16))

put_run() {  # output file
  BENCH_WRITE_TOKEN="$token" BENCH_WORLDS="$worlds" BENCH_PREFIX=/tmp/w BENCH_BODY_BYTES=64 \
    wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$here/put.lua" \
    "http://127.0.0.1:$port" >"$1"
}

put_run "$work/put-alone.txt"
sleep 1
rss_before="$(rss_kib "$server_pid")"

"$work/listen_fanout" "$port" "$streams" '*' "$work/ready" >"$work/fanout.txt" 2>&1 &
fanout_pid=$!
pids+=("$fanout_pid")
for _ in $(seq 300); do
  [ -e "$work/ready" ] && break
  kill -0 "$fanout_pid" 2>/dev/null || { cat "$work/fanout.txt" >&2; exit 1; }
  sleep 0.1
done
[ -e "$work/ready" ] || { echo "streams did not open" >&2; exit 1; }
sleep 1
rss_streams="$(rss_kib "$server_pid")"

put_run "$work/put-streams.txt"
rss_after="$(rss_kib "$server_pid")"
catch_up=3  # the streams take what is still on its way
sleep "$catch_up"
kill -TERM "$fanout_pid"
wait "$fanout_pid" || true

# Ctrl-C with nothing open any more: the server drains and exits 0.
kill -INT "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?

for f in put-alone put-streams; do
  echo "--- wrk $f"
  cat "$work/$f.txt"
done
echo "--- fan-out client: $(cat "$work/fanout.txt")"

alone="$(wrk_rps "$work/put-alone.txt")"
with="$(wrk_rps "$work/put-streams.txt")"
read -r events lagged lag_events <<<"$(sed -n \
  's/.* events=\([0-9]*\) lag_events=\([0-9]*\) lagged_streams=\([0-9]*\).*/\1 \3 \2/p' \
  "$work/fanout.txt")"
echo
echo "== summary"
awk -v a="$alone" -v w="$with" 'BEGIN { printf "PUT 64 B volatile  %10s req/s alone   %10s req/s with streams   ratio %.2f (goal >= 0.8)\n", a, w, (a > 0 ? w / a : 0) }'
puts="$(awk '/requests in/ {print $1}' "$work/put-streams.txt")"
awk -v e="$events" -v s="$((seconds + catch_up))" -v n="$streams" -v p="$puts" 'BEGIN { printf "events delivered   %10.0f /s to %d streams over the run and %ss after it: %d of %d published x streams (%.0f%%)\n", e / s, n, s - '"$seconds"', e, p * n, (p > 0 ? 100 * e / (p * n) : 0) }'
echo "streams told of a lag: $lagged of $streams ($lag_events lag events)"
awk -v b="$rss_before" -v a="$rss_streams" -v n="$streams" -v x="$rss_after" 'BEGIN { printf "RSS %d KiB before streams, %d KiB with %d idle streams: %.1f KiB per stream (goal < 32); %d KiB after the run\n", b, a, n, (a - b) / n, x }'
echo "server exit status after Ctrl-C: $server_status"
