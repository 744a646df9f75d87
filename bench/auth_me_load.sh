#!/usr/bin/env bash
# The shipped cloud server's CPU per request of GET /api/auth/me, signed in
# (an access token, 200) beside the refusal (no credential, 401), driven
# from outside by wrk over loopback. The two alternate, DURATION seconds
# each, round after round; the server's CPU of each window comes from
# /proc/<pid>/stat (threads that ended included) and is divided by the
# requests wrk counted. Prints each round and the medians of ROUNDS, with
# the ratio signed-in / refusal. A second signed-in read (OTHER, default
# the agent-token list a page polls) is measured beside them. Any unexpected
# answer fails the run. Loopback only; its own data root.
#
#   bench/auth_me_load.sh [build-folder]        (default: out)
#   ROUNDS=6 DURATION=4 CONNECTIONS=16 IO_THREADS=4 PORT=18784 bench/auth_me_load.sh
set -euo pipefail
BUILD=${1:-out}
ROUNDS=${ROUNDS:-6}
DURATION=${DURATION:-4}
CONNECTIONS=${CONNECTIONS:-16}
IO_THREADS=${IO_THREADS:-4}
PORT=${PORT:-18784}
OTHER=${OTHER:-/api/auth/agent-tokens}
command -v wrk >/dev/null || { echo "wrk is missing (make deps)"; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
SEED_PREFIX=auth-load source "$here/seeded_server.sh"
seeded_server_start 100 AUTO_START_SCHEDULER=false HTTP_IO_THREADS="$IO_THREADS"

code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base$OTHER")
[[ "$code" == 200 ]] || { echo "$OTHER answered $code"; exit 1; }

# Microseconds of server CPU per request of one wrk window: $1 the path,
# $2 the status every answer must have, the rest wrk's extra arguments.
per_request() {
  local path=$1 want=$2 before after out requests
  shift 2
  before=$(process_ms)
  out=$(wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --latency "$@" "$base$path")
  after=$(process_ms)
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  if [[ "$want" == 200 ]]; then
    ! grep -q 'Non-2xx' <<<"$out" || { echo "$path: $(grep Non-2xx <<<"$out")" >&2; exit 1; }
  else
    # wrk counts every answer not 2xx or 3xx; all of them must be.
    bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    [[ "${bad:-0}" == "$requests" ]] || { echo "$path: $bad of $requests refused" >&2; exit 1; }
  fi
  awk -v ms=$(( after - before )) -v n="$requests" 'BEGIN {printf "%.1f", ms * 1000 / n}'
  awk '/ 50%/ {p50 = $2} / 99%/ {p99 = $2} END {printf " (p50 %s, p99 %s)\n", p50, p99}' <<<"$out" >&2
}

echo "== GET /api/auth/me, $CONNECTIONS connections, $IO_THREADS I/O threads, ${DURATION} s windows (µs of server CPU per request)"
: >"$tmp/refused"; : >"$tmp/signed"; : >"$tmp/other"
for round in $(seq 1 "$ROUNDS"); do
  r=$(per_request /api/auth/me 401 2>"$tmp/lat_r")
  s=$(per_request /api/auth/me 200 -H "Authorization: Bearer $token" 2>"$tmp/lat_s")
  o=$(per_request "$OTHER" 200 -H "Authorization: Bearer $token" 2>"$tmp/lat_o")
  echo "$r" >>"$tmp/refused"; echo "$s" >>"$tmp/signed"; echo "$o" >>"$tmp/other"
  echo "  round $round: refusal $r$(cat "$tmp/lat_r"), signed in $s$(cat "$tmp/lat_s"), $OTHER $o$(cat "$tmp/lat_o")"
  awk -v a="$s" -v b="$r" 'BEGIN {printf "    ratio %.2f\n", a / b}'
done
refused=$(median <"$tmp/refused"); signed=$(median <"$tmp/signed"); other=$(median <"$tmp/other")
echo "  medians: refusal $refused µs, signed in $signed µs, $OTHER $other µs"
awk -v a="$signed" -v b="$refused" -v o="$other" \
  'BEGIN {printf "  ratio signed in / refusal %.2f; %s / refusal %.2f\n", a / b, "'"$OTHER"'", o / b}'
