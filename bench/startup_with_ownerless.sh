#!/usr/bin/env bash
# Time to listen of the shipped cloud server (remote mode) on a data root
# holding OWNERLESS candidates without an owner (default 30,000, in a
# company with an administrator), against the same root without them: the
# median of N starts each (default 3), every start on a fresh copy of the
# seeded root. Beside it, how long after the listen the pass that gives
# them their company's administrator had given every one of them an owner.
# The CPU the process had used by the listen is printed too: on a loaded
# machine the wall time mostly measures the wait for a core. Loopback only.
#
#   bench/startup_with_ownerless.sh [build-folder] [starts]     (defaults: out, 3)
#   OWNERLESS=30000 PORT=18320 bench/startup_with_ownerless.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$here/out}")"
starts="${2:-3}"
[[ -x "$build/ai-korvana" ]] || { echo "$build/ai-korvana is missing: build target ai-korvana"; exit 1; }
KORVANA_BENCH_DIR="$here/bench" exec python3 - "$build" "$starts" <<'PY'
import base64, os, shutil, signal, socket, sqlite3, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, os.environ["KORVANA_BENCH_DIR"])
from proc_cpu import cpu_ms  # noqa: E402

build, starts = sys.argv[1], int(sys.argv[2])
ownerless = int(os.environ.get("OWNERLESS", "30000"))
port = int(os.environ.get("PORT", "18320"))
tmp = tempfile.mkdtemp(prefix="korvana-startup-ownerless.")


def env_for(root):
    env = dict(os.environ, HOME=os.path.join(root, "home"),
               USER_DATA_ROOT=os.path.join(root, "data"), DEPLOY_MODE="remote",
               JWT_SECRET="startup-with-ownerless-bench-secret",
               APP_MASTER_KEY=base64.b64encode(b"k" * 32).decode(),
               WEB_HOST="127.0.0.1", WEB_PORT=str(port), TUNNEL_ENABLED="false",
               AUTO_START_SCHEDULER="false")
    return env


def db_file(root):
    for dirpath, _, files in os.walk(os.path.join(root, "data")):
        for name in files:
            if name.endswith(".db"):
                path = os.path.join(dirpath, name)
                try:
                    with sqlite3.connect(path) as c:
                        c.execute("SELECT owner_user_id FROM candidates LIMIT 1")
                    return path
                except sqlite3.Error:
                    pass
    return None


def unowned(path):
    with sqlite3.connect(path, timeout=30) as c:
        return c.execute("SELECT COUNT(*) FROM candidates WHERE tenant_id = 'c1' AND "
                         "owner_user_id IS NULL").fetchone()[0]


def start_once(root, label, wait_fill):
    out = open(os.path.join(tmp, f"{label}.out"), "a")
    t0 = time.perf_counter()
    proc = subprocess.Popen([os.path.join(build, "ai-korvana")], env=env_for(root), stdout=out,
                            stderr=subprocess.STDOUT)
    try:
        while True:
            if proc.poll() is not None:
                sys.exit(f"the server ended with {proc.returncode} before listening")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.05):
                    break
            except OSError:
                time.sleep(0.0005)
            if time.perf_counter() - t0 > 300:
                sys.exit("no port after 300 s")
        listen_ms = (time.perf_counter() - t0) * 1000
        listen_cpu = cpu_ms(proc.pid)
        fill_s = None
        if wait_fill:
            path = db_file(root)
            while unowned(path) > 0:
                if time.perf_counter() - t0 > 600:
                    sys.exit("candidates still without an owner 600 s after the start")
                time.sleep(0.02)
            fill_s = time.perf_counter() - t0 - listen_ms / 1000
        return listen_ms, listen_cpu, fill_s
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def fresh_copy(seeded):
    root = os.path.join(tmp, "run")
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(seeded, root)
    return root


try:
    base = os.path.join(tmp, "base")
    os.makedirs(os.path.join(base, "home", ".ai-korvana"))
    os.makedirs(os.path.join(base, "data"))
    start_once(base, "create", False)  # the server makes its schema
    path = db_file(base)
    with sqlite3.connect(path) as c:
        c.execute("INSERT INTO companies (id, name) VALUES ('c1', 'One')")
        c.execute("INSERT INTO users (id, company_id, phone, password_hash, role, created_at) "
                  "VALUES (101, 'c1', '13800000101', 'x', 'company_admin', "
                  "'2024-01-01 00:00:00.000000')")
    none = os.path.join(tmp, "none")
    shutil.copytree(base, none)
    seeded = os.path.join(tmp, "seeded")
    shutil.copytree(base, seeded)
    with sqlite3.connect(db_file(seeded)) as c:
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                  "INSERT INTO candidates (tenant_id, data_id, name, name_key, real_name_key, "
                  "created_at) SELECT 'c1', 'o' || i, '候选人' || i, '候选人' || i, '', "
                  "'2024-01-01 00:00:00.000000' FROM n", (ownerless,))
    print(f"seeded {ownerless} candidates without an owner")
    plain = [start_once(fresh_copy(none), "none", False) for _ in range(starts)]
    many = [start_once(fresh_copy(seeded), "seeded", True) for _ in range(starts)]
    fmt = lambda xs: " ".join(f"{x:.0f}" for x in xs)
    for label, res in (("no ownerless candidates", plain),
                       (f"{ownerless} ownerless     ", many)):
        wall = [w for w, _, _ in res]
        cpu = [c for _, c, _ in res]
        line = (f"{label}: listening after median {statistics.median(wall):.0f} ms ({fmt(wall)});"
                f" CPU by then median {statistics.median(cpu):.0f} ms ({fmt(cpu)})")
        fills = [s for _, _, s in res if s is not None]
        if fills:
            line += (f"; every one owned {statistics.median(fills):.2f} s after the listen"
                     f" ({' '.join(f'{s:.2f}' for s in fills)})")
        print(line)
    print(f"difference of the medians: "
          f"{statistics.median([w for w, _, _ in many]) - statistics.median([w for w, _, _ in plain]):.0f} ms")
finally:
    shutil.rmtree(tmp, ignore_errors=True)
PY
