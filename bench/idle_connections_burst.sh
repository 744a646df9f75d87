#!/usr/bin/env bash
# The database connections the cloud server keeps after a burst: 200 job
# saves from 128 clients at once (slow-route workers) and 3 s of signed-in
# profile pages over 256 connections, then the connections open right after
# and once the workers have left (12 s), counted by the log file's
# descriptors in /proc, with the server's anonymous memory. Loopback only;
# its own data root, seeded by bench/idle_memory_seed.
#
#   bench/idle_connections_burst.sh [build-folder]     (default: out)
#   PORT=18797 PROFILES=500 bench/idle_connections_burst.sh
set -euo pipefail
BUILD=${1:-out}
PORT=${PORT:-18797}
PROFILES=${PROFILES:-500}
here=$(cd "$(dirname "$0")" && pwd)
command -v wrk >/dev/null || { echo "wrk is missing (make deps)"; exit 1; }
SEED_PREFIX=burst source "$here/seeded_server.sh"
seeded_server_start "$PROFILES"

connections() { find "/proc/$pid/fd" -lname '*app.db-wal' 2>/dev/null | wc -l; }
seq 1 200 | xargs -P 128 -I{} curl -s -o /dev/null -w '%{http_code}\n' -X POST \
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"title":"岗位{}","city":"上海"}' "$base/api/hr/jobs" | sort | uniq -c |
  awk '{print "  " $1 " job saves answered " $2}'
wrk -t4 -c256 -d3s -H "Authorization: Bearer $token" "$base/api/profiles/list?limit=100" |
  awk '/requests in/ {print "  " $1 " profile pages"}'
echo "connections right after: $(connections)"
sleep 12
echo "connections after 12 s: $(connections), threads $(ls /proc/$pid/task | wc -l)"
grep -E '^RssAnon' "/proc/$pid/status"
