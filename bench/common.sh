# shellcheck shell=bash
# Shared pieces of the benchmark scripts: sourced, not run.
#   bench_track PID        stop PID (and wait for it) when the script exits
#   bench_untrack PID      forget PID again (it has been stopped and waited for)
#   start_nginx WORK PORT ROOT [HTTP_LINES] [SERVER_LINES]
#                          nginx on 127.0.0.1:PORT serving ROOT, two workers, no
#                          access log, its files in WORK; extra directives inside
#                          http {} and server {}
#   wait_up URL [ARGS]     waits (bounded) until URL answers (ARGS go to curl)
#   req_per_s < wrk-output requests per second from wrk's report
#   best                   the largest of blank-separated numbers on stdin
#   ratio A B              A / B with two decimals
#   wrk_p99 < wrk-output   99th percentile latency in ms (wrk run with --latency)
#   wrk_errors < wrk-output  "non2xx=N connect=N read=N write=N timeout=N"
#   vm_kib PID FIELD       a /proc/PID/status figure in KiB (VmHWM: peak RSS)
#   mirvado_account URL DB EMAIL PASSWORD
#                          creates an account through self-registration (switched
#                          on in the database first); prints its bearer token
#   need_tools TOOL...     exits naming the first missing tool
#   port_free PORT         exits when something already listens on 127.0.0.1:PORT
#                          (a server left from elsewhere would be measured instead)
#   mirvado_binary BUILD   builds BUILD/mirvado-server when missing
#   ensure_big_file FILE SIZE  FILE of SIZE random bytes (made once, kept), read
#                          into the page cache
#   wrk_mib_per_s < wrk-output  bytes received per second, in MiB/s
#   curl_mib_per_s URL RUNS    one connection downloading URL RUNS times: the
#                          median speed in MiB/s
#   api_fetch URL HEADER OUT   GET with one header, body into OUT; prints the status
#   endpoint_unknown STATUS BODY-FILE  true when the answer is the API's 404
#                          NOT_FOUND "Unknown endpoint" (or the plain 404 of a path
#                          no route serves)

BENCH_PIDS=()
BENCH_CLEANUP=()
bench_exit() {
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BENCH_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for path in "${BENCH_CLEANUP[@]}"; do rm -rf "$path"; done
}
trap bench_exit EXIT
bench_track() { BENCH_PIDS+=("$1"); }
bench_untrack() {
  local keep=() pid
  for pid in "${BENCH_PIDS[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
  BENCH_PIDS=("${keep[@]}")
}

start_nginx() {
  local work=$1 port=$2 root=$3 http_lines=${4:-} server_lines=${5:-} user=""
  [ "$(id -u)" = 0 ] && user="user root;"
  cat >"$work/nginx.conf" <<CONF
$user
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  tcp_nodelay on;
  client_body_temp_path $work/tmp-body;
  proxy_temp_path $work/tmp-proxy;
  fastcgi_temp_path $work/tmp-fastcgi;
  uwsgi_temp_path $work/tmp-uwsgi;
  scgi_temp_path $work/tmp-scgi;
  $http_lines
  server {
    listen 127.0.0.1:$port;
    root $root;
    $server_lines
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" &
  bench_track $!
}

wait_up() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "${@:2}" "$1" && return 0
    sleep 0.1
  done
  echo "server at $1 did not come up" >&2
  exit 1
}

req_per_s() { awk '/^Requests\/sec:/ { printf "%.0f", $2 }'; }
best() { tr ' ' '\n' | sort -n | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

wrk_p99() {
  awk '$1 == "99%" {
    v = $2; ms = v + 0
    if (v ~ /us$/) ms = ms / 1000; else if (v ~ /ms$/) ms = ms; else if (v ~ /m$/) ms = ms * 60000;
    else if (v ~ /s$/) ms = ms * 1000
    printf "%.2f", ms }'
}
wrk_errors() {
  awk 'BEGIN { n = 0; c = 0; r = 0; w = 0; t = 0 }
       /Non-2xx or 3xx responses:/ { n = $NF }
       /Socket errors:/ { gsub(",", ""); c = $4; r = $6; w = $8; t = $10 }
       END { printf "non2xx=%d connect=%d read=%d write=%d timeout=%d", n, c, r, w, t }'
}
vm_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

mirvado_account() {
  local url=$1 db=$2 email=$3 password=$4 reg token
  sqlite3 "$db" "INSERT INTO settings(key,value) VALUES('allow_register','1')
                 ON CONFLICT(key) DO UPDATE SET value=excluded.value;"
  reg=$(curl -s -X POST -H 'Content-Type: application/json' \
    -d "{\"name\":\"Bench\",\"email\":\"$email\",\"password\":\"$password\",
         \"device_type\":\"tablet\",\"device_id\":\"bench-tablet-1\",\"device_name\":\"Bench\"}" \
    "$url/API_v2/app-register")
  token=$(printf '%s' "$reg" | sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p')
  [ -n "$token" ] || { echo "registration failed: $reg" >&2; exit 1; }
  printf '%s' "$token"
}

need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (WITH_BENCH=1 scripts/install-deps.sh)" >&2; exit 1; }
  done
}

mirvado_binary() {
  local build=$1 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  [ -x "$build/mirvado-server" ] && return 0
  echo "== building mirvado-server in $build"
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVADO_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target mirvado-server >/dev/null
}

port_free() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
    echo "port $1 is already in use on 127.0.0.1; pick another (PORT=...)" >&2
    exit 1
  fi
}

ensure_big_file() {
  local file=$1 size=$2
  # Random bytes: a sparse or constant file would flatter both servers equally but
  # measure little.
  if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" != "$size" ]; then
    echo "== creating $file ($size random bytes, kept for later runs)"
    mkdir -p "$(dirname "$file")"
    head -c "$size" /dev/urandom >"$file.tmp"
    mv "$file.tmp" "$file"
  fi
  cat "$file" >/dev/null  # into the page cache, so both servers read from memory
}

# wrk "Transfer/sec: 1.23GB" -> MiB/s
wrk_mib_per_s() {
  awk '/^Transfer\/sec:/ { v=$2; u=v; gsub(/[0-9.]/,"",u); sub(/[A-Za-z]+$/,"",v);
       m = (u=="GB") ? 1024 : (u=="MB") ? 1 : (u=="KB") ? 1/1024 : 1/1048576; printf "%.0f", v*m }'
}

api_fetch() {
  curl -s -o "$3" -w '%{http_code}' -H "$2" "$1"
}

endpoint_unknown() {
  [ "$1" = 404 ] || return 1
  grep -q '"message":"Unknown endpoint."' "$2" || grep -qx '404 page not found' "$2"
}

curl_mib_per_s() {
  for _ in $(seq 1 "$2"); do
    curl -s -o /dev/null -w '%{speed_download}\n' "$1"
  done | sort -n | awk '{ a[NR]=$1 } END { printf "%.0f", a[int((NR+1)/2)] / 1048576 }'
}
