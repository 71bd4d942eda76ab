#!/usr/bin/env bash
# CoAP benchmarks of quarnel-core: GET of a 64-byte persisted world beside a bare UDP echo server
# driven by the same client in the same run, then the same GET of a volatile world (no SQLite, no
# blocking pool) and PUT to volatile worlds. Everything uses 127.0.0.1 only; every process
# started here is stopped on exit and the temporary data root removed.
# Usage: bench/coap/run.sh [build-dir]   (default: build-bench, configured as Release)
# Env: BENCH_SECONDS (default 10), BENCH_SOCKETS (4), BENCH_WINDOW (32), BENCH_SKIP_BUILD=1 to use
#      an existing build (configured with -DQUARNEL_BUILD_BENCHMARKS=ON), BENCH_PERF=1 to record a
#      perf profile of the server during the GET run (printed as a report at the end).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build-bench}"
seconds="${BENCH_SECONDS:-10}"
sockets="${BENCH_SOCKETS:-4}"
window="${BENCH_WINDOW:-32}"

source "$repo/bench/http/common.sh"

if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUARNEL_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j4 --target quarnel-core coap_load udp_echo
fi
server_bin="$build/src/quarnel-core"
load_bin="$build/bench/coap/coap_load"
echo_bin="$build/bench/coap/udp_echo"

free_udp_port() {
  python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_line() {  # file pattern; gives up after 10 s
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}
load() {  # label, then the mode's options
  local label="$1"
  shift
  "$load_bin" --label "$label" --sockets "$sockets" --window "$window" --seconds "$seconds" "$@"
}

echo "machine: nproc=$(nproc) date=$(date -u +%FT%TZ) load=$(cut -d' ' -f1-3 /proc/loadavg)"
echo "client: $sockets sockets x window $window, ${seconds}s after a 1 s warm-up"

# --- quarnel-core ---------------------------------------------------------------------------------
token="bench-write-token"
port="$(free_port)"
coap_port="$(free_udp_port)"
mkdir -p "$work/data"
QUARNEL_KEY="bench-key-0123456789abcdef0123456789abcdef" QUARNEL_WRITE_TOKEN="$token" \
  QUARNEL_DATA="$work/data" QUARNEL_HOST=127.0.0.1 QUARNEL_PORT="$port" \
  QUARNEL_COAP_PORT="$coap_port" "$server_bin" >"$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_port "$port"
wait_line "$work/server.log" "scoap: listening on"

# 64-byte text worlds: a GET reply is 70 bytes (4 header, 1 Content-Format, 1 marker, 64).
head -c 64 /dev/zero | tr '\0' 'q' >"$work/body-64"
for world in bench/get64 tmp/get64; do
  code="$(curl -sS -m 10 -o "$work/seed.txt" -w '%{http_code}' -X PUT \
    -H "Authorization: Bearer $token" -H 'Content-Type: text/plain' \
    --data-binary @"$work/body-64" "http://127.0.0.1:$port/$world")"
  [ "$code" = 201 ] || { echo "seeding $world answered $code: $(cat "$work/seed.txt")" >&2; exit 1; }
done

perf_pid=""
if [ "${BENCH_PERF:-0}" = 1 ]; then
  perf record -F 999 -g -p "$server_pid" -o "$work/perf.data" >/dev/null 2>&1 &
  perf_pid=$!
  pids+=("$perf_pid")
  sleep 0.5
fi
load coap-get --port "$coap_port" --get bench/get64 --expect-bytes 70 >"$work/get.txt"
if [ -n "$perf_pid" ]; then
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
fi
load coap-get-volatile --port "$coap_port" --get tmp/get64 --expect-bytes 70 >"$work/getv.txt"
load coap-put --port "$coap_port" --put tmp/bench --worlds 64 --token "$token" --bytes 64 \
  >"$work/put.txt"

# --- bare UDP echo --------------------------------------------------------------------------------
"$echo_bin" 127.0.0.1 0 >"$work/echo.log" 2>&1 &
pids+=("$!")
wait_line "$work/echo.log" "^port "
echo_port="$(sed -n 's/^port //p' "$work/echo.log")"
load udp-echo --port "$echo_port" --get bench/get64 --expect-bytes 70 >"$work/echo.txt"

cat "$work/echo.txt" "$work/get.txt" "$work/getv.txt" "$work/put.txt"
if [ -n "$perf_pid" ]; then
  perf report -i "$work/perf.data" --no-children --percent-limit 1.5 --stdio 2>/dev/null |
    grep -v '^$' | head -80
fi
# Ctrl-C must still end the server with status 0 after the load.
kill -INT "$server_pid"
status=0
wait "$server_pid" || status=$?
echo "server exit status after SIGINT: $status"

rate() { sed -n 's/.* rate=\([0-9]*\) .*/\1/p' "$1"; }
echo
echo "== summary"
printf 'CoAP GET 64 B / bare echo: %s / %s req/s = %s (goal >= 0.5)\n' \
  "$(rate "$work/get.txt")" "$(rate "$work/echo.txt")" \
  "$(ratio "$(rate "$work/get.txt")" "$(rate "$work/echo.txt")")"
printf 'CoAP GET 64 B volatile / bare echo: %s / %s req/s = %s\n' \
  "$(rate "$work/getv.txt")" "$(rate "$work/echo.txt")" \
  "$(ratio "$(rate "$work/getv.txt")" "$(rate "$work/echo.txt")")"
printf 'CoAP PUT 64 B to 64 volatile worlds: %s req/s\n' "$(rate "$work/put.txt")"
