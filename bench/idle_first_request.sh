#!/usr/bin/env bash
# What idle costs the shipped cloud server, by CPU (the sum of its threads'
# schedstat run times, so a busy machine slows it but does not inflate it):
#   0. the first signed-in GET /api/auth/me after the start, then the first
#      page of 100 profile cards (GET /api/profiles/list?limit=100), each
#      beside the same request repeated at once (what serving runs for the
#      first time, code and constants included, lands on these);
#   1. the first signed-in request after a pause of SHORT seconds and after
#      one of LONG seconds (past the idle release), in alternating rounds,
#      medians of ROUNDS, for each of ROUTES (by default GET /api/auth/me
#      and a page of 100 profile cards over the PROFILES seeded), then what
#      each idle release gave back;
#   2. the server with its scheduler on (the default) over WINDOW seconds
#      left idle, beside the same server given one request every 2 s, in
#      alternating rounds, medians of ROUNDS. The window is the period of
#      the minute's jobs (60 s), so each window holds one run of each: a
#      shorter one that keeps its phase would find the jobs always in the
#      idle window or always in the trickled one. WINDOW=0 leaves it out.
# Loopback only; its own data root, seeded by bench/idle_memory_seed.
#
#   bench/idle_first_request.sh [build-folder]        (default: out)
#   ROUNDS=5 SHORT=3 LONG=12 WINDOW=60 PORT=18782 PROFILES=2000 bench/idle_first_request.sh
#   ROUTES="/api/auth/me /api/profiles/list?limit=100" bench/idle_first_request.sh
# SERVER_SETTINGS="AUTO_START_SCHEDULER=false" adds settings to the server's
# environment. SETTLE=320 waits that many seconds after the start before step 1: the
# minute's pool sync takes up every candidate written in the last five
# minutes, so over a company seeded just now it reads all of them at each
# run until then, which is not what an idle server's jobs do.
set -euo pipefail
BUILD=${1:-out}
ROUNDS=${ROUNDS:-5}
SHORT=${SHORT:-3}
LONG=${LONG:-12}
WINDOW=${WINDOW:-60}
PORT=${PORT:-18782}
PROFILES=${PROFILES:-2000}
ROUTES=${ROUTES:-/api/auth/me /api/profiles/list?limit=100}
here=$(cd "$(dirname "$0")" && pwd)
SEED_PREFIX=idle-first source "$here/seeded_server.sh"
# shellcheck disable=SC2086  # settings are VAR=value words
seeded_server_start "$PROFILES" ${SERVER_SETTINGS:-}

# $1: the path (default GET /api/auth/me); any answer but 200 ends the run.
signed_in() {
  local code path=${1:-/api/auth/me}
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base$path")
  [[ "$code" == 200 ]] || { echo "signed-in $path answered $code"; exit 1; }
}
# One request's server CPU in µs and the page faults it took (minor ones:
# pages already in the page cache), as "µs faults" (its answer must be 200).
minor_faults() { awk '{print $10}' /proc/"$pid"/stat; }
request_us() {
  local code faults
  faults=$(minor_faults)
  cpu_snapshot >"$tmp/before"
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base$1")
  cpu_snapshot >"$tmp/after"
  [[ "$code" == 200 ]] || { echo "$1 answered $code"; exit 1; }
  echo "$(( $(cpu_ns_between "$tmp/before" "$tmp/after") / 1000 )) $(( $(minor_faults) - faults ))"
}
# Start-up is over first: its work after listening (the product's hooks,
# what the program gives back once they are done) does not land on the
# measured request.
for _ in $(seq 1 300); do grep -q "after-listen hooks" "$tmp/out.txt" && break; sleep 0.1; done
sleep "${SETTLE:-1}"
grep -h "启动后交还" "$tmp/out.txt" | sed 's/^/  server: /' || true
echo "== first signed-in requests after the start (µs of server CPU and minor page faults: first, then again at once)"
for path in /api/auth/me "/api/profiles/list?limit=100"; do
  read -r first first_faults < <(request_us "$path")
  read -r again again_faults < <(request_us "$path")
  echo "  $path: first $first µs ($first_faults page faults), again $again µs ($again_faults)"
done
for route in $ROUTES; do
  for _ in 1 2 3 4 5; do signed_in "$route"; done
  echo "== first signed-in GET $route after a pause (µs of server CPU, $ROUNDS rounds each)"
  : >"$tmp/short"; : >"$tmp/long"
  for round in $(seq 1 "$ROUNDS"); do
    for pause in "$SHORT" "$LONG"; do
      sleep "$pause"
      cpu_snapshot >"$tmp/before"; signed_in "$route"; cpu_snapshot >"$tmp/after"
      us=$(( $(cpu_ns_between "$tmp/before" "$tmp/after") / 1000 ))
      [[ "$pause" == "$SHORT" ]] && echo "$us" >>"$tmp/short" || echo "$us" >>"$tmp/long"
      echo "  round $round, after ${pause} s: $us µs"
    done
  done
  short=$(median <"$tmp/short"); long=$(median <"$tmp/long")
  echo "  median after ${SHORT} s: $short µs; after ${LONG} s: $long µs; ratio $(awk -v a="$long" -v b="$short" 'BEGIN {printf "%.2f", a / b}')"
done
# What each spell's release gave back (page cache, heap) over those rounds:
# a heap given back at every spell is what the next request faults in again.
echo "== the idle releases so far (page cache, heap, their CPU)"
grep -h "空闲交还" "$tmp/out.txt" | sed 's/^.*空闲交还：/  /' || true
(( WINDOW > 0 )) || exit 0

echo "== server CPU over ${WINDOW} s, scheduler on: idle beside a request every 2 s (ms, $ROUNDS rounds each)"
: >"$tmp/idle"; : >"$tmp/trickle"
for round in $(seq 1 "$ROUNDS"); do
  before=$(process_ms); sleep "$WINDOW"; after=$(process_ms)
  idle=$(( after - before )); echo "$idle" >>"$tmp/idle"
  before=$(process_ms)
  for _ in $(seq 1 $(( WINDOW / 2 ))); do signed_in; sleep 2; done
  after=$(process_ms)
  trickle=$(( after - before )); echo "$trickle" >>"$tmp/trickle"
  echo "  round $round: idle $idle ms, trickled $trickle ms"
done
echo "  median idle $(median <"$tmp/idle") ms; trickled $(median <"$tmp/trickle") ms"
grep -c '空闲交还' "$tmp/out.txt" | awk '{print "  idle releases logged: " $1}'
grep '空闲交还' "$tmp/out.txt" | tail -3 | sed 's/^/  /'
