#!/usr/bin/env bash
# DELETE of persisted worlds: N clients (one wrk thread and connection each), each creating its
# own 1 KiB world with PUT and deleting it with DELETE in turn, beside the same clients PUTting
# 1 KiB to a new world per request. Two cycle runs follow each other, so the second starts with
# the delete ledger the first left behind. Everything listens on 127.0.0.1; every process
# started here is stopped on exit and the data root is removed.
# Usage: bench/http/delete.sh [build-dir]   (default: build-bench, configured as Release)
# Env: BENCH_SECONDS (10), BENCH_CLIENTS (8), BENCH_SKIP_BUILD=1 to use an existing build,
#      BENCH_PERF=1 to record a profile of the server (perf) during one more cycle run.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build-bench}"
seconds="${BENCH_SECONDS:-10}"
clients="${BENCH_CLIENTS:-8}"

need_pkgs=()
command -v wrk >/dev/null || need_pkgs+=(wrk)
command -v curl >/dev/null || need_pkgs+=(curl)
command -v python3 >/dev/null || need_pkgs+=(python3)
[ "${BENCH_PERF:-0}" != 1 ] || command -v perf >/dev/null || need_pkgs+=(linux-perf)

source "$here/common.sh"
install_packages "${need_pkgs[@]}"
# Asked of the server: while it holds the ledger open, no other process may read its database.
ledger_events() {  # events in the delete ledger, 0 before it exists
  local events
  events="$(curl -sS -m 120 -I "http://127.0.0.1:$port/proc/audit/var/log/deletes/verify" |
    tr -d '\r' | awk -F': ' 'tolower($1) == "x-audit-events" { print $2 }')"
  echo "${events:-0}"
}

build_server

machine
echo "wrk: $clients clients (threads x 1 connection), ${seconds}s per run"

approve_token="bench-approve-token"
mkdir -p "$work/data"
start_server "$work/data" QUARNEL_APPROVE_TOKEN="$approve_token"

# One cycle by hand: the tokens are taken and the answers are the expected ones.
url="http://127.0.0.1:$port/bench/check"
code="$(curl -sS -m 10 -o /dev/null -w '%{http_code}' -X PUT --data-binary 'x' \
  -H "Authorization: Bearer $token" "$url")"
[ "$code" = 201 ] || { echo "PUT answered $code" >&2; exit 1; }
code="$(curl -sS -m 10 -o /dev/null -w '%{http_code}' -X DELETE \
  -H "Authorization: Bearer $approve_token" "$url")"
[ "$code" = 204 ] || { echo "DELETE answered $code" >&2; exit 1; }

run() {  # mode, output file
  BENCH_MODE="$1" BENCH_WRITE_TOKEN="$token" BENCH_APPROVE_TOKEN="$approve_token" \
    wrk -t"$clients" -c"$clients" -d"${seconds}s" --latency -s "$here/delete.lua" \
    "http://127.0.0.1:$port" >"$2"
}

run put "$work/put.txt"
ledger_0="$(ledger_events)"
run cycle "$work/cycle1.txt"
ledger_1="$(ledger_events)"
run cycle "$work/cycle2.txt"
ledger_2="$(ledger_events)"

if [ "${BENCH_PERF:-0}" = 1 ]; then
  perf record -g -o "$work/perf.data" -p "$server_pid" -- sleep "$seconds" \
    >"$work/perf-record.txt" 2>&1 &
  perf_pid=$!
  pids+=("$perf_pid")
  run cycle "$work/cycle-perf.txt"
  wait "$perf_pid" || true
  perf report -i "$work/perf.data" --no-children --sort dso,sym -g none --percent-limit 0.5 --stdio 2>/dev/null \
    | grep -v -e '^$' -e '^#' | head -n 40 >"$work/perf-report.txt" || true
fi

kill -INT "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?

for f in put cycle1 cycle2 cycle-perf; do
  [ -e "$work/$f.txt" ] || continue
  echo "--- wrk $f"
  cat "$work/$f.txt"
done
[ ! -e "$work/perf-report.txt" ] || { echo "--- perf (server, self time)"; cat "$work/perf-report.txt"; }

echo
echo "== summary (load $(cut -d' ' -f1-3 /proc/loadavg))"
put_rps="$(wrk_rps "$work/put.txt")"
printf 'PUT 1 KiB, new world per request  %9s req/s\n' "$put_rps"
for i in 1 2; do
  rps="$(wrk_rps "$work/cycle$i.txt")"
  from="$(eval echo "\$ledger_$((i - 1))")"
  to="$(eval echo "\$ledger_$i")"
  awk -v r="$rps" -v p="$put_rps" -v c="$clients" -v f="$from" -v t="$to" -v i="$i" 'BEGIN {
    cycles = r / 2
    per_cycle = (cycles > 0 ? 1000 * c / cycles : 0)
    per_put = (p > 0 ? 1000 * c / p : 0)
    printf "cycle run %d: PUT+DELETE %9.1f req/s = %.1f DELETE/s; per client %.2f ms a cycle, %.2f ms a create: about %.2f ms a DELETE (ledger %d -> %d events)\n", i, r, cycles, per_cycle, per_put, per_cycle - per_put, f, t
  }'
done
echo "server exit status after Ctrl-C: $server_status"
