#!/usr/bin/env bash
# Clean build and test run of a checkout in a temp folder, limited to N cores
# with ccache off, the web application's bundle included. Prints the wall
# time of the bundle, of the build, of the tests and of all, then the ten
# costliest compile steps from .ninja_log.
#
#   bench/build_time.sh [cores] [git revision]     (defaults: 2, HEAD)
#
# The cores are pinned with taskset (the first N the process may use), so other
# work on the machine does not spread the build over more cores than asked.
set -euo pipefail
cores="${1:-2}"
rev="${2:-HEAD}"
src="$(git -C "$(dirname "$0")" rev-parse --show-toplevel 2>/dev/null || git rev-parse --show-toplevel)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/korvana-build-time.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

git -C "$src" archive --format=tar "$rev" | tar -x -C "$tmp"

# The first N cores this process may run on.
mapfile -t allowed < <(python3 - <<'PY'
import os
for c in sorted(os.sched_getaffinity(0)):
    print(c)
PY
)
if (( cores > ${#allowed[@]} )); then cores=${#allowed[@]}; fi
cpu_list=$(IFS=,; echo "${allowed[*]:0:$cores}")

export CCACHE_DISABLE=1
pin=(taskset -c "$cpu_list")
echo "[build_time] revision $(git -C "$src" rev-parse --short "$rev"), ${cores} cores (${cpu_list}), ccache off, in $tmp"

# CPU seconds (user + system) of this shell's finished children so far.
# (`times` runs in this shell: in a command substitution it would see nothing.)
cpu_now() { times >"$tmp/times"; awk 'NR==2 { split($1, u, "m"); split($2, s, "m");
  printf "%.1f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$tmp/times"; }

t0=$(date +%s.%N); cpu_now >"$tmp/c0"; c0=$(<"$tmp/c0")
# The web application's bundle first, as `make build` does (npm's own cache
# serves the packages; the registry is asked only for what it lacks).
"${pin[@]}" bash "$tmp/scripts/web_bundle.sh" >"$tmp/web.log" 2>&1 || { cat "$tmp/web.log"; exit 1; }
tw=$(date +%s.%N)
"${pin[@]}" cmake -S "$tmp" -B "$tmp/out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER_LAUNCHER= >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 1; }
"${pin[@]}" cmake --build "$tmp/out" -j "$cores" >"$tmp/build.log" 2>&1 || { tail -50 "$tmp/build.log"; exit 1; }
t1=$(date +%s.%N); cpu_now >"$tmp/c1"; c1=$(<"$tmp/c1")
test_rc=0
(cd "$tmp/out" && "${pin[@]}" ctest -j "$cores" >"$tmp/test.log" 2>&1) || test_rc=$?
t2=$(date +%s.%N); cpu_now >"$tmp/c2"; c2=$(<"$tmp/c2")

steps=$(awk 'NR>1' "$tmp/out/.ninja_log" | wc -l)
lines=$(cd "$tmp" && cat $(find src webapp tests -name '*.cpp' -o -name '*.hpp' | sort) | wc -l)
awk -v a="$t0" -v b="$t1" -v c="$t2" -v n="$steps" -v l="$lines" \
    -v ca="$c0" -v cb="$c1" -v cc="$c2" -v w="$tw" 'BEGIN {
  printf "web bundle      %7.1f s wall\n", w - a
  printf "configure+build %7.1f s wall, %7.1f s CPU (%d steps, %d source lines)\n", b - a, cb - ca, n, l
  printf "tests           %7.1f s wall, %7.1f s CPU\n", c - b, cc - cb
  printf "total           %7.1f s wall (%d min %02d s), %7.1f s CPU\n", c - a, int((c - a) / 60), int(c - a) % 60, cc - ca
  printf "build CPU per 1000 source lines: %.1f s\n", (cb - ca) * 1000 / l
}'
grep -E 'tests passed|tests failed' "$tmp/test.log" || true
echo "ten costliest steps (s):"
# .ninja_log v5: start end mtime output hash (ms); a restarted step keeps its last line.
awk 'NR>1 { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "%7.1f  %s\n", t[o], o }' \
  "$tmp/out/.ninja_log" | sort -rn | sed -n 1,10p
if (( test_rc != 0 )); then
  tail -30 "$tmp/test.log"
  # The folder goes with the script: name the failed cases while the log is there.
  grep -h -B20 -E '^\[  FAILED  \] [A-Za-z]' "$tmp/out/Testing/Temporary/LastTest.log" | tail -80 || true
  exit "$test_rc"
fi
