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
program="$BUILD/ai-korvana"
seed="$BUILD/bench/idle_memory_seed"
[[ -x "$program" ]] || { echo "$program is missing: build target ai-korvana"; exit 1; }
[[ -x "$seed" ]] || { echo "$seed is missing: build target idle_memory_seed"; exit 1; }

tmp=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home/.ai-korvana" "$tmp/data"
export HOME="$tmp/home" USER_DATA_ROOT="$tmp/data" DEPLOY_MODE=remote \
  JWT_SECRET="landing-$(head -c 24 /dev/urandom | base64 -w0)"
token=$("$seed" "$CANDIDATES" 2>"$tmp/seed.txt" | tail -1) || { cat "$tmp/seed.txt"; exit 1; }
WEB_HOST=127.0.0.1 WEB_PORT="$PORT" TUNNEL_ENABLED=false AUTO_START_SCHEDULER=false \
  APP_MASTER_KEY="$(head -c 32 /dev/urandom | base64 -w0)" "$program" >"$tmp/out.txt" 2>&1 &
pid=$!
base="http://127.0.0.1:$PORT"
for _ in $(seq 1 300); do curl -s -o /dev/null "$base/api/auth/me" && break; sleep 0.1; done

cpu_ns() { cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
# Milliseconds of server CPU for one signed-in GET of $1 (a failure ends the run).
cost() {
  local before after code
  before=$(cpu_ns)
  code=$(curl -s -o "$tmp/body" -w '%{http_code}' -H "Authorization: Bearer $token" "$base$1")
  after=$(cpu_ns)
  [[ "$code" == 200 ]] || { echo "$1 answered $code: $(head -c 300 "$tmp/body")"; exit 1; }
  awk -v d=$(( after - before )) 'BEGIN {printf "%.1f", d / 1e6}'
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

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
