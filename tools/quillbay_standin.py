#!/usr/bin/env python3
"""Local stand-in of the Quillbay REST API for the provider's acceptance tests and demo.

One in-memory account served over HTTP/1.1 on 127.0.0.1 (keep-alive supported), with the
endpoints the provider calls, keys with permissions, sandbox keys whose writes are simulated,
idempotent replays, rate limits and injectable faults.

In-process use (acceptance tests):

    from quillbay_standin import StandIn
    s = StandIn(port=0).start()        # port=0 picks a free port; s.base_url
    s.reset(seed="demo")               # or s.reset() for an empty account
    s.add_server(power_state="stopped")
    s.fault("POST", "/v1/services/purchase", "drop_after")
    ...
    s.stop()

As a program:

    python3 tools/quillbay_standin.py --port 18787 [--seed demo] [--rate R [--burst B]]

prints one line "ready <base url>" to stdout and serves until SIGINT or SIGTERM.

Admin endpoints for tests that run in another process live under /_standin/ (see
HttpMixin._admin in standin/server.py); a request that carries an Authorization header never
reaches them. The code lives in the package tools/standin/ (its __init__ lists the modules).
"""

from __future__ import annotations

import argparse
import signal
import sys
import threading

from standin import StandIn
from standin.account import ADD_FUNDS_URL, ALL_PERMISSIONS, SETTINGS
from standin.api import ApiError, Key
from standin.domains import DEFAULT_NAMESERVERS
from standin.faults import BODY_LIMIT, Fault, http_date
from standin.seeds import seed_demo
from standin.server import DEFAULT_PORT

# What callers import from here; the rest lives in the standin package next to this file.
__all__ = ["StandIn", "http_date", "Fault", "Key", "ApiError", "seed_demo", "main"]
__all__ += ["ADD_FUNDS_URL", "ALL_PERMISSIONS", "BODY_LIMIT", "DEFAULT_NAMESERVERS", "DEFAULT_PORT", "SETTINGS"]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Serve the local stand-in of the Quillbay API on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help=f"port (default {DEFAULT_PORT}; 0 = any free)")
    parser.add_argument("--seed", choices=("none", "demo"), default="none", help="initial account")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    parser.add_argument("--tls-cert", help="serve HTTPS with this certificate chain (PEM); needs --tls-key")
    parser.add_argument("--tls-key", help="the key of --tls-cert (PEM)")
    parser.add_argument(
        "--rate", type=float, help="at most R API requests a second from all keys together (default: no limit)"
    )
    parser.add_argument("--burst", type=int, help="bursts of up to B requests under --rate (default: R)")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if args.burst is not None and args.rate is None:
        parser.error("--burst needs --rate")
    if args.rate is not None and args.rate <= 0:
        parser.error("--rate must be above zero")
    tls = (args.tls_cert, args.tls_key) if args.tls_cert else None
    s = StandIn(
        port=args.port,
        seed=args.seed,
        verbose=args.verbose,
        host=args.host,
        tls=tls,
        rate=args.rate,
        burst=args.burst,
    ).start()
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    print(f"ready {s.base_url}", flush=True)
    while not stop.wait(0.5):
        pass
    s.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
