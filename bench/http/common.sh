# Shared by the benchmark scripts here (sourced, not run): a temporary work directory, the
# processes a script starts (killed and reaped on any exit), packages, the server build, starting
# and stopping the server, ports, and reading wrk's output. Expects $repo and $build.
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

install_packages() {  # Debian package names; nothing to do without any
  [ $# -gt 0 ] || return 0
  local as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    "$@"
}
build_server() {  # sets server_bin; BENCH_SKIP_BUILD=1 takes the existing build as it is
  if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j4 --target quarnel-core
  fi
  server_bin="$build/src/quarnel-core"
}
pin_server() {  # cpu list (taskset -c); start_server then runs the server on those processors
  printf '#!/bin/sh\nexec taskset -c %s "%s"\n' "$1" "$server_bin" >"$work/pinned-server"
  chmod +x "$work/pinned-server"
  server_bin="$work/pinned-server"
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
machine() { echo "machine: nproc=$(nproc) date=$(date -u +%FT%TZ) load=$(load)"; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {  # port [seconds [pid]]; gives up after seconds (10) or once process pid has exited
  for _ in $(seq "$((${2:-10} * 10))"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    if [ -n "${3:-}" ] && ! kill -0 "$3" 2>/dev/null; then
      echo "process $3 exited before listening on port $1" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

key="bench-key-0123456789abcdef0123456789abcdef"
token="bench-write-token"
# Data root, then any further NAME=value settings; sets port and server_pid. Start-up verifies
# every world's chain first: it is allowed minutes, not seconds.
start_server() {
  local root="$1"
  shift
  port="$(free_port)"
  env QUARNEL_KEY="$key" QUARNEL_WRITE_TOKEN="$token" QUARNEL_DATA="$root" \
    QUARNEL_HOST=127.0.0.1 QUARNEL_PORT="$port" "$@" "$server_bin" >>"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port" 300 "$server_pid" || { tail -n3 "$work/server.log" >&2; exit 1; }
}
# Ctrl-C, which the server answers by draining and exiting 0; one still running 10 s later is
# reported (and counted in $work/hangs) and killed.
stop_server() {
  kill -INT "$server_pid"
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    echo "server $server_pid still running 10 s after Ctrl-C; killed" | tee -a "$work/hangs" >&2
    kill -KILL "$server_pid"
    wait "$server_pid" || true
    return
  fi
  wait "$server_pid" || { echo "server exited $?" >&2; exit 1; }
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
wrk_rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
