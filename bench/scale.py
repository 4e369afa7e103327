#!/usr/bin/env python3
"""Terraform at scale against the API stand-in: prints what the plugin costs per command.

    python3 bench/scale.py [--build build/bench] [--before BUILD | --before-commit REV]
                           [--records 1000] [--servers 200] [--parallelism 10] [--growth 100,300,1000]
                           [--limited 300] [--rate 5] [--only validate,dns,vps,growth,spread,limited]
    python3 bench/scale.py --only floor [--plugin FILE] [--floor FILE] [--records 1000] [--rounds 2]
                           [--callgrind]

Scenarios (each in a fresh stand-in account and a fresh working directory):
  validate `terraform validate` of examples/quickstart, five times: the plugin's peak memory;
  dns     apply, refresh (`terraform plan`) and destroy of N A records in one zone;
  vps     the same for S servers seeded in the stand-in and adopted by server_id;
  growth  the refresh (`terraform plan`) of N records in one zone for each N of --growth;
  spread  the refresh of the largest N records when each record has a zone of its own;
  limited apply, plan and destroy of --limited records in one zone while the stand-in takes at
          most --rate requests a second (a token bucket with a burst of as many): wall time,
          answers of 429 and Terraform's errors of each command.
  floor   apply and refresh (`terraform plan`) of N records in one zone with the plugin (--plugin, by
          default the build's) and the Go floor (--floor: bench/gofloor of the build) in turn, --rounds
          times: plugin CPU per resource for each, with and without their process starts. With
          --callgrind every plugin process runs under callgrind, and the instructions are counted too
          (figures that hold on a noisy machine; the run is many times slower).

With --before (a bench build of an earlier commit) or --before-commit (which checks that commit
out in build/before/src and builds it there with the bench preset), the dns, vps and limited
scenarios run with both builds, the earlier one first, against the same stand-in.

For every command: wall time; the plugin's CPU time (user+sys, all plugin processes that the
command started, each run under /usr/bin/time through a wrapper named as the plugin) and the
largest peak resident memory among them; Terraform's own CPU (its children's, the plugin's taken
out); the API calls and the bytes of the answers (stand-in request log); the stand-in's CPU time
(its process, from /proc) over the command.

The stand-in runs as its own process on the port compiled into the test build (CMakeCache.txt).
Prints figures only; nothing here passes or fails on a time.
"""

import argparse
import collections
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
TERRAFORM = shutil.which("terraform") or "/usr/local/bin/terraform"
ADDRESS = "registry.terraform.io/quillbay/quillbay"
LIVE_KEY = "qb_live_acceptance"
TICK = os.sysconf("SC_CLK_TCK")


def standin_port(build):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("QUILLBAY_API_BASE_URL:"):
            return int(line.rsplit(":", 1)[1].strip("/ "))
    raise SystemExit(f"no QUILLBAY_API_BASE_URL in {build}/CMakeCache.txt")


