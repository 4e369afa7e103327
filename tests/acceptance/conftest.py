import itertools
import json
import os

import pytest

from harness import PLUGIN, STANDIN_PORT, TERRAFORM, Terraform

from quillbay_standin import StandIn


def pytest_sessionstart(session):
    if not (os.path.isfile(TERRAFORM) and os.access(TERRAFORM, os.X_OK)):
        pytest.exit(
            f"the Terraform CLI was not found (looked for {TERRAFORM}); the acceptance tests need it", returncode=1
        )


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "standin(**settings): run the test once per combination of the stand-in settings given, each a value or a "
        "list of values; the api fixture configures them after its reset",
    )


def pytest_generate_tests(metafunc):
    """@pytest.mark.standin(equal_records=["refuse", "hold"]) runs the test under each mode, with ids such as
    [equal_records=hold]."""
    marker = metafunc.definition.get_closest_marker("standin")
    if marker is None:
        return
    values = {k: v if isinstance(v, list) else [v] for k, v in marker.kwargs.items()}
    modes = [dict(zip(values, combo)) for combo in itertools.product(*values.values())]
    # The ids name the settings that vary (all of them when none does).
    named = [k for k, v in values.items() if len(v) > 1] or list(values)
    ids = ["-".join(f"{k}={mode[k]}" for k in named) for mode in modes]
    metafunc.parametrize("standin_mode", modes, ids=ids, indirect=True)


def pytest_collection_finish(session):
    # A module that tests another binary (the release's) says so with USES_TEST_BUILD = False, and then
    # runs without the test build: scripts/test-arm64.sh on a fresh clone has none.
    uses = any(getattr(getattr(item, "module", None), "USES_TEST_BUILD", True) for item in session.items)
    if uses and not PLUGIN.is_file():
        pytest.exit(f"the plugin build {PLUGIN} is missing; build it first (scripts/test.sh does)", returncode=1)


@pytest.fixture(scope="session")
def standin_server():
    try:
        s = StandIn(port=STANDIN_PORT).start()
    except OSError as e:
        pytest.exit(
            f"cannot start the API stand-in on port {STANDIN_PORT} (the test build's base URL): {e}; if another "
            "run of the tests holds the port, build with another one (QUILLBAY_STANDIN_PORT=N scripts/test.sh)",
            returncode=1,
        )
    yield s
    s.stop()


# Settings for every test of the run, under the marker's: QUILLBAY_STANDIN_SETTINGS='{"equal_records": "hold"}'
# shows which tests rest on a stand-in default.
RUN_SETTINGS = json.loads(os.environ.get("QUILLBAY_STANDIN_SETTINGS") or "{}")


@pytest.fixture
def standin_mode(request):
    """The stand-in settings of this run of the test (its standin marker, over QUILLBAY_STANDIN_SETTINGS)."""
    return {**RUN_SETTINGS, **getattr(request, "param", {})}


@pytest.fixture
def api(standin_server, standin_mode):
    """The API stand-in with a fresh account, under the settings of the test's standin marker."""
    standin_server.reset()
    standin_server.configure(**standin_mode)
    yield standin_server
    standin_server.reset()


@pytest.fixture
def tf(tmp_path, api):
    """Terraform in a fresh directory with the production-kind test key."""
    return Terraform(tmp_path / "tf")
