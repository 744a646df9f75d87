#!/usr/bin/env bash
# The model's slots and the slow-route threads shared between companies, on
# the shipped cloud server (remote mode, its own data root) against a
# scripted model (bench/model_share_fake_model.py) whose turns take 60-120 s
# for company A and 4 s for the others. LLM_CONCURRENCY 5, LLM_SLOT_WAIT
# 10 s. Three phases:
#   1. A starts 6 ad-hoc runs; then five other companies' desktop clients
#      post POST /api/ai/llm/chat at one instant: each one's status, its wait
#      for the model (send -> the model sees it) and its answer time, and the
#      most calls A ever had at the model at once (its share: 2).
#   2. One client token of A posts 80 proxy calls at once; a second later
#      company B's slow route (a proxy call) is posted: when B's call reached
#      the model, and how A's 80 ended (200 / 503).
#   3. A alone on its own server (one company): its 6 ad-hoc runs (the cap
#      less the slot kept for requests: 4 at the model), then 3 proxy calls
#      of A's client: the most calls A had at the model at once (the whole
#      cap: 5).
# Loopback only; takes about a minute and a half. Not part of ctest.
#
#   bench/model_share_load.sh [build-folder]      (default: out)
#   PORT_BASE=18300 SLOW_MIN=60 SLOW_MAX=120 FAST=4 bench/model_share_load.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$here/out}")"
for f in "$build/ai-korvana" "$build/bench/model_share_seed"; do
  [[ -x "$f" ]] || { echo "$f is missing: build targets ai-korvana and model_share_seed"; exit 1; }
done
exec python3 - "$build" "$here/bench/model_share_fake_model.py" <<'PY'
import base64, json, os, shutil, signal, subprocess, sys, tempfile, threading, time
import urllib.error, urllib.request

build, fake_script = sys.argv[1], sys.argv[2]
port_base = int(os.environ.get("PORT_BASE", "18300"))
slow_min = float(os.environ.get("SLOW_MIN", "60"))
slow_max = float(os.environ.get("SLOW_MAX", "120"))
fast = float(os.environ.get("FAST", "4"))
model_port, server_port = port_base + 1, port_base + 2
model_url = f"http://127.0.0.1:{model_port}"
procs = []
tmp = tempfile.mkdtemp(prefix="korvana-model-share.")


def cleanup():
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(tmp, ignore_errors=True)


def call(method, url, body=None, headers=None, timeout=200):
    data = None if body is None else json.dumps(body, ensure_ascii=False).encode()
    req = urllib.request.Request(url, data=data, method=method)
    req.add_header("Content-Type", "application/json")
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    t0 = time.time()
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode(), t0, time.time()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), t0, time.time()
    except OSError as e:
        return 0, str(e), t0, time.time()


def stats():
    return json.loads(call("GET", model_url + "/stats")[1])


def start_server(name, companies):
    root = os.path.join(tmp, name)
    os.makedirs(os.path.join(root, "home", ".ai-korvana"))
    os.makedirs(os.path.join(root, "data"))
    env = dict(os.environ, HOME=os.path.join(root, "home"),
               USER_DATA_ROOT=os.path.join(root, "data"), DEPLOY_MODE="remote",
               JWT_SECRET=base64.b64encode(os.urandom(24)).decode(),
               APP_MASTER_KEY=base64.b64encode(os.urandom(32)).decode())
    seeded = subprocess.run([os.path.join(build, "bench", "model_share_seed"), *companies],
                            env=env, capture_output=True, text=True, check=True)
    creds = {}
    for line in seeded.stdout.splitlines():
        co, access, client = line.split()
        creds[co] = (access, client)
    env.update(WEB_HOST="127.0.0.1", WEB_PORT=str(server_port), TUNNEL_ENABLED="false",
               AUTO_START_SCHEDULER="false", LLM_CONCURRENCY="5", LLM_SLOT_WAIT="10",
               LLM_HTTP_TIMEOUT=str(slow_max + 30), DEEPSEEK_API_KEY="sk-bench",
               DEEPSEEK_BASE_URL=model_url + "/v1", OPENROUTER_API_KEY="",
               AGENT_ADHOC_RUNS_PER_USER="6")
    log = open(os.path.join(root, "server.out"), "w")
    p = subprocess.Popen([os.path.join(build, "ai-korvana")], env=env, stdout=log,
                         stderr=subprocess.STDOUT)
    procs.append(p)
    base = f"http://127.0.0.1:{server_port}"
    for _ in range(600):
        if p.poll() is not None:
            sys.exit(f"server ended with {p.returncode}: see {root}/server.out")
        if call("GET", base + "/api/auth/me", timeout=2)[0] != 0:
            return p, base, creds
        time.sleep(0.1)
    sys.exit("no answer from the server")


