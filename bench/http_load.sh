#!/usr/bin/env bash
# Load run with wrk: the refusal route and a path-parameter route on our
# server, then the same refusal route on nginx (NGINX_WORKERS processes, its
# own config on a loopback port) and on FastAPI + uvicorn (one worker), in
# the same run; also the server's resident memory before and after about a
# million requests.
#
#   bench/http_load.sh [build-folder]      (default: out)
#   DURATION=10s CONNECTIONS=64 THREADS=4 IO_THREADS=4 WORKERS=8 NGINX_WORKERS=4 bench/http_load.sh
set -euo pipefail

BUILD=${1:-out}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
IO_THREADS=${IO_THREADS:-4}
WORKERS=${WORKERS:-8}
TARGET_REQUESTS=${TARGET_REQUESTS:-1000000}
NGINX_WORKERS=${NGINX_WORKERS:-4}
NGINX=${NGINX:-/usr/sbin/nginx}
PYTHON=${PYTHON:-/usr/bin/python3}
SERVER="$BUILD/bench/http_bench_server"

command -v wrk >/dev/null || { echo "wrk is missing (make deps)"; exit 1; }
[[ -x "$NGINX" ]] || { echo "nginx is missing (make deps installs nginx-light)"; exit 1; }
[[ -x "$SERVER" ]] || { echo "$SERVER is missing: build target http_bench_server"; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Prints "<requests/s> <p99 in ms> <requests>" for one wrk run.
run_wrk() {
  local url=$1 out
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$url")
  echo "$out" >"$tmp/last_wrk.txt"
  local rps p99 n
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000}
                         else if (v ~ /ms$/) {sub(/ms$/,"",v)}
                         else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}
                         printf "%.2f", v}' <<<"$out")
  echo "$rps $p99 $n"
}

wait_for_url() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1"; exit 1
}

# --- our server
"$SERVER" 0 "$IO_THREADS" "$WORKERS" >"$tmp/server.out" &
pids+=($!)
server_pid=$!
for _ in $(seq 1 100); do [[ -s "$tmp/server.out" ]] && break; sleep 0.05; done
base=$(head -1 "$tmp/server.out")
wait_for_url "$base/api/items/1"

wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "$base/api/refuse" >/dev/null  # warm-up
rss_before=$(rss_kib "$server_pid")
read -r ours_rps ours_p99 ours_n < <(run_wrk "$base/api/refuse")
read -r param_rps param_p99 param_n < <(run_wrk "$base/api/items/12345")
total=$((ours_n + param_n))
while ((total < TARGET_REQUESTS)); do
  read -r _ _ n < <(run_wrk "$base/api/refuse")
  total=$((total + n))
done
rss_after=$(rss_kib "$server_pid")

free_port() {
  "$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- nginx answering the same 401
nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
nginx_user=""
[[ $(id -u) -eq 0 ]] && nginx_user="user root;"
cat >"$tmp/nginx/nginx.conf" <<CONF
$nginx_user
worker_processes $NGINX_WORKERS;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/refuse {
      default_type application/json;
      return 401 '{"detail":"未登录"}';
    }
  }
}
CONF
"$NGINX" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
wait_for_url "http://127.0.0.1:$nginx_port/api/refuse"
wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "http://127.0.0.1:$nginx_port/api/refuse" >/dev/null
read -r nginx_rps nginx_p99 _ < <(run_wrk "http://127.0.0.1:$nginx_port/api/refuse")
# Ours again right after, so both figures come from the same conditions.
read -r ours2_rps ours2_p99 _ < <(run_wrk "$base/api/refuse")

# --- the FastAPI peer
cat >"$tmp/peer_app.py" <<'PY'
from fastapi import FastAPI, HTTPException

app = FastAPI()


@app.get("/api/refuse")
async def refuse():
    raise HTTPException(status_code=401, detail="未登录")
PY
peer_port=$(free_port)
(cd "$tmp" && exec "$PYTHON" -m uvicorn peer_app:app --host 127.0.0.1 --port "$peer_port" \
  --workers 1 --log-level warning) &
pids+=($!)
wait_for_url "http://127.0.0.1:$peer_port/api/refuse"
wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "http://127.0.0.1:$peer_port/api/refuse" >/dev/null
read -r peer_rps peer_p99 _ < <(run_wrk "http://127.0.0.1:$peer_port/api/refuse")

ratio=$(awk -v a="$ours_rps" -v b="$peer_rps" 'BEGIN {printf "%.1f", a / b}')
nginx_ratio=$(awk -v a="$ours_rps" -v c="$ours2_rps" -v b="$nginx_rps" \
  'BEGIN {printf "%.2f", (a + c) / 2 / b}')
echo "wrk: $THREADS threads, $CONNECTIONS keep-alive connections, $DURATION per run; server: $IO_THREADS I/O threads, $WORKERS workers; nginx: $NGINX_WORKERS workers"
printf '%-34s %12s %10s\n' "route" "requests/s" "p99 ms"
printf '%-34s %12s %10s\n' "ours GET /api/refuse (401)" "$ours_rps" "$ours_p99"
printf '%-34s %12s %10s\n' "ours GET /api/refuse, after nginx" "$ours2_rps" "$ours2_p99"
printf '%-34s %12s %10s\n' "ours GET /api/items/{id:int}" "$param_rps" "$param_p99"
printf '%-34s %12s %10s\n' "nginx GET /api/refuse (401)" "$nginx_rps" "$nginx_p99"
printf '%-34s %12s %10s\n' "FastAPI+uvicorn GET /api/refuse" "$peer_rps" "$peer_p99"
echo "throughput ratio (ours / nginx, refusal route, mean of our two runs): ${nginx_ratio}x"
echo "throughput ratio (ours / FastAPI, refusal route): ${ratio}x"
echo "server memory: ${rss_before} KiB before, ${rss_after} KiB after ${total} requests"
