#!/usr/bin/env bash
# The cloud server's memory when idle and when serving lightly, as VmRSS,
# PSS and USS (bench/smaps_breakdown.py, by mapping): once started and
# idle, idle again once the first minute's scheduled jobs have run over the
# seeded company (the pool sync, the dispatchers; JOBS_AT seconds after the
# start), after a load of signed-out, page and health requests, idle again
# after a signed-in load (wrk): GET /api/auth/me with an access token, and
# the candidate profile cards (GET /api/profiles/list, pages of 100 at every
# offset over PROFILES seeded profiles, bench/idle_memory_seed), and while
# serving one signed-in request every TRICKLE seconds (taken just before a
# request, and just after one). The aim is judged by PSS (what the process
# costs the machine: library pages other programs map are shared out), with
# VmRSS and USS beside it; a closing table lists the three per state.
# The program's own pages are shared out among every process that maps the
# same file: a server of the same build running meanwhile (a test, another
# bench) lowers this one's PSS of files. Compare builds on copies nothing
# else runs, or by the program's RSS.
# SECTIONS=1 adds, at each state, the program's own pages present by ELF
# section (bench/resident_sections.py). REFERENCED=1 adds, after the
# signed-in state, how much of the program's mappings in the page tables a
# second signed-in load uses (accessed bits reset by /proc/<pid>/clear_refs;
# code is mapped in windows around each page run, so an entry is no proof
# of use).
# Loopback only; its own data root.
#
#   bench/idle_memory.sh [build-folder]        (default: out)
#   IDLE=15 JOBS_AT=75 REQUESTS_SECONDS=5 TRICKLE=3 PORT=18781 PROFILES=3000 SECTIONS=0 REFERENCED=0 bench/idle_memory.sh
set -euo pipefail
BUILD=${1:-out}
IDLE=${IDLE:-15}
JOBS_AT=${JOBS_AT:-75}
REQUESTS_SECONDS=${REQUESTS_SECONDS:-5}
TRICKLE=${TRICKLE:-3}
PORT=${PORT:-18781}
PROFILES=${PROFILES:-3000}
SECTIONS=${SECTIONS:-0}
REFERENCED=${REFERENCED:-0}
here=$(cd "$(dirname "$0")" && pwd)
command -v wrk >/dev/null || { echo "wrk is missing (make deps)"; exit 1; }
SEED_PREFIX=idle-memory source "$here/seeded_server.sh"
seeded_server_start "$PROFILES"

summary=()
report() {
  echo "== $1: $(ls /proc/$pid/task | wc -l) threads"
  grep -E "^(RssAnon|RssFile)" "/proc/$pid/status" | tr -s ' \t' ' '
  python3 "$here/smaps_breakdown.py" "$pid"
  [[ "$SECTIONS" == 1 ]] && python3 "$here/resident_sections.py" "$pid"
  summary+=("$(printf '%-48s %s' "$1" "$(python3 "$here/smaps_breakdown.py" "$pid" --summary)")")
}
sleep "$IDLE"
report "idle after start"
(( SECONDS - started < JOBS_AT )) && sleep $(( JOBS_AT - (SECONDS - started) ))
report "idle after the first minute's scheduled jobs"
for path in /api/auth/me /app /api/sync/health; do
  wrk -t2 -c8 -d"${REQUESTS_SECONDS}s" "$base$path" | awk -v p="$path" '/requests in/ {print "  " $1 " requests of " p}'
done
sleep "$IDLE"
report "idle after the requests"

# Signed in: every answer must be 200, else the figures are not of this load.
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/api/profiles/list?limit=100")
[[ "$code" == 200 ]] || { echo "signed-in profile list answered $code"; exit 1; }
write_profile_pages_script "$PROFILES"
cat >>"$tmp/pages.lua" <<LUA
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("  non-2xx %d, errors %d\\n", e.status, e.connect + e.read + e.write + e.timeout))
end
LUA
signed_in_load() {
  wrk -t2 -c8 -d"${REQUESTS_SECONDS}s" -H "Authorization: Bearer $token" "$base/api/auth/me" |
    awk '/requests in/ {print "  " $1 " signed-in requests of /api/auth/me"} /Non-2xx/ {print "  " $0; bad=1} END {exit bad}'
  wrk -t2 -c8 -d"${REQUESTS_SECONDS}s" -H "Authorization: Bearer $token" -s "$tmp/pages.lua" "$base/" |
    awk '/requests in/ {print "  " $1 " signed-in requests of /api/profiles/list (pages of 100)"} /Non-2xx/ {print "  " $0; bad=1} /non-2xx/ {print; if ($2 != "0," || $4 != "0") bad=1} END {exit bad}'
}
signed_in_load
sleep "$IDLE"
report "idle after the signed-in requests"
if [[ "$REFERENCED" == 1 ]]; then
  echo 1 >"/proc/$pid/clear_refs"
  signed_in_load
  echo "== the program's mappings used by a second signed-in load (in the page tables / used)"
  inode=$(stat -L -c %i "/proc/$pid/exe")
  awk -v ino="$inode" '/^[0-9a-f]+-[0-9a-f]+ / {perm = ($5 == ino) ? $2 : ""; next}
    perm != "" && /^Rss:/ {rss = $2} perm != "" && /^Referenced:/ {print "  " perm ": " rss " kB / " $2 " kB"}' "/proc/$pid/smaps"
  sleep "$IDLE"
fi

# Serving lightly: one signed-in request every TRICKLE seconds, the figures
# taken just before a request (the idle release of the spell has run) and
# just after one.
for round in 1 2 3 4 5; do
  sleep "$TRICKLE"
  (( round == 5 )) && report "serving every ${TRICKLE} s, before a request"
  curl -s -o /dev/null -H "Authorization: Bearer $token" "$base/api/auth/me"
  (( round == 5 )) && report "serving every ${TRICKLE} s, after a request"
done

echo
echo "== summary (aim: PSS at most 8 MB idle after a signed-in load and while serving lightly)"
printf '%s\n' "${summary[@]}"