class StandIn:
    """tools/quillbay_standin.py as a program, driven through its admin endpoints."""

    def __init__(self, port):
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.seen = 0  # requests already logged
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                raise SystemExit(f"port {port} is in use: stop what listens there first")
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "tools" / "quillbay_standin.py"), "--port", str(port)],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        line = self.proc.stdout.readline()
        if not line.startswith("ready"):
            raise SystemExit(f"stand-in did not start: {line!r}")

    def admin(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(
            self.base + path, data=data, method=method, headers={"Content-Type": "application/json"}
        )
        with urllib.request.urlopen(req, timeout=120) as r:
            text = r.read()
        return json.loads(text) if text else None

    def call(self, _function, **kw):
        if _function == "reset":
            self.seen = 0  # a reset also clears the request log
        return self.admin("POST", f"/_standin/call/{_function}", kw)

    def requests_since(self, n):
        return self.admin("GET", f"/_standin/requests?since={n}")

    def cpu_seconds(self):
        fields = pathlib.Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Workdir:
    """A Terraform working directory whose plugin is a wrapper that runs the real one under /usr/bin/time."""

    def __init__(self, root, build, smaps=False, callgrind=False):
        """build: a build folder, or the plugin file itself. With callgrind, every plugin process
        runs under callgrind, which counts its instructions (run() returns their sum)."""
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="qb-scale-", dir=root))
        self.plugins = self.dir / "plugin"
        self.plugins.mkdir()
        self.rusage = self.dir / "rusage"
        self.rusage.mkdir()
        real = (build if build.is_file() else build / "terraform-provider-quillbay").resolve()
        wrapper = self.plugins / "terraform-provider-quillbay"
        # wall s, user s, sys s, peak RSS KiB: to the microsecond with plugin_rusage, else /usr/bin/time's 10 ms
        rusage = (
            build / "bench" / "plugin_rusage"
            if build.is_dir()
            else ROOT / "build" / "bench" / "bench" / "plugin_rusage"
        )
        if rusage.exists():
            time_cmd = f'"{rusage}" "{self.rusage}/$$"'
        else:
            time_cmd = f'/usr/bin/time -f "%e %U %S %M" -o "{self.rusage}/$$"'
        if callgrind:
            # Go's preemption signals (SIGURG) trip callgrind's signal bookkeeping: the Go floor runs
            # without them under it (GODEBUG=asyncpreemptoff=1; the C++ plugin ignores the variable).
            time_cmd = f"/usr/bin/env GODEBUG=asyncpreemptoff=1 {time_cmd}"
            time_cmd += f' /usr/bin/valgrind -q --tool=callgrind --callgrind-out-file="{self.rusage}/callgrind.$$"'
        if not smaps:
            wrapper.write_text(f'#!/bin/sh\nexec {time_cmd} "{real}" "$@"\n')
        else:
            # Also copies the plugin's memory map every few milliseconds while it runs, to tell what
            # its resident pages are (the last copies are close to its peak).
            wrapper.write_text(
                f"""#!/bin/bash
{time_cmd} "{real}" "$@" &
t=$!
sleep 0.002
pid=$(pgrep -P $t)
n=0
while kill -0 $t 2>/dev/null; do
  [ -n "$pid" ] && cp /proc/$pid/smaps "{self.rusage}/smaps.$$.$n" 2>/dev/null
  [ -z "$pid" ] && pid=$(pgrep -P $t)
  n=$((n+1)); sleep 0.003
done
wait $t
"""
            )
        wrapper.chmod(0o755)
        (self.dir / "cli.tfrc").write_text(
            "provider_installation {\n"
            f'  dev_overrides {{\n    "{ADDRESS}" = "{self.plugins}"\n  }}\n'
            "  direct {}\n}\n"
        )
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.dir),
            "TMPDIR": os.environ.get("TMPDIR", "/tmp"),
            "TF_CLI_CONFIG_FILE": str(self.dir / "cli.tfrc"),
            "CHECKPOINT_DISABLE": "1",
            "TF_IN_AUTOMATION": "1",
            "QUILLBAY_API_KEY": LIVE_KEY,
        }

    def write(self, hcl):
        (self.dir / "main.tf").write_text(
            'terraform {\n  required_providers {\n    quillbay = { source = "quillbay/quillbay" }\n  }\n}\n'
            'provider "quillbay" {}\n' + hcl
        )

    def run(self, standin, *args, may_fail=False):
        """Runs one terraform command and returns its figures. A command that fails ends the
        benchmark unless may_fail is set, in which case its errors are counted."""
        for f in self.rusage.iterdir():
            f.unlink()
        self.smaps = []
        cpu0 = standin.cpu_seconds()
        t0 = time.monotonic()
        p = subprocess.Popen(
            [TERRAFORM, *args], cwd=self.dir, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT
        )
        out = p.stdout.read()
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - t0
        standin_cpu = standin.cpu_seconds() - cpu0
        calls = standin.requests_since(standin.seen)
        standin.seen += len(calls)
        plugins = []
        self.smaps = [f for f in self.rusage.iterdir() if f.name.startswith("smaps.")]
        instructions = 0
        for f in sorted(self.rusage.iterdir()):
            if f.name.startswith("callgrind."):
                for line in f.read_text(errors="replace").splitlines():
                    if line.startswith("summary:") or line.startswith("totals:"):
                        instructions += int(line.split()[1])
                        break
                continue
            if f.name.startswith("smaps."):
                continue
            text = f.read_text().split()
            # A plugin killed by a signal makes /usr/bin/time write a line before the figures.
            e, u, s, m = text[-4:]
            plugins.append({"wall": float(e), "cpu": float(u) + float(s), "rss_kb": int(m)})
        text = out.decode(errors="replace")
        if p.returncode not in (0, 2) and not may_fail:
            sys.stderr.write(text[-4000:])
            raise SystemExit(f"terraform {' '.join(args)} exited {p.returncode}")
        plugin_cpu = sum(x["cpu"] for x in plugins)
        children_cpu = ru.ru_utime + ru.ru_stime  # terraform itself and every child it waited for
        return {
            "wall": wall,
            "plugin_procs": len(plugins),
            "plugin_cpu": plugin_cpu,
            "plugin_rss_mb": max((x["rss_kb"] for x in plugins), default=0) / 1024,
            "terraform_cpu": max(0.0, children_cpu - plugin_cpu),
            "standin_cpu": standin_cpu,
            "calls": calls,
            "exit": p.returncode,
            "errors": sum(1 for line in text.splitlines() if line.lstrip("│ ").startswith("Error: ")),
            "instructions": instructions,
        }

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def tf(*args, parallelism):
    return [*args, "-input=false", "-no-color", f"-parallelism={parallelism}"]


