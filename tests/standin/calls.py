"""How the stand-in's own tests call it: one request and its answer, and small waits."""

import json
import pathlib
import sys
import threading
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from email.message import Message

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS))

LIVE = "qb_live_acceptance"
SANDBOX = "qb_test_sandbox"
PURCHASE = {"product_id": 101, "billing_cycle": "monthly", "config_options": {"12": 123}}


@dataclass
class Answer:
    status: int
    headers: Message
    raw: bytes

    @property
    def json(self):
        return json.loads(self.raw)

    @property
    def data(self):
        return self.json["data"]

    @property
    def error(self):
        return self.json["error"]


def api(s, method, path, body=None, key=LIVE, headers=None, raw=None) -> Answer:
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(s.base_url + path, data=data, method=method)
    if key:
        req.add_header("Authorization", f"Bearer {key}")
    if data is not None:
        req.add_header("Content-Type", "application/json")
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            return Answer(resp.status, resp.headers, resp.read())
    except urllib.error.HTTPError as e:
        return Answer(e.code, e.headers, e.read())


def purchase(s, body=PURCHASE, key=LIVE, idem="idem-1"):
    return api(s, "POST", "/v1/services/purchase", body, key=key, headers={"Idempotency-Key": idem} if idem else {})


def in_background(fn, *args, **kwargs):
    """Runs fn in a thread; the returned function waits for it and answers its result (or raises)."""
    out = {}

    def run():
        try:
            out["value"] = fn(*args, **kwargs)
        except Exception as e:  # handed to the waiter
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()

    def result():
        t.join(timeout=30)
        if "error" in out:
            raise out["error"]
        return out["value"]

    return result


def until(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < end, "the condition never held"
        time.sleep(0.01)
