#!/usr/bin/env bash
# The landing page's two reads on the shipped cloud server, by CPU (the sum
# of the server's threads' schedstat run times around each request): GET
# /api/dashboard/work-queue?limit=50 and GET /api/dashboard/overview-v2 for
# a company-wide user over CANDIDATES seeded candidates, each with an
# interaction and a profile (bench/idle_memory_seed). The two routes
# alternate, round after round; medians of ROUNDS. Loopback only; its own
# data root.
#
#   bench/landing_reads.sh [build-folder]        (default: out)
#   CANDIDATES=40000 ROUNDS=7 PORT=18783 bench/landing_reads.sh
set -euo pipefail
BUILD=${1:-out}
CANDIDATES=${CANDIDATES:-40000}
ROUNDS=${ROUNDS:-7}
PORT=${PORT:-18783}
here=$(cd "$(dirname "$0")" && pwd)
SEED_PREFIX=landing source "$here/seeded_server.sh"
seeded_server_start "$CANDIDATES" AUTO_START_SCHEDULER=false

# Milliseconds of server CPU for one signed-in GET of $1 (a failure ends the run).
cost() {
  local code
  cpu_snapshot >"$tmp/before"
  code=$(curl -s -o "$tmp/body" -w '%{http_code}' -H "Authorization: Bearer $token" "$base$1")
  cpu_snapshot >"$tmp/after"
  [[ "$code" == 200 ]] || { echo "$1 answered $code: $(head -c 300 "$tmp/body")" >&2; exit 1; }
  awk -v d="$(cpu_ns_between "$tmp/before" "$tmp/after")" 'BEGIN {printf "%.1f", d / 1e6}'
}

queue=/api/dashboard/work-queue?limit=50
overview=/api/dashboard/overview-v2
cost "$queue" >/dev/null; cost "$overview" >/dev/null  # the first of each reads the files in
: >"$tmp/q"; : >"$tmp/o"
for round in $(seq 1 "$ROUNDS"); do
  q=$(cost "$queue"); o=$(cost "$overview")
  echo "$q" >>"$tmp/q"; echo "$o" >>"$tmp/o"
  echo "  round $round: work-queue $q ms, overview $o ms"
done
echo "== $CANDIDATES candidates: work-queue median $(median <"$tmp/q") ms, overview median $(median <"$tmp/o") ms of server CPU"