def apply_args(p):
    return tf("apply", "-auto-approve", parallelism=p)


def plan_args(p):
    return tf("plan", "-detailed-exitcode", parallelism=p)


def destroy_args(p):
    return tf("destroy", "-auto-approve", parallelism=p)


def summarize_calls(calls):
    kinds = collections.Counter()
    for c in calls:
        path = c["path"]
        if path == "/v1/token":
            kind = "token"
        elif "/dns" in path:
            kind = {
                "GET": "zone list" if path.endswith("/dns") else "record get",
                "POST": "record create",
                "PUT": "record change",
                "DELETE": "record delete",
            }.get(c["method"], c["method"])
        elif path.startswith("/v1/servers/"):
            rest = path[len("/v1/servers/") :]
            kind = (
                "server "
                + ("get" if "/" not in rest else rest.split("/", 1)[1])
                + ("" if c["method"] == "GET" else " " + c["method"])
            )
        else:
            kind = c["method"] + " " + path
        if c["status"] == 429:
            kind += " (429)"
        kinds[kind] += 1
    return kinds


DNS_DOMAIN = "scale-bench.com"


def dns_config(n, domains=None):
    if domains is None:
        dom = f'"{DNS_DOMAIN}"'
    else:
        dom = 'format("zone%d.scale-bench.com", count.index)'
    return f"""
resource "quillbay_dns_record" "r" {{
  count  = {n}
  domain = {dom}
  name   = "host${{count.index}}"
  type   = "A"
  value  = "10.${{floor(count.index / 62500)}}.${{floor(count.index / 250) % 250}}.${{count.index % 250 + 1}}"
}}
"""


def vps_config(ids):
    return f"""
locals {{
  ids = [{", ".join(str(i) for i in ids)}]
}}

resource "quillbay_vps" "s" {{
  count     = length(local.ids)
  server_id = local.ids[count.index]
}}
"""


