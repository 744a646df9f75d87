#!/usr/bin/env bash
# Checks that every target's sources can share one unity batch: configures a
# scratch build with one batch per target and compiles each batch for syntax
# only (no code generation), so two files that define the same helper in
# their anonymous namespaces show up at once, whatever batches the normal
# build happens to form. A few minutes on 4 cores.
#
#   scripts/unity_check.sh [jobs]
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${1:-4}"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/korvana-unity-check.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
cmake -S "$src" -B "$tmp" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANA_UNITY_BUILD=ON \
  -DKORVANA_UNITY_BATCH=0 >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp" -j "$jobs" --target korvana_pch korvana_test_pch >/dev/null
python3 - "$tmp" "$jobs" <<'PY'
import concurrent.futures, json, re, subprocess, sys
build, jobs = sys.argv[1], int(sys.argv[2])
units = [c for c in json.load(open(f"{build}/compile_commands.json")) if "/Unity/unity_" in c["file"]]
def check(c):
    cmd = re.sub(r" -o \S+", " ", c["command"]).replace(" -c ", " -fsyntax-only -c ")
    r = subprocess.run(cmd, shell=True, cwd=c["directory"], capture_output=True, text=True)
    return c["file"], r.returncode, r.stderr
failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for unit, rc, err in pool.map(check, units):
        if rc != 0:
            failed += 1
            print(f"== {unit}")
            print("\n".join(l for l in err.splitlines() if "error" in l)[:4000])
print(f"{len(units) - failed} of {len(units)} batches compile together")
sys.exit(1 if failed else 0)
PY
