"""Runs the real Terraform CLI against the plugin build and the local API stand-in."""

import json
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

BUILD = pathlib.Path(os.environ.get("QUILLBAY_TEST_BUILD", ROOT / "build" / "test"))
PLUGIN = BUILD / "terraform-provider-quillbay"
# A plugin built for another architecture runs under an emulator (QUILLBAY_PLUGIN_RUNNER=qemu-aarch64-static):
# Terraform then starts it through a wrapper named like the plugin that execs the emulator.
RUNNER = os.environ.get("QUILLBAY_PLUGIN_RUNNER", "")
PLUGIN_COMMAND = [RUNNER, str(PLUGIN)] if RUNNER else [str(PLUGIN)]


def _plugin_dir():
    if not RUNNER:
        return BUILD
    folder = pathlib.Path(tempfile.mkdtemp(prefix="quillbay-runner-"))
    wrapper = folder / PLUGIN.name
    wrapper.write_text(f'#!/bin/sh\nexec {shlex.quote(RUNNER)} {shlex.quote(str(PLUGIN.resolve()))} "$@"\n')
    wrapper.chmod(0o755)
    return folder


# The folder that dev_overrides names.
PLUGIN_DIR = _plugin_dir()
TERRAFORM = os.environ.get("TERRAFORM", shutil.which("terraform") or "/usr/local/bin/terraform")
ADDRESS = "registry.terraform.io/quillbay/quillbay"


def _standin_port():
    """The port of the stand-in that the test build's base URL points at (its CMake cache)."""
    try:
        for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
            if line.startswith("QUILLBAY_API_BASE_URL:"):
                return int(line.rsplit(":", 1)[1].strip("/ "))
    except (OSError, ValueError):
        pass
    return 18787


STANDIN_PORT = _standin_port()

LIVE_KEY = "qb_live_acceptance"
SANDBOX_KEY = "qb_test_sandbox"

HEADER = """
terraform {
  required_providers {
    quillbay = { source = "quillbay/quillbay" }
  }
}
"""


class Result:
    def __init__(self, args, code, out, err):
        self.args, self.code, self.out, self.err = args, code, out, err

    @property
    def text(self):
        return self.out + self.err

    def __repr__(self):
        return f"terraform {' '.join(self.args)} -> {self.code}\n{self.out}\n{self.err}"


