#!/usr/bin/env bash
# PUT of 1 KiB beside the bare same-work program (bare_put.c) on equal terms: 64 clients, each
# writing a world of its own (wrk -t64 -c64 with put_own.lua; 64 bare threads), worlds seeded
# with the same histories before each timed run, the server and the bare program run back to
# back on copies of the same seeded data root. Then both with the world drawn at random per
# write (put.lua; bare threads wait on the drawn world's lock). Every seeded and bare-written
# data root is verified by the server's start-up, which walks every world's chain.
# Everything listens on 127.0.0.1; every process started here is stopped on exit.
# Usage: bench/http/put_equal.sh [build-dir]   (default: build-bench, configured as Release)
# Env: BENCH_HISTORIES ("0 100 1000"), BENCH_SECONDS_<history> (run length, default 1 s; 2 s at
#      1000), BENCH_REPEAT (2), BENCH_RANDOM (1: the random-world pair at history 100),
#      BENCH_SKIP_BUILD=1, BENCH_SERVER=<binary> (another server build, e.g. an older one),
#      BENCH_PERF=<history>: a perf profile of the server at that history.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build-bench}"
histories="${BENCH_HISTORIES:-0 100 1000}"
repeat="${BENCH_REPEAT:-2}"
worlds=64

need_pkgs=()
command -v wrk >/dev/null || need_pkgs+=(wrk)
[ -e /usr/include/sqlite3.h ] || need_pkgs+=(libsqlite3-dev)
[ -e /usr/include/openssl/sha.h ] || need_pkgs+=(libssl-dev)
command -v cc >/dev/null || need_pkgs+=(gcc)
command -v curl >/dev/null || need_pkgs+=(curl)
command -v python3 >/dev/null || need_pkgs+=(python3)
[ -z "${BENCH_PERF:-}" ] || command -v perf >/dev/null || need_pkgs+=(linux-perf)

source "$here/common.sh"
install_packages "${need_pkgs[@]}"

build_server
server_bin="${BENCH_SERVER:-$server_bin}"
cc -O2 -o "$work/bare_put" "$here/bare_put.c" -lsqlite3 -lcrypto -lpthread

# The data root a bare run wrote must start the server (every chain verified) and take a PUT.
check_bare_output() {
  start_server "$1"
  local code
  code="$(curl -sS -m 10 -o /dev/null -w '%{http_code}' -X PUT --data-binary 'x' \
    -H "Authorization: Bearer $token" "http://127.0.0.1:$port/bench/w1")"
  [ "$code" = 200 ] || { echo "PUT after the bare run answered $code" >&2; exit 1; }
  stop_server
}
# wrk's 50% or 99% latency line in microseconds.
wrk_latency_us() {
  awk -v p="$2%" '$1 == p {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
    f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : 0
    printf "%.0f", v * f }' "$1"
}
wrk_requests() { sed -n 's/^requests: \([0-9]*\).*/\1/p' "$1"; }
bare_field() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" "$1"; }

machine
results="$work/results"
: >"$results"

# One pair: the server, then the bare program, on copies of the seeded data root.
# Args: history, seconds, mode (own|random), repetition.
run_pair() {
  local h="$1" s="$2" mode="$3" r="$4" tag="$1-$3-$4"
  rm -rf "$work/srv" "$work/bare"
  cp -a "$work/seed-$h" "$work/srv"
  cp -a "$work/seed-$h" "$work/bare"
  local before
  before="$(load)"
  start_server "$work/srv"
  if [ "$mode" = own ]; then
    BENCH_WRITE_TOKEN="$token" wrk -t"$worlds" -c"$worlds" -d"${s}s" --latency \
      -s "$here/put_own.lua" "http://127.0.0.1:$port" >"$work/wrk-$tag.txt"
  else
    BENCH_WRITE_TOKEN="$token" BENCH_WORLDS="$worlds" wrk -t"$worlds" -c"$worlds" -d"${s}s" \
      --latency -s "$here/put.lua" "http://127.0.0.1:$port" >"$work/wrk-$tag.txt"
  fi
  stop_server
  "$work/bare_put" run "$work/bare" "$worlds" "$s" "$key" "$mode" >"$work/bare-$tag.txt"
  [ "$r" != 1 ] || check_bare_output "$work/bare"
  local w="$work/wrk-$tag.txt" b="$work/bare-$tag.txt"
  local requests
  requests="$(wrk_requests "$w")"
  grep -q 'non-2xx: 0 ' "$w" || { echo "non-2xx answers in run $tag:" >&2; cat "$w" >&2; exit 1; }
  printf '%s %s %s %s %s %s %s %s %s %s %s %s\n' "$h" "$mode" "$r" "$(wrk_rps "$w")" \
    "$(wrk_latency_us "$w" 50)" "$(wrk_latency_us "$w" 99)" \
    "$(awk -v h="$h" -v n="$requests" -v w="$worlds" 'BEGIN { printf "%.0f", h + n / w / 2 }')" \
    "$(bare_field "$b" rate)" "$(bare_field "$b" p50_us)" "$(bare_field "$b" p99_us)" \
    "$(bare_field "$b" mean_history)" "$before" >>"$results"
}

