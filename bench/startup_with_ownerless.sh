#!/usr/bin/env bash
# Time to listen of the shipped cloud server (remote mode) on a data root
# holding ROWS stored rows of one kind a pass after the listen fills
# (default 30,000 each, in a company with an administrator), against the
# same root without them: the median of N starts each (default 3), every
# start on a fresh copy of the seeded root. The kinds (KINDS, default all):
#   ownerless   candidates without an owner (given the administrator)
#   untitled    interactions without a job title whose candidate has a job
#   unfillable  interactions without a job title whose candidate has none
#   jsonkeys    candidates whose name was stored as JSON text under the key
#               of no name (written again once per file)
#   oldfold     candidates whose keys an earlier name fold gave (every row
#               keyed again, once per fold)
# Beside it, how long after the listen the pass had filled every row (for
# "unfillable": had logged its count of 0, i.e. had read them all). The CPU
# the process had used by the listen is printed too: on a loaded machine
# the wall time mostly measures the wait for a core. Loopback only.
#
#   bench/startup_with_ownerless.sh [build-folder] [starts]     (defaults: out, 3)
#   ROWS=300000 KINDS="ownerless untitled" PORT=18320 bench/startup_with_ownerless.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$here/out}")"
starts="${2:-3}"
[[ -x "$build/ai-korvana" ]] || { echo "$build/ai-korvana is missing: build target ai-korvana"; exit 1; }
KORVANA_BENCH_DIR="$here/bench" exec python3 - "$build" "$starts" <<'PY'
import os, shutil, sqlite3, statistics, sys, tempfile
sys.path.insert(0, os.environ["KORVANA_BENCH_DIR"])
from server_start import db_file as server_db_file, server_env, timed_start  # noqa: E402

build, starts = sys.argv[1], int(sys.argv[2])
rows = int(os.environ.get("ROWS", os.environ.get("OWNERLESS", "30000")))
kinds = os.environ.get("KINDS", "ownerless untitled unfillable jsonkeys oldfold").split()
port = int(os.environ.get("PORT", "18320"))
tmp = tempfile.mkdtemp(prefix="korvana-startup-ownerless.")


def env_for(root):
    return server_env(root, port, "startup-with-ownerless-bench-secret")


def db_file(root):
    return server_db_file(root, "SELECT owner_user_id FROM candidates LIMIT 1")


def count(path, sql):
    with sqlite3.connect(path, timeout=30) as c:
        return c.execute(sql).fetchone()[0]


SEEDS = {
    "ownerless": (
        "INSERT INTO candidates (tenant_id, data_id, name, name_key, real_name_key, created_at) "
        "SELECT 'c1', 'o' || i, '候选人' || i, '候选人' || i, '', '2024-01-01 00:00:00.000000' FROM n",),
    "untitled": (
        "INSERT INTO candidates (tenant_id, data_id, name, name_key, real_name_key, owner_user_id, "
        "job, created_at) SELECT 'c1', 't' || i, '候选人' || i, '候选人' || i, '', 101, '运营', "
        "'2024-01-01 00:00:00.000000' FROM n",
        "INSERT INTO interactions (tenant_id, data_id, status) SELECT 'c1', 't' || i, 'new' FROM n"),
    "unfillable": (
        "INSERT INTO candidates (tenant_id, data_id, name, name_key, real_name_key, owner_user_id, "
        "job, created_at) SELECT 'c1', 'u' || i, '候选人' || i, '候选人' || i, '', 101, NULL, "
        "'2024-01-01 00:00:00.000000' FROM n",
        "INSERT INTO interactions (tenant_id, data_id, status) SELECT 'c1', 'u' || i, 'new' FROM n"),
    "jsonkeys": (
        "INSERT INTO candidates (tenant_id, data_id, name, name_key, real_name_key, owner_user_id, "
        "created_at) SELECT 'c1', 'j' || i, '[\"候选人' || i || '\"]', '', '', 101, "
        "'2024-01-01 00:00:00.000000' FROM n",
        "DELETE FROM migration_markers WHERE name = 'name_search_key_non_text_names'"),
    "oldfold": (
        "INSERT INTO candidates (tenant_id, data_id, name, name_key, real_name_key, owner_user_id, "
        "created_at) SELECT 'c1', 'f' || i, '候选人' || i, 'old', '', 101, "
        "'2024-01-01 00:00:00.000000' FROM n",
        "DELETE FROM migration_markers WHERE name = 'name_search_key_fold_1'"),
}
LEFT = {
    "ownerless": "SELECT COUNT(*) FROM candidates WHERE tenant_id = 'c1' AND owner_user_id IS NULL",
    "untitled": "SELECT COUNT(*) FROM interactions WHERE boss_job_title IS NULL",
    "jsonkeys": "SELECT COUNT(*) FROM candidates WHERE name_key = ''",
    "oldfold": "SELECT COUNT(*) FROM candidates WHERE name_key = 'old'",
}
DONE_LINE = {"unfillable": "[migrate v3.x B] interactions.boss_job_title backfill: 0 rows"}


