#!/usr/bin/env bash
# Many small worlds: what GETs of worlds drawn at random cost while the read cache keeps only some
# of their connections, beside a bare C program doing the same reads. Seeds BENCH_WORLDS worlds of
# 100 bytes, restarts the server with default settings, reads every world once with BENCH_CLIENTS
# clients (resident memory and descriptors before and after, and per cached connection). Then
# BENCH_ROUNDS rounds, each a wrk run of GETs of worlds drawn at random through the server and a
# run of bare_many_reads.c with 8 threads on a copy of the data root, back to back, the order
# swapped every round (the bare program on the copy while the server sits idle): one ratio per
# round, and their median. A bare read opens its world, runs the read transaction and closes it
# (kept 0), or keeps as many connections as the server keeps; with the "unix-excl" VFS read-write
# and query_only ("excl", as the server opens worlds) or SQLite's default VFS read-only ("ro").
# Then wrk GETs of one world. Last, on a fresh data root, one PUT and one GET of a
# BENCH_LARGE_MIB world (time and peak resident memory). Everything listens on 127.0.0.1; every
# process started here is stopped on exit.
# Usage: bench/http/many_worlds.sh [build-dir]   (default: build-bench, configured as Release)
# Env: BENCH_WORLDS (10000), BENCH_CLIENTS (8), BENCH_SECONDS (10), BENCH_ROUNDS (4),
#      BENCH_THREADS (4), BENCH_CONNECTIONS (64), BENCH_LARGE_MIB (60, 0 skips),
#      BENCH_SKIP_BUILD=1 to use an existing build, BENCH_DATA=dir to keep the seeded worlds there
#      for the next run, BENCH_READ_CACHE=n to start the server with
#      QUARNEL_READ_CACHE_MAX_ENTRIES=n, BENCH_CPUS=list to pin the server and the bare program to
#      those processors and BENCH_LOAD_CPUS=list to pin wrk and the first-read clients (taskset),
#      BENCH_BARE_VARIANTS ("excl:0 excl:kept"; MODE:KEPT with MODE excl or ro and KEPT a number
#      or "kept", the server's count), BENCH_BARE=0 to leave the bare program out.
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
rounds="${BENCH_ROUNDS:-4}"
bare="${BENCH_BARE:-1}"
bare_variants="${BENCH_BARE_VARIANTS:-excl:0 excl:kept}"
pin=()
[ -z "${BENCH_CPUS:-}" ] || pin=(taskset -c "$BENCH_CPUS")
load_pin=()
[ -z "${BENCH_LOAD_CPUS:-}" ] || load_pin=(taskset -c "$BENCH_LOAD_CPUS")
server_env=()
[ -z "${BENCH_READ_CACHE:-}" ] || server_env=(QUARNEL_READ_CACHE_MAX_ENTRIES="$BENCH_READ_CACHE")

need_pkgs=()
command -v wrk >/dev/null || need_pkgs+=(wrk)
command -v curl >/dev/null || need_pkgs+=(curl)
command -v python3 >/dev/null || need_pkgs+=(python3)

source "$here/common.sh"
install_packages "${need_pkgs[@]}"

build_server
[ -z "${BENCH_CPUS:-}" ] || pin_server "$BENCH_CPUS"
wrk_pct() { awk -v p="$1%" '$1 == p {print $2}' "$2"; }  # percent file: wrk's --latency line

echo "$(machine) open-file limit=$(ulimit -n) server and bare on cpus ${BENCH_CPUS:-any}," \
  "load generators on cpus ${BENCH_LOAD_CPUS:-any}"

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

# The bare program reads a copy of the stopped server's data root, taken before the server starts
# again: the server keeps its worlds for this process alone, and a bare "ro" run leaves "-shm"
# files behind, so each "ro" run gets a fresh copy ("excl" runs remove what they create).
if [ "$bare" = 1 ]; then
  cc -O2 -o "$work/bare_many_reads" "$here/bare_many_reads.c" -lsqlite3 -lpthread
  cp -a "$data" "$work/bare-data"
fi

# Default settings, read cache empty.
start_server "$data" "${server_env[@]}"
sleep 1
rss_idle="$(kib_of "$server_pid" VmRSS)"
fds_idle="$(descriptors "$server_pid")"
"${load_pin[@]}" python3 "$here/many_worlds.py" read "$port" "$worlds" "$clients" >"$work/read.txt"
sleep 1
rss_read="$(kib_of "$server_pid" VmRSS)"
fds_read="$(descriptors "$server_pid")"
entries="$(pool_value read_cache_entries)"
max_entries="$(pool_value read_cache_max_entries)"

