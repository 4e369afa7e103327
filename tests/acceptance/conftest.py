import os

import pytest

from harness import PLUGIN, STANDIN_PORT, TERRAFORM, Terraform

from quillbay_standin import StandIn


def pytest_sessionstart(session):
    if not (os.path.isfile(TERRAFORM) and os.access(TERRAFORM, os.X_OK)):
        pytest.exit(
            f"the Terraform CLI was not found (looked for {TERRAFORM}); the acceptance tests need it", returncode=1
        )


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


@pytest.fixture
def api(standin_server):
    """The API stand-in with a fresh account."""
    standin_server.reset()
    yield standin_server
    standin_server.reset()


@pytest.fixture
def tf(tmp_path, api):
    """Terraform in a fresh directory with the production-kind test key."""
    return Terraform(tmp_path / "tf")