def start_once(root, label, kind):
    out_path = os.path.join(tmp, f"{label}.out")
    open(out_path, "w").close()
    done = None
    if kind in LEFT or kind in DONE_LINE:
        path = db_file(root)

        def done():
            if kind in LEFT:
                return count(path, LEFT[kind]) == 0
            with open(out_path, encoding="utf-8", errors="replace") as f:
                return DONE_LINE[kind] in f.read()
    return timed_start(os.path.join(build, "ai-korvana"), env_for(root), port, out_path, done,
                       kind)


def fresh_copy(seeded):
    root = os.path.join(tmp, "run")
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(seeded, root)
    # Written out and read once: the start is timed on a file at rest in the
    # page cache, as a server's file is, not on one still being copied.
    os.sync()
    for dirpath, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(dirpath, name), "rb") as f:
                while f.read(1 << 20):
                    pass
    return root


try:
    base = os.path.join(tmp, "base")
    os.makedirs(os.path.join(base, "home", ".ai-korvana"))
    os.makedirs(os.path.join(base, "data"))
    start_once(base, "create", None)  # the server makes its schema
    path = db_file(base)
    with sqlite3.connect(path) as c:
        c.execute("INSERT INTO companies (id, name) VALUES ('c1', 'One')")
        c.execute("INSERT INTO users (id, company_id, phone, password_hash, role, created_at) "
                  "VALUES (101, 'c1', '13800000101', 'x', 'company_admin', "
                  "'2024-01-01 00:00:00.000000')")
    none = os.path.join(tmp, "none")
    shutil.copytree(base, none)
    fmt = lambda xs: " ".join(f"{x:.0f}" for x in xs)

    def report(label, res):
        wall = [w for w, _, _ in res]
        cpu = [c for _, c, _ in res]
        line = (f"{label:<22}: listening after median {statistics.median(wall):.0f} ms ({fmt(wall)});"
                f" CPU by then median {statistics.median(cpu):.0f} ms ({fmt(cpu)})")
        fills = [s for _, _, s in res if s is not None]
        if fills:
            line += (f"; all done {statistics.median(fills):.2f} s after the listen"
                     f" ({' '.join(f'{s:.2f}' for s in fills)})")
        print(line, flush=True)
        return statistics.median(wall)

    plain = report("no rows to fill", [start_once(fresh_copy(none), "none", None)
                                       for _ in range(starts)])
    for kind in kinds:
        seeded = os.path.join(tmp, "seeded")
        shutil.rmtree(seeded, ignore_errors=True)
        shutil.copytree(base, seeded)
        with sqlite3.connect(db_file(seeded)) as c:
            for sql in SEEDS[kind]:
                if " FROM n" in sql:
                    c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < ?) " + sql, (rows,))
                else:
                    c.execute(sql)
        many = report(f"{rows} {kind}", [start_once(fresh_copy(seeded), kind, kind)
                                         for _ in range(starts)])
        print(f"  difference of the medians: {many - plain:.0f} ms", flush=True)
finally:
    shutil.rmtree(tmp, ignore_errors=True)
PY