def stop_server(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def adhoc_runs(base, access, n, mark="A"):
    out = [call("POST", base + "/api/agent/hr_adhoc", {"query": f"[co:{mark}] 第{i}个问题：最近怎么样"},
                {"Authorization": "Bearer " + access}, timeout=30)[0] for i in range(n)]
    return out


def wait_model(co, n, limit=15.0):
    until = time.time() + limit
    while time.time() < until:
        if stats()["inflight"].get(co, 0) >= n:
            return True
        time.sleep(0.05)
    return False


def proxy_call(base, client, co):
    return call("POST", base + "/api/ai/llm/chat",
                {"messages": [{"role": "user", "content": f"[co:{co}] 帮我看看这份简历"}]},
                {"Authorization": "Bearer " + client})


def at_once(jobs):
    results = [None] * len(jobs)
    gate = threading.Barrier(len(jobs))

    def run(i, fn):
        gate.wait()
        results[i] = fn()

    threads = [threading.Thread(target=run, args=(i, fn)) for i, fn in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


try:
    fake = subprocess.Popen([sys.executable, fake_script, str(model_port), "--slow-min",
                             str(slow_min), "--slow-max", str(slow_max), "--fast", str(fast)])
    procs.append(fake)
    for _ in range(100):
        if call("GET", model_url + "/stats", timeout=1)[0] == 200:
            break
        time.sleep(0.05)

    # 1. Six companies; A's six long runs, then five others at one instant.
    others = ["B", "C", "D", "E", "F"]
    server, base, creds = start_server("several", ["A"] + others)
    print(f"turns: A {slow_min:.0f}-{slow_max:.0f} s, others {fast:.0f} s; cap 5, slot wait 10 s")
    print("phase 1: A's ad-hoc runs:", adhoc_runs(base, creds["A"][0], 6))
    wait_model("A", 2)
    time.sleep(2.0)  # what A would take beyond its share, it takes now
    print(f"  A at the model before the others: {stats()['inflight'].get('A', 0)}")
    results = at_once([lambda co=co: proxy_call(base, creds[co][1], co) for co in others])
    arrived = {co: t for co, t in stats()["arrivals"]}
    print(f"  {'company':8} {'status':>6} {'wait s':>7} {'answer s':>9}")
    worst = 0.0
    for co, (status, body, t0, t1) in zip(others, results):
        wait = arrived.get(co, float("nan")) - t0
        worst = max(worst, wait if wait == wait else 99)
        print(f"  {co:8} {status:>6} {wait:7.2f} {t1 - t0:9.2f}" +
              ("" if status == 200 else f"  {body[:80]}"))
    s = stats()
    print(f"  most calls of A at the model at once: {s['max_inflight'].get('A', 0)} (share 2);"
          f" all five 200: {all(r[0] == 200 for r in results)}; longest wait {worst:.2f} s")

    # 2. 80 proxy calls of one token of A, then one slow route of B.
    call("POST", model_url + "/reset", {})
    a_client = creds["A"][1]
    a_results = [None] * 80
    gate = threading.Barrier(81)

    def a_call(i):
        gate.wait()
        a_results[i] = proxy_call(base, a_client, "A")

    threads = [threading.Thread(target=a_call, args=(i,)) for i in range(80)]
    for t in threads:
        t.start()
    gate.wait()
    time.sleep(1.0)
    b = call("POST", base + "/api/ai/llm/chat",
             {"messages": [{"role": "user", "content": "[co:B] 第二个问题"}]},
             {"Authorization": "Bearer " + creds["B"][1]}, timeout=60)
    b_arrival = [t for co, t in stats()["arrivals"] if co == "B"]
    b_start = (b_arrival[0] - b[2]) if b_arrival else float("nan")
    print(f"phase 2: B's slow route beside 80 calls of one token of A: status {b[0]},"
          f" reached the model after {b_start:.2f} s, answered after {b[3] - b[2]:.2f} s")
    s = stats()
    print(f"  most calls of A at the model at once: {s['max_inflight'].get('A', 0)}")
    for t in threads:
        t.join(timeout=slow_max + 60)
    counts = {}
    quick_503 = 0
    for r in a_results:
        if r is None:
            continue
        counts[r[0]] = counts.get(r[0], 0) + 1
        if r[0] == 503 and r[3] - r[2] < 1.0:
            quick_503 += 1
    print(f"  A's 80 calls by status: {counts}; 503 within 1 s: {quick_503}")
    stop_server(server)
    procs.remove(server)

    # 3. A alone on its server keeps the whole cap.
    time.sleep(1.0)
    call("POST", model_url + "/reset", {})
    server, base, creds = start_server("alone", ["A"])
    # Marked apart: phase 2's calls may still sit in the model.
    print("phase 3: A alone, its ad-hoc runs:", adhoc_runs(base, creds["A"][0], 6, "A3"))
    wait_model("A3", 4)
    time.sleep(2.0)
    background = stats()["max_inflight"].get("A3", 0)
    # Background work leaves one slot to requests; A's own client takes it.
    a_calls = [threading.Thread(target=proxy_call, args=(base, creds["A"][1], "A3"))
               for _ in range(3)]
    for t in a_calls:
        t.start()
    wait_model("A3", 5)
    time.sleep(1.0)
    s = stats()
    print(f"  A's runs at the model at once: {background} (the cap less the slot kept for"
          f" requests: 4); with 3 proxy calls of A beside them:"
          f" {s['max_inflight'].get('A3', 0)} (the whole cap: 5)")
    stop_server(server)
    procs.remove(server)
finally:
    cleanup()
PY
