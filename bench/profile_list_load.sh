#!/usr/bin/env bash
# Load run with wrk on the candidate profile cards (GET /api/profiles/list,
# one page of 100 over 20,000 profiles): a company-wide viewer and a team
# leader, with latency percentiles and requests per second.
#
#   bench/profile_list_load.sh [build-folder]      (default: out)
#   DURATION=10s CONNECTIONS=8 THREADS=2 IO_THREADS=2 WORKERS=4 bench/profile_list_load.sh
set -euo pipefail

BUILD=${1:-out}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-8}
THREADS=${THREADS:-2}
IO_THREADS=${IO_THREADS:-2}
WORKERS=${WORKERS:-4}
SERVER="$BUILD/bench/profile_list_server"

command -v wrk >/dev/null || { echo "wrk is missing (make deps)"; exit 1; }
[[ -x "$SERVER" ]] || { echo "$SERVER is missing: build target profile_list_server"; exit 1; }

out=$(mktemp)
"$SERVER" 0 "$IO_THREADS" "$WORKERS" >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 1 600); do
  [[ -s "$out" ]] && break
  sleep 0.1
done
base=$(head -1 "$out")
[[ -n "$base" ]] || { echo "server did not start"; exit 1; }

for who in "900:admin" "3:hr_leader"; do
  echo "== $who: GET /api/profiles/list (limit 100, job_fit)"
  wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency \
      -H "X-Bench-User: $who" "$base/api/profiles/list?limit=100"
done
