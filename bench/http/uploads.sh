#!/usr/bin/env bash
# Peak resident memory (VmHWM) of the server while many large uploads arrive at once: N
# anonymous PUTs (refused 401, as no token comes with them) and N authenticated ones, each run on
# a freshly started server, beside the idle server's resident memory. Each upload is a PUT of its
# own world /home/m<i> streamed by curl from one file of random bytes. Everything listens on
# 127.0.0.1 only; every process started here is stopped on exit.
# Usage: bench/http/uploads.sh [build-dir]   (default: build-bench, configured as Release)
# Env: UPLOAD_MIB (default 60), UPLOAD_RUNS (default "anon:30 anon:300 auth:6"; each kind:count),
#      UPLOAD_SETTINGS (further NAME=value server settings, e.g. QUARNEL_MAX_BODY_BUFFER_BYTES),
#      UPLOAD_CLIENT=push to send the bodies with push_bodies.py instead of curl: curl stops
#      sending once the server answers, push_bodies.py sends every byte whatever the answer,
#      UPLOAD_EXPECT=1 to let curl send "Expect: 100-continue" (by default it is left out, so every
#      client sends its body unasked, as one that wants to fill the server's memory would),
#      BENCH_CPUS=list to pin the server and BENCH_LOAD_CPUS=list to pin the curls (taskset),
#      BENCH_SKIP_BUILD=1 to use an existing build.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build-bench}"
mib="${UPLOAD_MIB:-60}"
runs="${UPLOAD_RUNS:-anon:30 anon:300 auth:6}"
read -r -a settings <<<"${UPLOAD_SETTINGS:-}"

client="${UPLOAD_CLIENT:-curl}"
expect=(-H 'Expect:')
[ "${UPLOAD_EXPECT:-0}" != 1 ] || expect=()
load_pin=()
[ -z "${BENCH_LOAD_CPUS:-}" ] || load_pin=(taskset -c "$BENCH_LOAD_CPUS")

source "$here/common.sh"

build_server
[ -z "${BENCH_CPUS:-}" ] || pin_server "$BENCH_CPUS"

hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

body_bytes=$((mib * 1024 * 1024))
head -c "$body_bytes" /dev/urandom >"$work/body"
machine
echo "body: $mib MiB ($body_bytes bytes); settings: ${settings[*]:-(defaults)};" \
  "client: $client; expect: ${UPLOAD_EXPECT:-0}; server cpus: ${BENCH_CPUS:-any}; curl cpus: ${BENCH_LOAD_CPUS:-any}"

for run in $runs; do
  kind="${run%%:*}"
  count="${run##*:}"
  rm -rf "$work/data" "$work/codes"
  mkdir -p "$work/data" "$work/codes"
  start_server "$work/data" "${settings[@]}"
  sleep 1
  idle="$(rss_kib "$server_pid")"
  files="$(awk '/^Max open files/ {print $4}' "/proc/$server_pid/limits")"
  load_before="$(load)"
  pool="$(curl -fsS "http://127.0.0.1:$port/proc/pool" | awk '/^body_buffer_max_bytes/ {print $2}')"
  auth=()
  [ "$kind" = auth ] && auth=(-H "Authorization: Bearer $token")
  started="$(date +%s.%N)"
  sent=""
  if [ "$client" = push ]; then
    push_token=""
    [ "$kind" != auth ] || push_token="$token"
    "${load_pin[@]}" python3 "$here/push_bodies.py" --port "$port" --count "$count" \
      --bytes "$body_bytes" --token "$push_token" >"$work/pushed" 2>"$work/push.err" || true
    awk '{print $1 >("'"$work/codes/"'" NR)}' "$work/pushed"
    sent="  $(sed -n 's/^push: .*sent /client wrote /p' "$work/push.err")"
  else
    upload_pids=()
    for i in $(seq "$count"); do
      # -T streams the file: curl holds none of it in memory.
      "${load_pin[@]}" curl -sS -m 300 -o /dev/null -w '%{http_code}\n' -X PUT "${auth[@]}" \
        "${expect[@]}" -H 'Content-Type: application/octet-stream' -T "$work/body" \
        "http://127.0.0.1:$port/home/m$i" >"$work/codes/$i" 2>/dev/null &
      upload_pids+=("$!")
    done
    for pid in "${upload_pids[@]}"; do wait "$pid" || true; done
  fi
  seconds="$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')"
  peak="$(hwm_kib "$server_pid")"
  codes="$(cat "$work/codes"/* | sort | uniq -c | awk '{printf "%s x%s ", $2, $1}')"
  stop_server
  printf '%s x%-4s idle %8s KiB  peak %9s KiB  peak/body %6s  budget %s  %ss  answers: %s' \
    "$kind" "$count" "$idle" "$peak" "$(ratio "$peak" "$((body_bytes / 1024))")" \
    "${pool:-none}" "$seconds" "$codes"
  echo "$sent open files $files  load before $load_before  after $(load)"
done
