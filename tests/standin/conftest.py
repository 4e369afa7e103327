import pytest

from calls import TOOLS  # puts tools/ on the path

assert (TOOLS / "quillbay_standin.py").is_file()
from quillbay_standin import StandIn  # noqa: E402


@pytest.fixture(scope="session")
def server():
    s = StandIn(port=0).start()
    yield s
    s.stop()


@pytest.fixture
def s(server):
    """The stand-in with a fresh account."""
    server.reset()
    return server
