#!/usr/bin/env bash
# The cloud server's resident memory when idle, by mapping
# (bench/smaps_breakdown.py): once started and idle, then idle again after
# a load of signed-out, page and health requests (wrk). Loopback only; its own data root.
#
#   bench/idle_memory.sh [build-folder]        (default: out)
#   IDLE=15 REQUESTS_SECONDS=5 PORT=18781 bench/idle_memory.sh
set -euo pipefail
BUILD=${1:-out}
IDLE=${IDLE:-15}
REQUESTS_SECONDS=${REQUESTS_SECONDS:-5}
PORT=${PORT:-18781}
here=$(cd "$(dirname "$0")" && pwd)
program="$BUILD/ai-korvana"
[[ -x "$program" ]] || { echo "$program is missing: build target ai-korvana"; exit 1; }

tmp=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home/.ai-korvana" "$tmp/data"
HOME="$tmp/home" USER_DATA_ROOT="$tmp/data" DEPLOY_MODE=remote WEB_HOST=127.0.0.1 \
  WEB_PORT="$PORT" TUNNEL_ENABLED=false JWT_SECRET="idle-memory-$(head -c 24 /dev/urandom | base64 -w0)" \
  APP_MASTER_KEY="$(head -c 32 /dev/urandom | base64 -w0)" "$program" >"$tmp/out.txt" 2>&1 &
pid=$!
base="http://127.0.0.1:$PORT"
for _ in $(seq 1 200); do curl -s -o /dev/null "$base/api/auth/me" && break; sleep 0.1; done
curl -s -o /dev/null "$base/api/auth/me" || { echo "no answer from $base"; cat "$tmp/out.txt"; exit 1; }

report() {
  echo "== $1: $(ls /proc/$pid/task | wc -l) threads"
  grep -E "^(VmRSS|RssAnon|RssFile)" "/proc/$pid/status" | tr -s ' \t' ' '
  python3 "$here/smaps_breakdown.py" "$pid"
}
sleep "$IDLE"
report "idle after start"
command -v wrk >/dev/null || { echo "wrk is missing (make deps)"; exit 1; }
for path in /api/auth/me /app /api/sync/health; do
  wrk -t2 -c8 -d"${REQUESTS_SECONDS}s" "$base$path" | awk -v p="$path" '/requests in/ {print "  " $1 " requests of " p}'
done
sleep "$IDLE"
report "idle after the requests"
