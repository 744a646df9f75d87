#!/usr/bin/env python3
"""A scripted OpenAI-compatible model for bench/model_share_load.sh.

POST .../chat/completions answers after a delay chosen by the company mark
("[co:NAME]") found in the request's messages: company A's turns take a
random time between --slow-min and --slow-max seconds (so do marks
that start with A), every other
company's --fast seconds. Streamed and plain answers are both served.
It keeps, per company, the calls in flight and the most ever in flight at
once, and logs each call's arrival (wall clock) for the bench:

  GET  /stats   {"inflight": {...}, "max_inflight": {...}, "arrivals": [[co, t], ...]}
  POST /reset   forgets the maxima and the arrivals (calls in flight stay counted)

Loopback only; it ends on SIGTERM.
"""
import argparse
import json
import random
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MARK = re.compile(r"\[co:([A-Za-z0-9_]+)\]")

parser = argparse.ArgumentParser()
parser.add_argument("port", type=int)
parser.add_argument("--slow-min", type=float, default=60.0)
parser.add_argument("--slow-max", type=float, default=120.0)
parser.add_argument("--fast", type=float, default=4.0)
parser.add_argument("--slow-company", default="A")
parser.add_argument("--seed", type=int, default=116)
args = parser.parse_args()

lock = threading.Lock()
rng = random.Random(args.seed)
inflight = {}
max_inflight = {}
arrivals = []


def answer_text(co):
    return f"已看过（{co}）"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):  # quiet
        pass

    def send_json(self, status, obj):
        data = json.dumps(obj, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/stats":
            return self.send_json(404, {"error": "no such path"})
        with lock:
            body = {"inflight": dict(inflight), "max_inflight": dict(max_inflight),
                    "arrivals": list(arrivals)}
        self.send_json(200, body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.path == "/reset":
            with lock:
                max_inflight.clear()
                for co, n in inflight.items():
                    max_inflight[co] = n
                arrivals.clear()
            return self.send_json(200, {"ok": True})
        if not self.path.endswith("/chat/completions"):
            return self.send_json(404, {"error": "no such path"})
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            return self.send_json(400, {"error": "bad json"})
        found = MARK.search(json.dumps(body.get("messages", []), ensure_ascii=False))
        co = found.group(1) if found else "?"
        with lock:
            arrivals.append([co, time.time()])
            inflight[co] = inflight.get(co, 0) + 1
            max_inflight[co] = max(max_inflight.get(co, 0), inflight[co])
            delay = (rng.uniform(args.slow_min, args.slow_max)
                     if co.startswith(args.slow_company) else args.fast)
        try:
            time.sleep(delay)
            self.reply(body, co)
        except OSError:
            pass  # the caller gave up
        finally:
            with lock:
                inflight[co] -= 1

    def reply(self, body, co):
        model = body.get("model", "fake")
        usage = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
        if not body.get("stream"):
            return self.send_json(200, {
                "id": "cmpl-1", "object": "chat.completion", "model": model,
                "choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": answer_text(co)}}],
                "usage": usage})
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        chunks = [
            {"id": "cmpl-1", "object": "chat.completion.chunk", "model": model,
             "choices": [{"index": 0, "delta": {"role": "assistant", "content": answer_text(co)},
                          "finish_reason": None}]},
            {"id": "cmpl-1", "object": "chat.completion.chunk", "model": model,
             "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
            {"id": "cmpl-1", "object": "chat.completion.chunk", "model": model, "choices": [],
             "usage": usage},
        ]
        for c in chunks:
            self.wfile.write(("data: " + json.dumps(c, ensure_ascii=False) + "\n\n").encode())
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256


Server(("127.0.0.1", args.port), Handler).serve_forever()
