#!/usr/bin/env bash
# Peak memory of the server under large request bodies: starts the program in
# remote mode with its default settings, sends PARALLEL bodies of SIZE_MB each
# at once to POST /api/auth/login (a JSON object with one long text), and
# prints the answers' status counts and the process's peak RSS (VmHWM).
#
#   bench/body_flood.sh [binary] [parallel] [size_mb]   (defaults: out/ai-korvana, 40, 30)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(realpath "${1:-$here/out/ai-korvana}")"
parallel="${2:-40}"
size_mb="${3:-30}"
exec python3 - "$bin" "$parallel" "$size_mb" <<'PY'
import collections, os, shutil, signal, socket, subprocess, sys, tempfile, threading, time

binary, parallel, size_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024  # MB
    return 0

root = tempfile.mkdtemp(prefix="korvana-flood.")
port = free_port()
env = dict(os.environ, DEPLOY_MODE="remote", USER_DATA_ROOT=root, HOME=root,
           WEB_HOST="127.0.0.1", WEB_PORT=str(port), TUNNEL_ENABLED="0",
           WEB_OPEN_BROWSER="0", AUTO_START_SCHEDULER="false",
           JWT_SECRET=os.environ.get("JWT_SECRET", "flood-bench-secret-" + "k" * 40))
log = open(os.path.join(root, "server.log"), "w")
proc = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
try:
    t0 = time.time()
    while True:
        if proc.poll() is not None:
            raise SystemExit(f"{binary} ended with {proc.returncode}; see {root}/server.log")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
        if time.time() - t0 > 120:
            raise SystemExit("no port after 120 s")
    idle = vm(proc.pid, "VmRSS")
    body = (b'{"phone":"13800000000","password":"' + b"x" * (size_mb * 1024 * 1024) + b'"}')
    head = (f"POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    statuses = collections.Counter()
    lock = threading.Lock()
    go = threading.Barrier(parallel)

    def one():
        status = "closed"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
                go.wait()
                try:
                    s.sendall(head + body)
                except OSError:
                    pass  # a refusal may close before the body is taken
                data = b""
                while b"\r\n" not in data:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                if data:
                    status = data.split(b" ", 2)[1].decode()
        except OSError as e:
            status = type(e).__name__
        with lock:
            statuses[status] += 1

    threads = [threading.Thread(target=one) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"bodies: {parallel} x {size_mb} MB; answers: {dict(statuses)}")
    print(f"idle RSS {idle} MB; peak RSS (VmHWM) {vm(proc.pid, 'VmHWM')} MB; "
          f"RSS after {vm(proc.pid, 'VmRSS')} MB")
finally:
    proc.send_signal(signal.SIGTERM)
    try:
        print(f"stopped with status {proc.wait(timeout=30)}")
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(root, ignore_errors=True)
PY