def row(scenario, command, resources, r, decode_ns_per_byte, build_label="after"):
    calls = r["calls"]
    answered = [c for c in calls if c["status"] is not None]
    read = sum(c.get("response_bytes") or 0 for c in answered)
    per_op_ms = r["plugin_cpu"] * 1e3 / resources
    # What reading the answers' JSON costs the plugin per resource (client_bench's zone decode figure).
    json_ms = read * decode_ns_per_byte / 1e6 / resources if decode_ns_per_byte else float("nan")
    return {
        "build": build_label,
        "scenario": scenario,
        "command": command,
        "resources": resources,
        "exit": r["exit"],
        "errors": r["errors"],
        "refused_429": sum(1 for c in calls if c["status"] == 429),
        "zone_listings": sum(
            1 for c in calls if c["method"] == "GET" and c["path"].endswith("/dns") and c["status"] == 200
        ),
        "wall_s": r["wall"],
        "standin_cpu_s": r["standin_cpu"],
        "terraform_cpu_s": r["terraform_cpu"],
        "plugin_procs": r["plugin_procs"],
        "plugin_cpu_s": r["plugin_cpu"],
        "plugin_cpu_ms_per_op": per_op_ms,
        "json_ms_per_op": json_ms,
        "plugin_cpu_ms_per_op_less_json": per_op_ms - json_ms,
        "plugin_peak_rss_mb": r["plugin_rss_mb"],
        "api_calls": len(calls),
        "bytes_read": read,
        "calls_by_kind": dict(summarize_calls(calls)),
        "standin_served_s": sum(c.get("served_in") or 0 for c in answered),
    }


def scenario_dns(
    standin,
    root,
    build,
    n,
    par,
    decode,
    label="dns",
    spread=False,
    commands=("apply", "plan", "destroy"),
    build_label="after",
):
    standin.call("reset")
    if spread:
        for i in range(n):
            standin.call("add_domain", name=f"zone{i}.scale-bench.com")
    else:
        standin.call("add_domain", name=DNS_DOMAIN)
    w = Workdir(root, build)
    rows = []
    try:
        w.write(dns_config(n, domains="spread" if spread else None))
        for cmd in ("apply", "plan", "destroy"):
            args = {"apply": apply_args, "plan": plan_args, "destroy": destroy_args}[cmd](par)
            r = w.run(standin, *args)
            if cmd in commands:
                rows.append(row(label, cmd, n, r, decode, build_label))
            if cmd == "plan" and "destroy" not in commands:
                break
    finally:
        w.remove()
    return rows


def scenario_vps(standin, root, build, n, par, decode, build_label="after"):
    standin.call("reset")
    ids = [standin.call("add_server", name=f"scale-{i}")["id"] for i in range(n)]
    w = Workdir(root, build)
    rows = []
    try:
        w.write(vps_config(ids))
        for cmd, args in (("apply", apply_args(par)), ("plan", plan_args(par)), ("destroy", destroy_args(par))):
            rows.append(row("vps adopted", cmd, n, w.run(standin, *args), decode, build_label))
    finally:
        w.remove()
    return rows


def scenario_limited(standin, root, build, n, par, rate, decode, build_label="after"):
    """N records in one zone while the stand-in takes at most `rate` requests a second."""
    standin.call("reset")
    standin.call("add_domain", name=DNS_DOMAIN)
    standin.call("set_token_bucket", rate=rate, burst=rate)
    w = Workdir(root, build)
    rows = []
    try:
        w.write(dns_config(n))
        for cmd in ("apply", "plan", "destroy"):
            args = {"apply": apply_args, "plan": plan_args, "destroy": destroy_args}[cmd](par)
            rows.append(
                row(f"limited to {rate:g}/s", cmd, n, w.run(standin, *args, may_fail=True), decode, build_label)
            )
    finally:
        standin.call("set_token_bucket", rate=None)
        w.remove()
    return rows