for h in $histories; do
  var="BENCH_SECONDS_$h"
  default=1
  [ "$h" -lt 1000 ] || default=2
  seconds="${!var:-$default}"
  mkdir -p "$work/seed-$h"
  "$work/bare_put" seed "$work/seed-$h" "$worlds" "$h" "$key"
  start_server "$work/seed-$h"  # the seeded chains pass the server's own verification
  stop_server
  for r in $(seq "$repeat"); do run_pair "$h" "$seconds" own "$r"; done
  if [ "${BENCH_RANDOM:-1}" = 1 ] && [ "$h" = 100 ]; then
    for r in $(seq "$repeat"); do run_pair "$h" "$seconds" random "$r"; done
  fi
  if [ "${BENCH_PERF:-}" = "$h" ]; then
    rm -rf "$work/srv"
    cp -a "$work/seed-$h" "$work/srv"
    start_server "$work/srv"
    BENCH_WRITE_TOKEN="$token" wrk -t"$worlds" -c"$worlds" -d"${seconds}s" \
      -s "$here/put_own.lua" "http://127.0.0.1:$port" >"$work/wrk-perf.txt" &
    wrk_pid=$!
    perf record -F 700 --call-graph dwarf,16384 -o "$work/perf.data" -p "$server_pid" \
      -- sleep "$seconds" 2>/dev/null
    wait "$wrk_pid"
    stop_server
    # Inclusive shares of the parts of a PUT, then the symbols by self time.
    perf report -i "$work/perf.data" --children --sort sym -g none --stdio 2>/dev/null |
      grep -E '^ +[0-9.]+%' >"$work/perf-children.txt"
    echo "--- server processor time by part (inclusive, % of samples)"
    for part in 'replace_persisted' 'verify_chain_streams' 'Transaction::commit' \
      '__x64_sys_fdatasync' '__x64_sys_pwrite64' 'read_body_len' 'world_db_file_id' \
      'sha256_hex' 'serve_requests' '__libc_sendmsg' '__x64_sys_futex' '__x64_sys_epoll_wait' \
      'publish_listen_event'; do
      share="$(grep -F "$part" "$work/perf-children.txt" | head -n1 | awk '{print $1}')"
      printf '  %-24s %s\n' "$part" "${share:-not sampled}"
    done
    perf report -i "$work/perf.data" --no-children --percent-limit 0.7 --stdio -g none \
      2>/dev/null | grep -E '^ +[0-9.]+%' | head -n 25
  fi
done

echo
echo "== summary (req/s, latency in us; history = mean events walked per write)"
printf '%-7s %-6s %-3s | %9s %7s %7s %7s | %9s %7s %7s %7s | %5s | %s\n' history worlds run \
  server p50 p99 history bare p50 p99 history ratio "load before"
while read -r h mode r rps p50 p99 mh brate bp50 bp99 bmh l1 l5 l15; do
  printf '%-7s %-6s %-3s | %9s %7s %7s %7s | %9s %7s %7s %7s | %5s | %s %s %s\n' "$h" "$mode" "$r" \
    "$rps" "$p50" "$p99" "$mh" "$brate" "$bp50" "$bp99" "$bmh" "$(ratio "$rps" "$brate")" \
    "$l1" "$l5" "$l15"
done <"$results"
[ ! -e "$work/hangs" ] || echo "servers that did not exit after Ctrl-C: $(wc -l <"$work/hangs")"