server_round() {  # round: wrk GETs of random worlds; appends "rate cpu_us" to server_results
  local before ticks requests
  before="$(cpu_ticks "$server_pid")"
  BENCH_WORLDS="$worlds" "${load_pin[@]}" wrk -t"$threads" -c"$connections" -d"${seconds}s" \
    --latency -s "$here/get_random.lua" "http://127.0.0.1:$port" >"$work/random-$1.txt"
  ticks="$(($(cpu_ticks "$server_pid") - before))"
  requests="$(awk '/requests in/ {print $1}' "$work/random-$1.txt")"
  server_results[$1]="$(wrk_rps "$work/random-$1.txt") $(awk -v t="$ticks" -v n="$requests" \
    -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", (n > 0 ? t / hz * 1e6 / n : 0) }')"
}
bare_round() {  # round: every bare variant once; appends one line per variant to bare_lines
  local variant mode kept dir
  for variant in $bare_variants; do
    mode="${variant%%:*}"
    kept="${variant#*:}"
    [ "$kept" != kept ] || kept="$max_entries"
    dir="$work/bare-data"
    if [ "$mode" = ro ]; then
      dir="$work/bare-ro"
      rm -rf "$dir"
      cp -a "$work/bare-data" "$dir"
    fi
    bare_lines+=("round $1: $("${pin[@]}" "$work/bare_many_reads" "$dir" 8 "$seconds" "$kept" \
      "$mode" 2>/dev/null) load=$(load)")
  done
  rm -rf "$work/bare-ro"
}

# Server and bare rounds alternate, each round's two runs back to back and their order swapped
# every round, so that a change in the machine's load reaches both sides of a pair alike.
declare -A server_results
bare_lines=()
round_loads=()
for round in $(seq "$rounds"); do
  round_loads+=("$(load)")
  if [ "$bare" != 1 ]; then
    server_round "$round"
  elif [ $((round % 2)) = 1 ]; then
    server_round "$round"
    bare_round "$round"
  else
    bare_round "$round"
    server_round "$round"
  fi
done
rss_random="$(kib_of "$server_pid" VmRSS)"
fds_random="$(descriptors "$server_pid")"
"${load_pin[@]}" wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
  "http://127.0.0.1:$port/bench/m0" >"$work/one.txt"
stop_server
rm -rf "$work/bare-data"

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
for round in $(seq "$rounds"); do
  echo "--- wrk random GETs over $worlds worlds, round $round"
  cat "$work/random-$round.txt"
done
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
printf 'wrk GETs of one world: %s req/s, p50 %s, p99 %s\n' "$(wrk_rps "$work/one.txt")" \
  "$(wrk_pct 50 "$work/one.txt")" "$(wrk_pct 99 "$work/one.txt")"
echo "RSS $rss_random KiB, descriptors $fds_random after the random GETs"
for line in "${bare_lines[@]}"; do echo "bare $line"; done
# One line per round: the server's random GETs beside the better bare variant of the same round.
ratios=()
for round in $(seq "$rounds"); do
  read -r rate cpu_us <<<"${server_results[$round]}"
  f="$work/random-$round.txt"
  line="round $round (load before ${round_loads[$((round - 1))]}): random GETs $rate req/s, p50 $(wrk_pct 50 "$f"), p99 $(wrk_pct 99 "$f"), server cpu $cpu_us us/GET"
  if [ "$bare" = 1 ]; then
    best=0
    for bare_line in "${bare_lines[@]}"; do
      [[ "$bare_line" == "round $round: "* ]] || continue
      read -r bare_rate bare_variant <<<"$(sed -n \
        's/.* kept=\([0-9]*\) mode=\([a-z]*\) .* rate=\([0-9]*\) .*/\3 \2:\1/p' <<<"$bare_line")"
      line="$line; bare $bare_variant $bare_rate reads/s (ratio $(ratio "$rate" "$bare_rate"))"
      [ "${bare_rate:-0}" -le "$best" ] || best="$bare_rate"
    done
    ratios+=("$(ratio "$rate" "$best")")
    line="$line; ratio to the better ${ratios[-1]}"
  fi
  echo "$line"
done
[ "$bare" != 1 ] || echo "random GETs / better bare variant, median of $rounds rounds: $(printf '%s\n' "${ratios[@]}" | sort -n | awk '{v[NR] = $1} END {printf "%.2f", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2}') (goal >= 0.8)"
echo "$large_line"