def scenario_floor(standin, root, plugins, n, par, rounds=1, callgrind=False):
    """The apply and the refresh (`terraform plan`) of N records in one zone, with each plugin of
    `plugins` (label, file) in turn in every round, each in a fresh account and working directory.
    A plugin process's own cost (start, schema, configuration) is the median CPU of a process of
    `terraform validate` of the same configuration, taken in the same working directory."""
    out = []
    for rnd in range(rounds):
        for label, plugin in plugins:
            standin.call("reset")
            standin.call("add_domain", name=DNS_DOMAIN)
            w = Workdir(root, plugin, callgrind=callgrind)
            try:
                w.write(dns_config(n))
                starts = [w.run(standin, "validate", "-no-color") for _ in range(3)]
                start_cpu = sorted(r["plugin_cpu"] / r["plugin_procs"] for r in starts)[1]
                start_instr = sorted(r["instructions"] / r["plugin_procs"] for r in starts)[1]
                for cmd, args in (("apply", apply_args(par)), ("plan (refresh)", plan_args(par))):
                    r = w.run(standin, *args)
                    out.append(
                        {
                            "round": rnd + 1,
                            "plugin": label,
                            "command": cmd,
                            "resources": n,
                            "wall_s": r["wall"],
                            "plugin_procs": r["plugin_procs"],
                            "plugin_cpu_s": r["plugin_cpu"],
                            "start_cpu_s": start_cpu,
                            "ms_per_op": r["plugin_cpu"] * 1e3 / n,
                            "ms_per_op_less_starts": (r["plugin_cpu"] - r["plugin_procs"] * start_cpu) * 1e3 / n,
                            "instructions": r["instructions"],
                            "instructions_per_op_less_starts": (r["instructions"] - r["plugin_procs"] * start_instr)
                            / n,
                            "api_calls": len(r["calls"]),
                            "terraform_cpu_s": r["terraform_cpu"],
                        }
                    )
            finally:
                w.remove()
    return out


