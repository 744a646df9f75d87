# Sourced by the benches that run the shipped cloud server over a seeded
# company (bench/idle_memory_seed): a temp data root, the seed, the server
# on loopback, the wait for its first answer, and the CPU readings they
# share. Loopback only.
#
#   BUILD=out PORT=18782 SEED_PREFIX=idle-first source bench/seeded_server.sh
#   seeded_server_start CANDIDATES [VAR=value ...]   (extra settings for the server)
#   (START_TRIES: tenths of a second to wait for the first answer, default 300)
# then: $pid, $base, $token, $tmp; cpu_snapshot, cpu_ns_between, process_ms,
# median, write_profile_pages_script. The server is stopped and the root
# removed on exit.

program="$BUILD/ai-korvana"
seed="$BUILD/bench/idle_memory_seed"
[[ -x "$program" ]] || { echo "$program is missing: build target ai-korvana"; exit 1; }
[[ -x "$seed" ]] || { echo "$seed is missing: build target idle_memory_seed"; exit 1; }

tmp=$(mktemp -d)
pid=
seeded_server_cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap seeded_server_cleanup EXIT
base="http://127.0.0.1:$PORT"

# Seeds CANDIDATES profiled candidates, starts the server with the given
# extra settings, and waits until it answers (a missing answer ends the run).
seeded_server_start() {
  local candidates=$1
  shift
  mkdir -p "$tmp/home/.ai-korvana" "$tmp/data"
  export HOME="$tmp/home" USER_DATA_ROOT="$tmp/data" DEPLOY_MODE=remote \
    JWT_SECRET="${SEED_PREFIX:-bench}-$(head -c 24 /dev/urandom | base64 -w0)"
  token=$("$seed" "$candidates" 2>"$tmp/seed.txt" | tail -1) || { cat "$tmp/seed.txt"; exit 1; }
  env WEB_HOST=127.0.0.1 WEB_PORT="$PORT" TUNNEL_ENABLED=false \
    APP_MASTER_KEY="$(head -c 32 /dev/urandom | base64 -w0)" "$@" "$program" >"$tmp/out.txt" 2>&1 &
  pid=$!
  started=$SECONDS
  for _ in $(seq 1 "${START_TRIES:-300}"); do curl -s -o /dev/null "$base/api/auth/me" && break; sleep 0.1; done
  curl -s -o /dev/null "$base/api/auth/me" || { echo "no answer from $base"; cat "$tmp/out.txt"; exit 1; }
}

# The run time of each of the server's threads now, one "tid nanoseconds"
# line each (schedstat: a busy machine slows the server but does not add
# to these).
cpu_snapshot() {
  local task
  for task in /proc/"$pid"/task/*; do
    { read -r ns _ <"$task/schedstat"; } 2>/dev/null && echo "${task##*/} $ns"
  done
  return 0
}

# Nanoseconds of server CPU between two snapshots (files), thread by
# thread: a thread in both counts its growth, a thread that began between
# them counts whole, and a thread that left between them (a pool worker
# past its keep time) takes nothing away from the others.
cpu_ns_between() {
  awk 'NR == FNR {was[$1] = $2; next} {s += $2 - (($1 in was) ? was[$1] : 0)} END {printf "%d", s}' "$1" "$2"
}

# Milliseconds of CPU of the whole process, threads that have ended
# included (for a window of seconds; 10 ms ticks).
process_ms() { awk -v hz="$(getconf CLK_TCK)" '{printf "%d", ($14 + $15) * 1000 / hz}' /proc/"$pid"/stat; }

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# $tmp/pages.lua: a wrk script asking for the profile cards a page of 100 at
# a time, at every offset over the given number of seeded profiles in turn.
write_profile_pages_script() {
  cat >"$tmp/pages.lua" <<LUA
local at = 0
request = function()
  at = (at + 100) % $1
  return wrk.format("GET", "/api/profiles/list?limit=100&offset=" .. at)
end
LUA
}
