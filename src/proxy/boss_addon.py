"""mitmdump add-on: writes the site's exchanges into the traffic trace store.

Started by the trace recorder as
    mitmdump ... -s src/proxy/boss_addon.py
with BOSS_TRACE_SESSION_ID (the trace session), BOSS_TRACE_ROOT (the traffic
folder) and BOSS_TRACE_SITE_DOMAIN (host suffix to record; empty records
every host) in its environment.

Each exchange becomes one JSON line appended to <root>/<session>/events.jsonl
under an exclusive flock (the program appends to the same file) plus a row in
<root>/index.db. Cookie, Set-Cookie and token header values are redacted
before anything is written, exactly as the program does.
"""

import fcntl
import json
import os
import sqlite3
import time

SESSION_ID = os.environ.get("BOSS_TRACE_SESSION_ID", "")
ROOT = os.environ.get("BOSS_TRACE_ROOT", "")
SITE_DOMAIN = os.environ.get("BOSS_TRACE_SITE_DOMAIN", "").strip().lower()
BODY_LIMIT = 256 * 1024
TOKEN_HEADERS = {"authorization", "zp_token", "zp-token", "__zp_stoken__", "x-zp-token",
                 "x-sync-token", "proxy-authorization"}

ZP_HEADERS = {"zp_token", "zp-token", "__zp_stoken__", "x-zp-token", "traceid", "x-requested-with",
              "user-agent", "referer", "origin", "cookie"}


def _safe_id(sid):
    return bool(sid) and all(c.isalnum() or c in "-_" for c in sid)


def _pair(p):
    p = p.strip()
    if "=" not in p:
        return p
    name, value = p.split("=", 1)
    return name + "=" + (("<%d>" % len(value)) if value else "")


def _redact_cookie(value):
    return "; ".join(_pair(p) for p in value.split(";") if p.strip())


def _redact_set_cookie(value):
    head, sep, rest = value.partition(";")
    return _pair(head) + (sep + rest if sep else "")


def _redact_headers(headers):
    out = {}
    for k, v in headers.items():
        n = k.lower()
        if n == "cookie":
            out[k] = _redact_cookie(v)
        elif n == "set-cookie":
            out[k] = "\n".join(_redact_set_cookie(x) for x in v.split("\n"))
        elif n in TOKEN_HEADERS:
            out[k] = ("<%d>" % len(v)) if v else ""
        else:
            out[k] = v
    return out


def _headers(h):
    out = {}
    for k, v in h.items(multi=True):
        out[k] = out[k] + "\n" + v if k in out else v
    return out


def _body(raw):
    if raw is None:
        return {"text": "", "truncated": False, "binary": False}
    truncated = len(raw) > BODY_LIMIT
    raw = raw[:BODY_LIMIT]
    try:
        return {"text": raw.decode("utf-8"), "truncated": truncated, "binary": False}
    except UnicodeDecodeError:
        return {"text": "", "truncated": truncated, "binary": True}


def _action_tag():
    try:
        with open(os.path.join(ROOT, "_current_action.json"), encoding="utf-8") as f:
            rec = json.load(f)
        tag = rec.get("action_tag") if isinstance(rec, dict) else None
        return tag if isinstance(tag, str) else None
    except Exception:
        return None


def _is_site(host):
    host = (host or "").lower()
    return not SITE_DOMAIN or host.endswith(SITE_DOMAIN)


def _short(url):
    return url if len(url) <= 120 else url[:117] + "..."


def _write(kind, payload, url, method, status, summary, ts_ms):
    if not _safe_id(SESSION_ID) or not ROOT:
        return
    rec = {"ts_ms": ts_ms, "kind": kind, "action_tag": _action_tag(), "url": url,
           "method": method, "status_code": status, "summary": summary, "payload": payload}
    line = (json.dumps(rec, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")
    folder = os.path.join(ROOT, SESSION_ID)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    fd = os.open(os.path.join(folder, "events.jsonl"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        offset = os.fstat(fd).st_size
        os.write(fd, line)
        db = sqlite3.connect(os.path.join(ROOT, "index.db"), timeout=30)
        try:
            db.execute("INSERT INTO trace_events_index (session_id, ts_ms, kind, action_tag, url, "
                       "method, status_code, summary, byte_offset) VALUES (?,?,?,?,?,?,?,?,?)",
                       (SESSION_ID, ts_ms, kind, rec["action_tag"], url, method, status, summary,
                        offset))
            db.commit()
        finally:
            db.close()
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)


class BossTraceAddon:
    def response(self, flow):
        try:
            req, resp = flow.request, flow.response
            if resp is None or not _is_site(req.pretty_host):
                return
            url = req.pretty_url
            req_headers = _headers(req.headers)
            resp_headers = _headers(resp.headers)
            rb, sb = _body(req.raw_content), _body(resp.raw_content)
            started = int(req.timestamp_start * 1000)
            ended = resp.timestamp_end or time.time()
            zp = {k.lower(): (v if k.lower() == "cookie" else v[:200])
                  for k, v in req_headers.items() if k.lower() in ZP_HEADERS}
            payload = {
                "request": {"method": req.method, "url": url, "headers": _redact_headers(req_headers),
                            "body": rb["text"], "body_truncated": rb["truncated"],
                            "body_binary": rb["binary"], "zp": _redact_headers(zp)},
                "response": {"status_code": resp.status_code, "headers": _redact_headers(resp_headers),
                             "body": sb["text"], "body_truncated": sb["truncated"],
                             "body_binary": sb["binary"]},
                "duration_ms": int(ended * 1000) - started,
            }
            status = resp.status_code
            summary = "%s %s → %d" % (req.method, _short(url), status)
            _write("error" if status >= 400 else "api", payload, url, req.method, status, summary,
                   started)
            cookies = resp.headers.get_all("set-cookie")
            if cookies:
                _write("cookie", {"source": "set-cookie", "url": url,
                                  "set_cookie": [_redact_set_cookie(c) for c in cookies]},
                       url, None, None, "Set-Cookie (%d) @ %s" % (len(cookies), req.pretty_host),
                       int(time.time() * 1000))
        except Exception as e:  # tracing never disturbs the traffic it watches
            print("[boss_addon] record failed: %r" % (e,))


addons = [BossTraceAddon()]