def print_floor(rows, callgrind):
    print("\nThe plugin beside the Go floor (plugin CPU per resource; ratio = plugin / floor):\n")
    labels = list(dict.fromkeys(r["plugin"] for r in rows))
    head = ["round", "command", "N"]
    for label in labels:
        head += [f"{label} ms/op", f"{label} less starts"]
        if callgrind:
            head += [f"{label} instr/op less starts"]
    head += ["ratio", "ratio less starts"] + (["ratio of instructions"] if callgrind else [])
    head += ["procs", "wall s"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    by = {(r["round"], r["command"], r["plugin"]): r for r in rows}
    for rnd, cmd in dict.fromkeys((r["round"], r["command"]) for r in rows):
        got = [by.get((rnd, cmd, label)) for label in labels]
        if None in got:
            continue
        line = f"| {rnd} | {cmd} | {got[0]['resources']} |"
        for r in got:
            line += f" {r['ms_per_op']:.3f} | {r['ms_per_op_less_starts']:.3f} |"
            if callgrind:
                line += f" {r['instructions_per_op_less_starts'] / 1e6:.2f} M |"
        a, b = by[(rnd, cmd, "plugin")], by[(rnd, cmd, "floor")]
        line += (
            f" {a['ms_per_op'] / b['ms_per_op']:.2f} | {a['ms_per_op_less_starts'] / b['ms_per_op_less_starts']:.2f} |"
        )
        if callgrind:
            line += f" {a['instructions_per_op_less_starts'] / b['instructions_per_op_less_starts']:.2f} |"
        line += " " + " / ".join(str(r["plugin_procs"]) for r in got) + " |"
        line += " " + " / ".join(f"{r['wall_s']:.1f}" for r in got) + " |"
        print(line)
    for label in labels:
        starts = sorted({r["start_cpu_s"] for r in rows if r["plugin"] == label})
        print(f"  {label}: a process of terraform validate {', '.join(f'{x * 1e3:.0f}' for x in starts)} ms CPU")
    print("  target: plugin CPU per operation at or below the floor's")


def build_before(rev):
    """A bench build of an earlier commit, checked out in build/before/src and built there."""
    src = ROOT / "build" / "before" / "src"
    commit = subprocess.run(
        ["git", "-C", str(ROOT), "rev-parse", "--verify", rev + "^{commit}"], capture_output=True, text=True, check=True
    ).stdout.strip()
    if src.exists():
        have = subprocess.run(
            ["git", "-C", str(src), "rev-parse", "HEAD"], capture_output=True, text=True
        ).stdout.strip()
        if have != commit:
            subprocess.run(["git", "-C", str(src), "checkout", "--detach", "-q", commit], check=True)
    else:
        src.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["git", "-C", str(ROOT), "worktree", "add", "--detach", str(src), commit], check=True)
    subprocess.run(["cmake", "--preset", "bench"], cwd=src, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(
        ["cmake", "--build", "--preset", "bench", "--target", "terraform-provider-quillbay"], cwd=src, check=True
    )
    return src / "build" / "bench", commit[:12]


def scenario_validate(standin, root, build, runs=5):
    """`terraform validate` of examples/quickstart: the plugin's peak memory, each run."""
    w = Workdir(root, build)
    out = []
    try:
        for f in (ROOT / "examples" / "quickstart").glob("*.tf"):
            shutil.copy(f, w.dir / f.name)
        for _ in range(runs):
            r = w.run(standin, "validate", "-no-color")
            out.append(r)
    finally:
        w.remove()
    return out


def resident_breakdown(root, build, standin):
    """Where the plugin's resident pages are at its largest during `terraform validate`."""
    w = Workdir(root, build, smaps=True)
    try:
        for f in (ROOT / "examples" / "quickstart").glob("*.tf"):
            shutil.copy(f, w.dir / f.name)
        w.run(standin, "validate", "-no-color")
        best, best_total = None, 0
        for f in w.smaps:
            by = collections.Counter()
            name = None
            for line in f.read_text(errors="replace").splitlines():
                parts = line.split()
                if parts and "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                    name = parts[5] if len(parts) > 5 else "[anonymous]"
                elif parts and parts[0] == "Rss:":
                    by[name] += int(parts[1])
            total = sum(by.values())
            if total > best_total:
                best, best_total = by, total
        return best
    finally:
        w.remove()


def zone_decode_ns_per_byte(build):
    """CPU the client spends per byte of a zone listing (parse + read into records), from client_bench."""
    exe = build / "bench" / "client_bench"
    if not exe.exists():
        return None
    out = subprocess.run(
        [
            str(exe),
            "--benchmark_filter=BM_DecodeZoneOf1000Records",
            "--benchmark_format=json",
            "--benchmark_repetitions=5",
            "--benchmark_report_aggregates_only=true",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            cpu_ns = b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            return cpu_ns / b["body_bytes"]
    return None


def print_table(rows, per_process):
    head = (
        "build",
        "scenario",
        "command",
        "N",
        "wall s",
        "stand-in CPU s",
        "terraform CPU s",
        "plugin procs",
        "plugin CPU s",
        "plugin CPU ms/op",
        "of it JSON ms/op",
        "rest ms/op",
        "rest less process starts ms/op",
        "plugin peak RSS MB",
        "API calls",
        "zone listings",
        "MB read",
        "429s",
        "errors",
    )
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        print(
            f"| {r['build']} | {r['scenario']} | {r['command']} | {r['resources']} | {r['wall_s']:.1f} | "
            f"{r['standin_cpu_s']:.1f} | "
            f"{r['terraform_cpu_s']:.1f} | {r['plugin_procs']} | {r['plugin_cpu_s']:.2f} | "
            f"{r['plugin_cpu_ms_per_op']:.2f} | {r['json_ms_per_op']:.2f} | {r['plugin_cpu_ms_per_op_less_json']:.2f} | "
            f"{r['plugin_cpu_ms_per_op_less_json'] - r['plugin_procs'] * per_process * 1e3 / r['resources']:.2f} | "
            f"{r['plugin_peak_rss_mb']:.1f} | {r['api_calls']} | {r['zone_listings']} | {r['bytes_read'] / 1e6:.1f} | "
            f"{r['refused_429']} | {r['errors']} |"
        )
    print()
    for r in rows:
        kinds = ", ".join(f"{k} {v}" for k, v in sorted(r["calls_by_kind"].items(), key=lambda kv: -kv[1]))
        print(f"  {r['build']} {r['scenario']} {r['command']} N={r['resources']}: {kinds}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--records", type=int, default=1000)
    ap.add_argument("--servers", type=int, default=200)
    ap.add_argument("--parallelism", type=int, default=10)
    ap.add_argument("--growth", default="100,300,1000")
    ap.add_argument("--limited", type=int, default=300, help="records of the rate-limited scenario")
    ap.add_argument("--rate", type=float, default=5, help="requests a second of the rate-limited scenario")
    ap.add_argument("--before", help="a bench build of an earlier commit (or, for the floor scenario, a plugin file)")
    ap.add_argument("--before-commit", help="build this commit in build/before/src and use it as --before")
    ap.add_argument("--only", default="validate,dns,vps,growth,spread,limited")
    ap.add_argument("--plugin", help="the plugin file of the floor scenario (default: the build's)")
    ap.add_argument("--floor", help="the Go floor (default: bench/gofloor/terraform-provider-quillbay of the build)")
    ap.add_argument("--rounds", type=int, default=1, help="rounds of the floor scenario")
    ap.add_argument("--callgrind", action="store_true", help="count the floor scenario's instructions")
    ap.add_argument("--json", help="also write every row, with its calls by kind, to this file")
    a = ap.parse_args()
    build = pathlib.Path(a.build).resolve()
    only = set(a.only.split(","))
    par = a.parallelism

    builds = [("after", build)]
    if a.before_commit:
        before, commit = build_before(a.before_commit)
        builds.insert(0, (f"before ({commit})", before))
    elif a.before and not pathlib.Path(a.before).is_file():
        builds.insert(0, ("before", pathlib.Path(a.before).resolve()))

    with open("/proc/loadavg") as f:
        load0 = f.read().split()[:3]
    decode = zone_decode_ns_per_byte(build)
    for label, b in builds[:-1]:
        print(f"{label}: plugin {b}/terraform-provider-quillbay")
    print(
        f"plugin {build}/terraform-provider-quillbay; terraform {TERRAFORM}; parallelism {par}; "
        f"load average at start {' '.join(load0)}"
    )
    if decode:
        print(f"zone listing decode (client_bench BM_DecodeZoneOf1000Records, CPU): {decode:.2f} ns per byte")
    root = pathlib.Path(tempfile.mkdtemp(prefix="qb-scale-"))
    standin = StandIn(standin_port(build))
    rows, growth, validate, breakdown, floor_rows = [], [], [], None, []
    try:
        if "floor" in only:
            mine = pathlib.Path(a.plugin).resolve() if a.plugin else build / "terraform-provider-quillbay"
            floor = pathlib.Path(a.floor) if a.floor else build / "bench" / "gofloor" / "terraform-provider-quillbay"
            if not floor.exists():
                raise SystemExit(f"no Go floor at {floor}: build it with the bench preset (QUILLBAY_GO_FLOOR)")
            plugins = [("plugin", mine), ("floor", floor.resolve())]
            if a.before and pathlib.Path(a.before).is_file():
                plugins.insert(0, ("before", pathlib.Path(a.before).resolve()))
            print("floor scenario: " + ", ".join(f"{label} {path}" for label, path in plugins))
            floor_rows = scenario_floor(
                standin,
                root,
                plugins,
                a.records,
                par,
                a.rounds,
                a.callgrind,
            )
        if "validate" in only:
            validate = scenario_validate(standin, root, build)
            breakdown = resident_breakdown(root, build, standin)
        for label, b in builds:
            if "dns" in only:
                rows += scenario_dns(standin, root, b, a.records, par, decode, build_label=label)
            if "vps" in only:
                rows += scenario_vps(standin, root, b, a.servers, par, decode, build_label=label)
            if "limited" in only:
                rows += scenario_limited(standin, root, b, a.limited, par, a.rate, decode, build_label=label)
        if "growth" in only:
            for n in [int(x) for x in a.growth.split(",") if x]:
                got = [
                    r
                    for r in rows
                    if r["scenario"] == "dns"
                    and r["command"] == "plan"
                    and r["resources"] == n
                    and r["build"] == "after"
                ]
                growth += got or scenario_dns(standin, root, build, n, par, decode, label="growth", commands=("plan",))
        if "spread" in only:
            n = max([int(x) for x in a.growth.split(",") if x] or [a.records])
            growth += scenario_dns(
                standin, root, build, n, par, decode, label="spread: 1 record a zone", spread=True, commands=("plan",)
            )
    finally:
        standin.stop()
        shutil.rmtree(root, ignore_errors=True)
    with open("/proc/loadavg") as f:
        load1 = f.read().split()[:3]

    if validate:
        rss = sorted(r["plugin_rss_mb"] for r in validate)
        print(
            f"\nterraform validate of examples/quickstart, {len(validate)} runs: plugin processes "
            f"{validate[0]['plugin_procs']} a run, plugin peak RSS median {rss[len(rss) // 2]:.1f} MB, "
            f"max {rss[-1]:.1f} MB (target < 20 MB); plugin CPU median "
            f"{sorted(r['plugin_cpu'] for r in validate)[len(validate) // 2] * 1e3:.0f} ms; "
            f"API calls {sum(len(r['calls']) for r in validate)}"
        )
    if breakdown:
        total = sum(breakdown.values())
        own = sum(v for k, v in breakdown.items() if not k.startswith("/"))
        exe = sum(v for k, v in breakdown.items() if k.endswith("/terraform-provider-quillbay"))
        libs = total - own - exe
        top = ", ".join(f"{pathlib.Path(k).name} {v / 1024:.1f}" for k, v in breakdown.most_common(6))
        print(
            f"  resident pages at the largest copy of the map: {total / 1024:.1f} MB = heap, stacks and other "
            f"anonymous memory {own / 1024:.1f} MB + the plugin's own file {exe / 1024:.1f} MB + shared "
            f"libraries {libs / 1024:.1f} MB (largest, MB: {top})"
        )
    if rows:
        print("\nAt scale (figures per command; ms/op = plugin CPU per resource):\n")
        # A plugin process costs CPU before it does any resource's work (start, schema, configuration):
        # taken as the CPU of a process of `terraform validate`, which does only that.
        per_process = (
            sorted(r["plugin_cpu"] / r["plugin_procs"] for r in validate)[len(validate) // 2]
            if validate
            else float("nan")
        )
        print(
            f"(a plugin process's own cost, from validate: {per_process * 1e3:.0f} ms CPU; "
            f"JSON ms/op: bytes read x the client's zone decode CPU per byte)\n"
        )
        print_table(rows, per_process)
    if growth:
        print("\nRefresh (terraform plan) of N records:\n")
        head = (
            "zone layout",
            "N",
            "zone listings",
            "MB read",
            "plugin CPU s",
            "plugin CPU ms/op",
            "wall s",
            "stand-in CPU s",
            "terraform CPU s",
        )
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for r in growth:
            lists = sum(v for k, v in r["calls_by_kind"].items() if k.startswith("zone list"))
            layout = "one zone" if r["scenario"] != "spread: 1 record a zone" else "one zone a record"
            print(
                f"| {layout} | {r['resources']} | {lists} | {r['bytes_read'] / 1e6:.1f} | {r['plugin_cpu_s']:.2f} | "
                f"{r['plugin_cpu_ms_per_op']:.2f} | {r['wall_s']:.1f} | {r['standin_cpu_s']:.1f} | "
                f"{r['terraform_cpu_s']:.1f} |"
            )
    if floor_rows:
        print_floor(floor_rows, a.callgrind)
    print(f"\nload average at end {' '.join(load1)}")
    if a.json:
        pathlib.Path(a.json).write_text(
            json.dumps(
                {
                    "load_start": load0,
                    "load_end": load1,
                    "decode_ns_per_byte": decode,
                    "validate": validate,
                    "rows": rows,
                    "growth": growth,
                    "floor": floor_rows,
                },
                indent=1,
            )
        )


if __name__ == "__main__":
    main()