class Terraform:
    """One working directory, one configuration, one state."""

    def __init__(self, workdir, key=LIVE_KEY):
        self.dir = pathlib.Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        cli = self.dir / "cli.tfrc"
        cli.write_text(
            "provider_installation {\n"
            f'  dev_overrides {{\n    "{ADDRESS}" = "{PLUGIN_DIR}"\n  }}\n'
            "  direct {}\n}\n"
        )
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.dir),
            "TMPDIR": os.environ.get("TMPDIR", "/tmp"),
            "TF_CLI_CONFIG_FILE": str(cli),
            "CHECKPOINT_DISABLE": "1",
            "TF_IN_AUTOMATION": "1",
        }
        if key is not None:
            self.env["QUILLBAY_API_KEY"] = key

    def write(self, hcl, header=True, provider='provider "quillbay" {}\n'):
        text = (HEADER if header else "") + (provider or "") + hcl
        (self.dir / "main.tf").write_text(text)
        return self

    def run(self, *args, check=None, env=None, timeout=600):
        e = dict(self.env)
        if env:
            for k, v in env.items():
                if v is None:
                    e.pop(k, None)
                else:
                    e[k] = v
        p = subprocess.run([TERRAFORM, *args], cwd=self.dir, env=e, capture_output=True, text=True, timeout=timeout)
        r = Result(args, p.returncode, p.stdout, p.stderr)
        if check is True and r.code != 0:
            raise AssertionError(f"command failed: {r!r}")
        if check is False and r.code == 0:
            raise AssertionError(f"command succeeded but should have failed: {r!r}")
        return r

    def apply(self, *extra, check=True, env=None, timeout=600):
        return self.run(
            "apply", "-auto-approve", "-input=false", "-no-color", *extra, check=check, env=env, timeout=timeout
        )

    def destroy(self, *extra, check=True, env=None):
        return self.run("destroy", "-auto-approve", "-input=false", "-no-color", *extra, check=check, env=env)

    def plan(self, *extra, env=None):
        """terraform plan -detailed-exitcode: code 0 no changes, 2 changes, 1 error."""
        return self.run("plan", "-input=false", "-no-color", "-detailed-exitcode", *extra, env=env)

    def assert_no_changes(self, *extra, env=None):
        r = self.plan(*extra, env=env)
        assert r.code == 0, f"expected an empty plan: {r!r}"
        return r

    def plan_json(self, *extra, env=None):
        """The plan as `terraform show -json` gives it."""
        self.run("plan", "-input=false", "-no-color", "-out=tfplan", *extra, check=True, env=env)
        out = self.run("show", "-json", "tfplan", check=True).out
        return json.loads(out)

    def state(self):
        out = self.run("show", "-json", check=True).out
        return json.loads(out)

    def resources(self):
        """Resource address -> attribute values of the current state."""
        st = self.state()
        found = {}

        def walk(module):
            for r in module.get("resources", []):
                found[r["address"]] = r["values"]
            for child in module.get("child_modules", []):
                walk(child)

        walk(st.get("values", {}).get("root_module", {}))
        return found

    def resource(self, address):
        return self.resources()[address]

    def output(self, name):
        out = self.run("output", "-json", name, check=True).out
        return json.loads(out)

    def start(self, *args, env=None):
        """Starts terraform in its own process group (as a terminal would), for signal tests."""
        e = dict(self.env)
        e.update(env or {})
        return subprocess.Popen(
            [TERRAFORM, *args],
            cwd=self.dir,
            env=e,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            start_new_session=True,
        )

    @staticmethod
    def interrupt(proc):
        """Ctrl-C in a terminal: SIGINT to terraform's whole process group, plugin included."""
        os.killpg(proc.pid, signal.SIGINT)


