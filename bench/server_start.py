"""Starts of the shipped cloud server on a data root, timed from outside:
the wait for its port, the CPU it used by then, and how long after the
listen a pass it runs in the background took to finish."""
import base64
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time

from proc_cpu import cpu_ms


def server_env(root, port, secret):
    """The remote server's settings on `root` (home and data under it),
    listening on loopback at `port`, without the scheduler or a tunnel."""
    return dict(os.environ, HOME=os.path.join(root, "home"),
                USER_DATA_ROOT=os.path.join(root, "data"), DEPLOY_MODE="remote",
                JWT_SECRET=secret, APP_MASTER_KEY=base64.b64encode(b"k" * 32).decode(),
                WEB_HOST="127.0.0.1", WEB_PORT=str(port), TUNNEL_ENABLED="false",
                AUTO_START_SCHEDULER="false")


def db_file(root, probe):
    """The database file under `root`'s data folder on which `probe` runs."""
    for dirpath, _, files in os.walk(os.path.join(root, "data")):
        for name in files:
            if name.endswith(".db"):
                path = os.path.join(dirpath, name)
                try:
                    with sqlite3.connect(path) as c:
                        c.execute(probe)
                    return path
                except sqlite3.Error:
                    pass
    return None


def timed_start(program, env, port, out_path, done=None, what="the pass"):
    """Starts `program`, waits for its port, and (with `done`) until
    `done()` holds; then stops it. Returns the milliseconds to the listen,
    the CPU milliseconds used by then, and the seconds from the listen to
    `done` (None without it)."""
    out = open(out_path, "a")
    t0 = time.perf_counter()
    proc = subprocess.Popen([program], env=env, stdout=out, stderr=subprocess.STDOUT)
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
        after_s = None
        if done is not None:
            while not done():
                if time.perf_counter() - t0 > 600:
                    sys.exit(f"{what}: not done 600 s after the start")
                time.sleep(0.02)
            after_s = time.perf_counter() - t0 - listen_ms / 1000
        return listen_ms, listen_cpu, after_s
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
