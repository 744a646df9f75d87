#!/usr/bin/env bash
# Slow routes beside fast ones: 150 connections each post a proxy chat call,
# wait for its answer (200, or 503 when no slot frees in time) and post the
# next, for 20 s, against a provider that answers in 2 s with the LLM cap at
# 2. Meanwhile a few connections time GET /api/auth/me; its p99 is compared
# with the same route on the idle server. Loopback only.
#
#   bench/http_slow_load.sh [build-folder]      (default: out)
#   DURATION=20s CHAT_CONNECTIONS=150 bench/http_slow_load.sh
set -euo pipefail

BUILD=${1:-out}
DURATION=${DURATION:-20s}
CHAT_CONNECTIONS=${CHAT_CONNECTIONS:-150}
ME_CONNECTIONS=${ME_CONNECTIONS:-4}
IO_THREADS=${IO_THREADS:-4}
SERVER="$BUILD/bench/http_slow_bench_server"

command -v wrk >/dev/null || { echo "wrk is missing (make deps)"; exit 1; }
[[ -x "$SERVER" ]] || { echo "$SERVER is missing: build target http_slow_bench_server"; exit 1; }

tmp=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

LLM_CONCURRENCY=2 PROVIDER_DELAY_MS=${PROVIDER_DELAY_MS:-2000} "$SERVER" "$IO_THREADS" \
  >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
for _ in $(seq 1 100); do [[ $(wc -l <"$tmp/server.out") -ge 2 ]] && break; sleep 0.05; done
base=$(sed -n 1p "$tmp/server.out")
token=$(sed -n 2p "$tmp/server.out")

cat >"$tmp/me.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
LUA
cat >"$tmp/chat.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"messages":[{"role":"user","content":"hi"}],"max_tokens":16}'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0; busy = 0; other = 0 end
function response(status, headers, body)
  if status == 200 then ok = ok + 1 elseif status == 503 then busy = busy + 1 else other = other + 1 end
end
function done(summary, latency, requests)
  local o, b, x = 0, 0, 0
  for _, t in ipairs(threads) do o = o + t:get("ok"); b = b + t:get("busy"); x = x + t:get("other") end
  io.write(string.format("chat answers: %d x 200, %d x 503, %d other\n", o, b, x))
end
LUA

# Prints "<requests/s> <p99 in ms>".
p99_of() {
  awk '/^Requests\/sec:/ {rps=$2}
       $1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000}
                    else if (v ~ /ms$/) {sub(/ms$/,"",v)}
                    else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}
                    p99=v}
       END {printf "%s %.2f\n", rps, p99}' "$1"
}

wrk -t1 -c"$ME_CONNECTIONS" -d2s -s "$tmp/me.lua" "$base/api/auth/me" >/dev/null  # warm-up
wrk -t1 -c"$ME_CONNECTIONS" -d"$DURATION" --latency -s "$tmp/me.lua" "$base/api/auth/me" \
  >"$tmp/idle.txt"
read -r idle_rps idle_p99 < <(p99_of "$tmp/idle.txt")

wrk -t4 -c"$CHAT_CONNECTIONS" -d"$DURATION" --timeout 60s -s "$tmp/chat.lua" \
  "$base/api/ai/llm/chat" >"$tmp/chat.txt" &
chat_pid=$!
sleep 1
wrk -t1 -c"$ME_CONNECTIONS" -d"$DURATION" --latency -s "$tmp/me.lua" "$base/api/auth/me" \
  >"$tmp/loaded.txt"
wait "$chat_pid"
read -r loaded_rps loaded_p99 < <(p99_of "$tmp/loaded.txt")

ratio=$(awk -v a="$loaded_p99" -v b="$idle_p99" 'BEGIN {printf "%.2f", a / b}')
echo "provider answers in ${PROVIDER_DELAY_MS:-2000} ms, LLM cap 2, $CHAT_CONNECTIONS chat connections for $DURATION"
grep "chat answers" "$tmp/chat.txt" || true
grep -E "Socket errors|Non-2xx" "$tmp/chat.txt" || true
printf '%-40s %12s %10s\n' "GET /api/auth/me ($ME_CONNECTIONS connections)" "requests/s" "p99 ms"
printf '%-40s %12s %10s\n' "idle server" "$idle_rps" "$idle_p99"
printf '%-40s %12s %10s\n' "during the chat load" "$loaded_rps" "$loaded_p99"
echo "p99 ratio (loaded / idle): ${ratio}x"
