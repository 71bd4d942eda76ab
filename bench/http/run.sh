#!/usr/bin/env bash
# HTTP benchmarks of quarnel-core beside their baselines (nginx for GET, bare SQLite for PUT).
# Everything listens on 127.0.0.1 only; every process started here is stopped on exit.
# Usage: bench/http/run.sh [build-dir]   (default: build-bench, configured as Release)
# Env: BENCH_SECONDS (default 10), BENCH_THREADS (4), BENCH_CONNECTIONS (64),
#      BENCH_SKIP_BUILD=1 to use an existing build, BENCH_ONLY=get|put to run one half.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build-bench}"
seconds="${BENCH_SECONDS:-10}"
threads="${BENCH_THREADS:-4}"
connections="${BENCH_CONNECTIONS:-64}"
worlds=64
only="${BENCH_ONLY:-all}"
case "$only" in all | get | put) ;; *) echo "BENCH_ONLY must be get or put" >&2; exit 2 ;; esac

need_pkgs=()
command -v wrk >/dev/null || need_pkgs+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need_pkgs+=(nginx-light)
[ -e /usr/include/sqlite3.h ] || need_pkgs+=(libsqlite3-dev)
command -v cc >/dev/null || need_pkgs+=(gcc)
command -v curl >/dev/null || need_pkgs+=(curl)
command -v python3 >/dev/null || need_pkgs+=(python3)
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

source "$here/common.sh"
install_packages "${need_pkgs[@]}"

build_server
cc -O2 -o "$work/sqlite_commit_rate" "$here/sqlite_commit_rate.c" -lsqlite3 -lpthread

machine
echo "wrk: $threads threads x $connections connections, ${seconds}s"

# --- quarnel-core -------------------------------------------------------------------------------
mkdir -p "$work/data"
start_server "$work/data"
sleep 1
rss_idle="$(rss_kib "$server_pid")"

head -c 1024 /dev/zero | tr '\0' 'q' >"$work/body-1k"
code="$(curl -sS -m 10 -o "$work/put1.txt" -w '%{http_code}' -X PUT -H "Authorization: Bearer $token" \
  --data-binary @"$work/body-1k" "http://127.0.0.1:$port/bench/get1k")"
[ "$code" = 201 ] || { echo "first PUT answered $code: $(cat "$work/put1.txt")" >&2; exit 1; }
got="$(curl -fsS -m 10 "http://127.0.0.1:$port/bench/get1k" | wc -c)"
[ "$got" -eq 1024 ] || { echo "GET returned $got bytes, not 1024" >&2; exit 1; }

rss_after_get=-
if [ "$only" != put ]; then
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
  "http://127.0.0.1:$port/bench/get1k" >"$work/get.txt"
rss_after_get="$(rss_kib "$server_pid")"

# --- nginx serving the same 1 KiB as a static file ----------------------------------------------
nport="$(free_port)"
mkdir -p "$work/nginx/html" "$work/nginx/tmp"
cp "$work/body-1k" "$work/nginx/html/get1k"
# Workers of a master started by root would switch to "nobody"; keep them as the current user.
user_line=""
[ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/html;
    default_type application/octet-stream;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  >/dev/null 2>&1 &
pids+=("$!")
wait_port "$nport"
got="$(curl -fsS -m 10 "http://127.0.0.1:$nport/get1k" | wc -c)"
[ "$got" -eq 1024 ] || { echo "nginx returned $got bytes, not 1024" >&2; exit 1; }
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
  "http://127.0.0.1:$nport/get1k" >"$work/nginx.txt"
fi

# --- PUT over 64 worlds ---------------------------------------------------------------------------
rss_after_put=-
if [ "$only" != get ]; then
BENCH_WRITE_TOKEN="$token" BENCH_WORLDS="$worlds" \
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$here/put.lua" \
  "http://127.0.0.1:$port" >"$work/put.txt"
rss_after_put="$(rss_kib "$server_pid")"

# --- bare SQLite commit rate: 64 threads, 64 files, connections kept open -----------------------
mkdir -p "$work/bare"
"$work/sqlite_commit_rate" "$work/bare" "$worlds" "$seconds" >"$work/bare.txt"
bare_rate="$(sed -n 's/.*rate=//p' "$work/bare.txt")"
fi

for f in get nginx put; do
  [ -e "$work/$f.txt" ] || continue
  echo "--- wrk $f"
  cat "$work/$f.txt"
done
[ ! -e "$work/bare.txt" ] || echo "--- bare sqlite: $(cat "$work/bare.txt")"

echo
echo "== summary"
if [ "$only" != put ]; then
  get_rps="$(wrk_rps "$work/get.txt")"
  nginx_rps="$(wrk_rps "$work/nginx.txt")"
  printf 'GET 1 KiB      %10s req/s   nginx %10s req/s   ratio %s (goal >= 0.5)\n' \
    "$get_rps" "$nginx_rps" "$(ratio "$get_rps" "$nginx_rps")"
fi
if [ "$only" != get ]; then
  put_rps="$(wrk_rps "$work/put.txt")"
  printf 'PUT 1 KiB/64w  %10s req/s   bare  %10s com/s   ratio %s (goal >= 0.7)\n' \
    "$put_rps" "$bare_rate" "$(ratio "$put_rps" "$bare_rate")"
fi
printf 'RSS idle %s KiB (goal < 16384), after GET %s KiB, after PUT %s KiB\n' \
  "$rss_idle" "$rss_after_get" "$rss_after_put"