def wait_for(predicate, timeout=30.0, interval=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(interval)
    return False


def interrupted_apply(tf, ready, *args, interrupt=Terraform.interrupt, ready_timeout=60.0, pause=0.0):
    """Starts `terraform apply` (with args), interrupts it with interrupt(proc) once ready() holds
    and pause seconds have passed, and waits for it to end. Returns its output, its exit status,
    the wall-clock time of the interrupt and how long Terraform took to end after it."""
    proc = tf.start("apply", "-auto-approve", "-input=false", "-no-color", *args)
    try:
        assert wait_for(ready, timeout=ready_timeout), "the apply never reached the point of interruption"
        time.sleep(pause)
        stopped_wall, stopped = time.time(), time.monotonic()
        interrupt(proc)
        out, _ = proc.communicate(timeout=120)
        took = time.monotonic() - stopped
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return out, proc.returncode, stopped_wall, took


def group_members(pgid):
    """The processes of a process group that are still running (a killed process whose parent is gone
    may stay a zombie until some reaper collects it: it counts as ended)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = (pathlib.Path("/proc") / entry / "stat").read_text()
        except OSError:
            continue
        # The command name may hold blanks and parentheses: the fields follow its last ")".
        fields = stat[stat.rindex(")") + 2 :].split()
        if int(fields[2]) == pgid and fields[0] != "Z":
            found.append(int(entry))
    return found


def kill_group(proc, timeout=30.0):
    """SIGKILL to the process group that proc leads (Terraform.start makes terraform its leader, and the
    plugin is in it), then waits, at most timeout seconds, until none of it runs any more."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(timeout=timeout)
    assert wait_for(
        lambda: not group_members(proc.pid), timeout=timeout
    ), f"processes of the killed group still run: {group_members(proc.pid)}"


def killed_apply(tf, ready, *args, ready_timeout=60.0, pause=0.0):
    """Starts `terraform apply` (with args, such as a saved plan's file) in its own process group and,
    once ready() holds and pause seconds have passed, kills terraform and its plugin at once with
    SIGKILL, as an OOM kill, a cancelled CI job or a second Ctrl-C does: nothing of either gets to run
    after it. Bounded in time: a ready() that never holds fails the test after ready_timeout seconds,
    and the group is killed all the same. Returns what terraform printed until the kill."""
    proc = tf.start("apply", "-auto-approve", "-input=false", "-no-color", *args)
    printed = []
    # Read as it comes, so that a full pipe never holds terraform up before the kill.
    reader = threading.Thread(target=lambda: printed.extend(proc.stdout), daemon=True)
    reader.start()
    try:
        assert wait_for(ready, timeout=ready_timeout), "the apply never reached the point of the kill"
        time.sleep(pause)
    finally:
        kill_group(proc)
        reader.join(timeout=30)
    return "".join(printed)


# What a plan buys, said by every plan (and so every apply) that buys a server or registers a
# domain, each line's summary followed by what it buys ("Purchase in this plan: VPS Start,
# monthly"); test_prices.py looks at these lines, the other tests at what happens around them.
PRICE_LINES = ("Purchase in this plan", "Registration in this plan")


def price_line(summary):
    return summary.startswith(tuple(p + ": " for p in PRICE_LINES))


PORTAL = "https://desk.quillbay.com"
# The warning of the destroy of a server or a domain ("Server kept in the account", "Domain kept in
# the account"): one text, which Terraform shows beside the resource's address.
KEPT = (
    "The API cannot cancel services, so this only removed it from the Terraform state. It is still in your "
    f"account and keeps renewing. To cancel it, use QuillDesk ({PORTAL})."
)


def kept_line(what):
    """The detail of the plan's line for a server or a domain that a destroy keeps in the account
    ("Server kept in the account: server 1001"); what names it: "server 1001", "domain example.com"."""
    return (
        f"Applying removes {what} from the Terraform state only; it stays in your account and keeps renewing, "
        f"since the API cannot cancel services. To cancel it, use QuillDesk ({PORTAL})."
    )


def diagnostics(text, prices=False):
    """Terraform's -no-color output has 'Error: <summary>' and 'Warning: <summary>' lines. The price
    lines of plans that buy are left out unless prices is set."""
    found = [
        line.split(": ", 1)[1].strip()
        for line in text.splitlines()
        if line.lstrip("│ ").startswith(("Error: ", "Warning: "))
    ]
    # The warning every run with dev_overrides gets says nothing about the provider.
    return [d for d in found if d != "Provider development overrides are in effect" and (prices or not price_line(d))]


def squash(text):
    """Terraform wraps long details across lines inside a box; join them for matching."""
    lines = []
    for line in text.splitlines():
        line = line.lstrip("│").strip()
        if line:
            lines.append(line)
    return " ".join(lines)


def details(text):
    """Summary -> the details of the warnings and errors with that summary, in Terraform's
    -no-color output, each joined into one line (without the resource address and the source
    lines that Terraform shows before it)."""
    found = {}
    block = None
    for line in text.splitlines() + ["Warning: end"]:
        bare = line.lstrip("│ ")
        if bare.startswith(("Error: ", "Warning: ")):
            if block:
                summary, paragraphs = block[0], [p for p in block[1:] if p and not p[0].startswith("with ")]
                found.setdefault(summary, []).append(" ".join(" ".join(p) for p in paragraphs))
            block = [bare.split(": ", 1)[1].strip(), []]
        elif block is not None:
            if bare.strip():
                block[-1].append(bare.strip())
            elif block[-1]:
                block.append([])
    return found
