#!/usr/bin/env bash
# Time to listen of the shipped cloud server (remote mode) on a data root
# with 30,000 stored agent runs, 3,000 of them with 60 KB traces and left
# "running" by an earlier process, against a data root with none: the
# median of N starts each (default 3), every start on a fresh copy of the
# seeded root. Beside it, how long after the listen the restart's sweep had
# failed every run left running (it runs once the server listens). The CPU
# the process had used by the listen is printed too: on a loaded machine
# the wall time mostly measures the wait for a core. Loopback only.
#
#   bench/startup_with_runs.sh [build-folder] [starts]     (defaults: out, 3)
#   RUNS=30000 HEAVY=3000 RUNNING=3000 PORT=18310 bench/startup_with_runs.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$here/out}")"
starts="${2:-3}"
for f in "$build/ai-korvana" "$build/bench/agent_run_list_bench"; do
  [[ -x "$f" ]] || { echo "$f is missing: build targets ai-korvana and agent_run_list_bench"; exit 1; }
done
KORVANA_BENCH_DIR="$here/bench" exec python3 - "$build" "$starts" <<'PY'
import os, shutil, sqlite3, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, os.environ["KORVANA_BENCH_DIR"])
from server_start import db_file as server_db_file, server_env, timed_start  # noqa: E402

build, starts = sys.argv[1], int(sys.argv[2])
runs = os.environ.get("RUNS", "30000")
heavy = os.environ.get("HEAVY", "3000")
running = os.environ.get("RUNNING", "3000")
port = int(os.environ.get("PORT", "18310"))
tmp = tempfile.mkdtemp(prefix="korvana-startup-runs.")


def env_for(root):
    return server_env(root, port, "startup-with-runs-bench-secret")


def db_file(root):
    return server_db_file(root, "SELECT 1 FROM agent_runs LIMIT 1")


def left_running(path):
    with sqlite3.connect(path, timeout=30) as c:
        return c.execute("SELECT COUNT(*) FROM agent_runs WHERE status = 'running'").fetchone()[0]


def start_once(seeded, label):
    root = os.path.join(tmp, "run")
    shutil.rmtree(root, ignore_errors=True)
    if seeded:
        shutil.copytree(seeded, root)
    else:
        os.makedirs(os.path.join(root, "home", ".ai-korvana"))
        os.makedirs(os.path.join(root, "data"))
    done = None
    if seeded:
        path = db_file(root)
        done = lambda: left_running(path) == 0  # noqa: E731
    return timed_start(os.path.join(build, "ai-korvana"), env_for(root), port,
                       os.path.join(tmp, f"{label}.out"), done, "runs left running")


try:
    seeded = os.path.join(tmp, "seeded")
    os.makedirs(os.path.join(seeded, "home", ".ai-korvana"))
    os.makedirs(os.path.join(seeded, "data"))
    t0 = time.perf_counter()
    made = subprocess.run([os.path.join(build, "bench", "agent_run_list_bench"), "--seed-start",
                           runs, heavy, running], env=env_for(seeded), capture_output=True,
                          text=True)
    if made.returncode != 0:
        sys.exit(made.stdout + made.stderr)
    print(made.stdout.strip().splitlines()[-1], f"in {time.perf_counter() - t0:.1f} s")
    none = [start_once(None, "none") for _ in range(starts)]
    many = [start_once(seeded, "seeded") for _ in range(starts)]
    fmt = lambda xs: " ".join(f"{x:.0f}" for x in xs)
    for label, res in (("no stored runs            ", none),
                       (f"{runs} runs, {running} running", many)):
        wall = [w for w, _, _ in res]
        cpu = [c for _, c, _ in res]
        line = (f"{label}: listening after median {statistics.median(wall):.0f} ms ({fmt(wall)});"
                f" CPU by then median {statistics.median(cpu):.0f} ms ({fmt(cpu)})")
        sweeps = [s for _, _, s in res if s is not None]
        if sweeps:
            line += (f"; every run left running failed {statistics.median(sweeps):.1f} s after"
                     f" the listen ({' '.join(f'{s:.1f}' for s in sweeps)})")
        print(line)
    print(f"difference of the medians: "
          f"{statistics.median([w for w, _, _ in many]) - statistics.median([w for w, _, _ in none]):.0f} ms")
finally:
    shutil.rmtree(tmp, ignore_errors=True)
PY
