# Shared pieces of the benchmark scripts: sourced, not run.
#   bench_track PID        stop PID (and wait for it) when the script exits
#   start_nginx WORK PORT ROOT [HTTP_LINES] [SERVER_LINES]
#                          nginx on 127.0.0.1:PORT serving ROOT, two workers, no
#                          access log, its files in WORK; extra directives inside
#                          http {} and server {}
#   wait_up URL [ARGS]     waits (bounded) until URL answers (ARGS go to curl)
#   req_per_s < wrk-output requests per second from wrk's report
#   best                   the largest of blank-separated numbers on stdin
#   ratio A B              A / B with two decimals

BENCH_PIDS=()
BENCH_CLEANUP=()
bench_exit() {
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BENCH_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for path in "${BENCH_CLEANUP[@]}"; do rm -rf "$path"; done
}
trap bench_exit EXIT
bench_track() { BENCH_PIDS+=("$1"); }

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
