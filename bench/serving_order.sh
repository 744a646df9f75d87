#!/usr/bin/env bash
# Writes the list of the functions the shipped cloud server runs while
# serving (cmake/serving_order.txt), which the server's link places first
# in its code, side by side, hottest first.
#
# The server runs under callgrind (valgrind) over a seeded company
# (bench/seeded_server.sh), each thread counted apart. Start-up runs on the
# main thread, which after it only waits: what only start-up runs
# (settings, migrations, schema, route tables, static initialisers) is left
# out with that thread's counts. The passes over stored rows that start
# after the listen run on threads of their own, on after the program's code
# has left the page tables (core::drop_new_code_pages), so their code
# is mapped again like serving code and is kept with it. Then a small load,
# every function of it counted exactly: signed-in GET /api/auth/me and pages
# of the profile cards on 8 keep-alive connections, signed-out requests, health, the web
# application's pages and a file of its bundle, the event stream, job saves
# (POST /api/hr/jobs) and the job list, then the idle spells that let the
# request workers leave and the idle release run, and the first minute's
# scheduled jobs (the run lasts at least JOBS_AT seconds from the start).
# The counts are dumped before the stop, so the stop's code stays out too.
# Kept: the functions of the program itself (not of its libraries),
# ordered by the instructions they ran, most first.
#
#   bench/serving_order.sh [build-folder] [output]   (defaults: out, cmake/serving_order.txt)
#   JOBS_AT=75 LOAD_SECONDS=4 PORT=18790 PROFILES=1000 bench/serving_order.sh
# Then rebuild ai-korvana and compare with bench/idle_memory.sh.
set -euo pipefail
BUILD=${1:-out}
here=$(cd "$(dirname "$0")" && pwd)
OUTPUT=${2:-$here/../cmake/serving_order.txt}
JOBS_AT=${JOBS_AT:-75}
LOAD_SECONDS=${LOAD_SECONDS:-4}
PORT=${PORT:-18790}
PROFILES=${PROFILES:-1000}
command -v valgrind >/dev/null || { echo "valgrind is missing"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (make deps)"; exit 1; }

# Started under callgrind, the server takes longer to answer.
START_TRIES=3000
SEED_PREFIX=serving-order source "$here/seeded_server.sh"
counts="$tmp/callgrind.out"
seeded_server_start "$PROFILES" valgrind --tool=callgrind --separate-threads=yes \
  --compress-strings=no --compress-pos=no --demangle=no \
  --callgrind-out-file="$counts" --log-file="$tmp/valgrind.txt"
echo "[serving_order] server under callgrind answering after $(( SECONDS - started )) s"

auth=(-H "Authorization: Bearer $token")
# $1 method, $2 path, [$3 body]: the answer must be below 400.
call() {
  local code body=()
  [[ $# -gt 2 ]] && body=(-H 'Content-Type: application/json' --data "$3")
  code=$(curl -s -o /dev/null -w '%{http_code}' -X "$1" "${auth[@]}" "${body[@]}" "$base$2")
  (( code < 400 )) || { echo "$1 $2 answered $code"; exit 1; }
}
write_profile_pages_script "$PROFILES"
load() {
  wrk -t2 -c8 -d"${LOAD_SECONDS}s" --timeout 30s "${auth[@]}" "$base/api/auth/me" >/dev/null
  wrk -t2 -c8 -d"${LOAD_SECONDS}s" --timeout 30s "${auth[@]}" -s "$tmp/pages.lua" "$base/" >/dev/null
  wrk -t2 -c4 -d"${LOAD_SECONDS}s" --timeout 30s "$base/api/auth/me" >/dev/null
  wrk -t2 -c4 -d"${LOAD_SECONDS}s" --timeout 30s "$base/api/sync/health" >/dev/null
  wrk -t2 -c4 -d"${LOAD_SECONDS}s" --timeout 30s "$base/app" >/dev/null
}
asset=$(curl -s "$base/app" | grep -o '/static/[^"]*\.js' | head -1 || true)
for round in 1 2; do
  load
  for path in /api/auth/me "/api/profiles/list?limit=100" /api/sync/health /app /app/jobs /app/eval \
    / /login /api/hr/jobs ${asset:+"$asset"}; do
    call GET "$path"
  done
  call POST /api/hr/jobs "{\"title\": \"Order $round\"}"
  # The event stream, open for a few of its checks.
  curl -s -N -m 7 -o /dev/null "${auth[@]}" "$base/api/events/stream" || true
  # Workers leave after 4 s without a task; the idle release comes at a
  # later check that finds them gone and nothing begun (checks every 4 s).
  sleep 16
done
(( SECONDS - started < JOBS_AT )) && sleep $(( JOBS_AT - (SECONDS - started) ))
load
sleep 16

rm -f "$counts"*
callgrind_control -d "$pid" >/dev/null
program_path=$(readlink -f "$program")
# One file per thread; the main thread's (-01) is start-up's.
python3 - "$program_path" "$OUTPUT" $(ls "$counts"* | grep -v -- '-01$') <<'PY'
import os, re, sys
program, output, dumps = sys.argv[1], sys.argv[2], sys.argv[3:]
# Self instructions per function of the program: a cost line counts for
# the current fn= unless it follows calls= (then it is the callee's).
cost = {}
ob = fn = None
after_call = False
for line in (l for dump in dumps for l in open(dump, errors="replace")):
    if line.startswith("ob="):
        ob = os.path.realpath(line[3:].strip())
    elif line.startswith("fn="):
        fn = line[3:].strip() if ob == program else None
        after_call = False
    elif line.startswith("calls="):
        after_call = True
    elif line[:1].isdigit() or line[:1] in "+-*":
        if after_call:
            after_call = False
        elif fn:
            parts = line.split()
            if len(parts) > 1:
                cost[fn] = cost.get(fn, 0) + int(parts[1])
names = {}
for fn, ir in cost.items():
    name = re.sub(r"'\d+$", "", fn)  # callgrind's recursion levels
    if name.startswith("0x") or " " in name:
        continue
    names[name] = names.get(name, 0) + ir
ordered = sorted(names, key=lambda n: (-names[n], n))
with open(output, "w") as out:
    out.write("# The functions the cloud server runs while serving, hottest first (mangled\n"
              "# names, one a line): its link places them first in .text, side by side.\n"
              "# Written by bench/serving_order.sh; a name the code no longer has is skipped.\n")
    out.write("\n".join(ordered) + "\n")
print(f"[serving_order] {len(dumps)} threads, {len(ordered)} functions, {sum(names.values())} instructions -> {output}")
PY
