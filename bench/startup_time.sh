#!/usr/bin/env bash
# Start-up time of the local client: from exec until its port accepts a
# connection, median of N runs (default 7), once with an existing data root
# and once with a new one per run. Beside the wall time, the CPU time its
# threads had used by then (from /proc/<pid>/task/*/schedstat): on a loaded
# machine the wall time mostly measures the wait for a core, the CPU time
# what the start costs.
#
#   bench/startup_time.sh [binary] [runs]      (defaults: out/ai-korvana, 7)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(realpath "${1:-$here/out/ai-korvana}")"
runs="${2:-7}"
KORVANA_BENCH_DIR="$here/bench" exec python3 - "$bin" "$runs" <<'PY'
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, os.environ["KORVANA_BENCH_DIR"])
from proc_cpu import cpu_ms  # noqa: E402

binary, runs = sys.argv[1], int(sys.argv[2])

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def start_once(root):
    port = free_port()
    env = dict(os.environ, DEPLOY_MODE="local", USER_DATA_ROOT=root, HOME=root,
               WEB_HOST="127.0.0.1", WEB_PORT=str(port), TUNNEL_ENABLED="0",
               WEB_OPEN_BROWSER="0")
    t0 = time.perf_counter()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        while True:
            if proc.poll() is not None:
                raise SystemExit(f"{binary} ended with {proc.returncode} before listening")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.05):
                    return (time.perf_counter() - t0) * 1000, cpu_ms(proc.pid)
            except OSError:
                time.sleep(0.0002)
            if time.perf_counter() - t0 > 30:
                raise SystemExit("no port after 30 s")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

base = tempfile.mkdtemp(prefix="korvana-startup.")
try:
    existing = os.path.join(base, "existing")
    os.makedirs(existing)
    start_once(existing)  # creates the data root
    warm = [start_once(existing) for _ in range(runs)]
    fresh = []
    for i in range(runs):
        root = os.path.join(base, f"new{i}")
        os.makedirs(root)
        fresh.append(start_once(root))
        shutil.rmtree(root, ignore_errors=True)
    fmt = lambda xs: " ".join(f"{x:.1f}" for x in xs)
    for label, runs_ in (("existing data root", warm), ("new data root     ", fresh)):
        wall = [w for w, _ in runs_]
        cpu = [c for _, c in runs_]
        print(f"{label}: median {statistics.median(wall):.1f} ms  ({fmt(wall)});"
              f" CPU median {statistics.median(cpu):.1f} ms  ({fmt(cpu)})")
finally:
    shutil.rmtree(base, ignore_errors=True)
PY
