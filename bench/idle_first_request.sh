#!/usr/bin/env bash
# What idle costs the shipped cloud server, by CPU (the sum of its threads'
# schedstat run times, so a busy machine slows it but does not inflate it):
#   1. the first signed-in GET /api/auth/me after a pause of SHORT seconds
#      and after one of LONG seconds (past the idle release), in alternating
#      rounds, medians of ROUNDS;
#   2. the server with its scheduler on (the default) over WINDOW seconds
#      left idle, beside the same server given one request every 2 s, in
#      alternating rounds, medians of ROUNDS.
# Loopback only; its own data root, seeded by bench/idle_memory_seed.
#
#   bench/idle_first_request.sh [build-folder]        (default: out)
#   ROUNDS=5 SHORT=3 LONG=12 WINDOW=30 PORT=18782 PROFILES=2000 bench/idle_first_request.sh
set -euo pipefail
BUILD=${1:-out}
ROUNDS=${ROUNDS:-5}
SHORT=${SHORT:-3}
LONG=${LONG:-12}
WINDOW=${WINDOW:-30}
PORT=${PORT:-18782}
PROFILES=${PROFILES:-2000}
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
  JWT_SECRET="idle-first-$(head -c 24 /dev/urandom | base64 -w0)"
token=$("$seed" "$PROFILES" 2>"$tmp/seed.txt" | tail -1) || { cat "$tmp/seed.txt"; exit 1; }
WEB_HOST=127.0.0.1 WEB_PORT="$PORT" TUNNEL_ENABLED=false \
  APP_MASTER_KEY="$(head -c 32 /dev/urandom | base64 -w0)" "$program" >"$tmp/out.txt" 2>&1 &
pid=$!
base="http://127.0.0.1:$PORT"
for _ in $(seq 1 200); do curl -s -o /dev/null "$base/api/auth/me" && break; sleep 0.1; done

# Nanoseconds of CPU the server's threads have run (those alive now: for
# one request), and milliseconds of CPU of the whole process, threads that
# have ended included (for a window; 10 ms ticks).
cpu_ns() { cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
process_ms() { awk -v hz="$(getconf CLK_TCK)" '{printf "%d", ($14 + $15) * 1000 / hz}' /proc/"$pid"/stat; }
signed_in() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/api/auth/me")
  [[ "$code" == 200 ]] || { echo "signed-in request answered $code"; exit 1; }
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for _ in 1 2 3 4 5; do signed_in; done
echo "== first signed-in request after a pause (µs of server CPU, $ROUNDS rounds each)"
: >"$tmp/short"; : >"$tmp/long"
for round in $(seq 1 "$ROUNDS"); do
  for pause in "$SHORT" "$LONG"; do
    sleep "$pause"
    before=$(cpu_ns); signed_in; after=$(cpu_ns)
    us=$(( (after - before) / 1000 ))
    [[ "$pause" == "$SHORT" ]] && echo "$us" >>"$tmp/short" || echo "$us" >>"$tmp/long"
    echo "  round $round, after ${pause} s: $us µs"
  done
done
short=$(median <"$tmp/short"); long=$(median <"$tmp/long")
echo "  median after ${SHORT} s: $short µs; after ${LONG} s: $long µs; ratio $(awk -v a="$long" -v b="$short" 'BEGIN {printf "%.2f", a / b}')"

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
