"""The layer checker refuses an include that climbs a layer, and only those."""

import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
from check_layers import check, main  # noqa: E402

# (the including file, the include line, what the report says, or None when it is allowed)
CASES = [
    ("internal/client/api.cpp", '#include "framework/value.h"', "client includes framework/value.h"),
    ("internal/client/api.cpp", '#include "provider/helpers.h"', "client includes provider/helpers.h"),
    ("internal/base/strings.cpp", '#include "framework/types.h"', "base includes framework/types.h"),
    ("internal/base/strings.cpp", '#include "provider/prices.h"', "base includes provider/prices.h"),
    ("internal/base/error.h", '#include "client/client.h"', "base includes client/client.h"),
    ("internal/framework/server.cpp", '#include "client/pace.h"', "framework includes client/pace.h"),
    ("internal/framework/server.cpp", '#include "provider/resources.h"', "framework includes provider/resources.h"),
    ("internal/framework/server.cpp", "#include <client/client.h>", "framework includes client/client.h"),
    ("internal/client/api.cpp", '#include "../framework/value.h"', "client includes ../framework/value.h"),
    ("internal/client/api.cpp", '  #  include "framework/value.h"', "client includes framework/value.h"),
    ("internal/provider/prices.cpp", '#include "client/client.h"', None),
    ("internal/provider/prices.cpp", '#include "framework/diagnostics.h"', None),
    ("internal/client/api.cpp", '#include "base/strings.h"', None),
    ("internal/framework/server.cpp", '#include "base/context.h"', None),
    ("internal/client/api.cpp", '#include "client/decode.h"', None),
    ("internal/client/api.cpp", '#include "pace.h"', None),
    ("internal/client/api.cpp", '#include "../client/pace.h"', None),
    ("internal/framework/grpc_service.h", '#include "tfplugin6.grpc.pb.h"', None),
    ("internal/client/client.cpp", '#include "quillbay/build_settings.h"', None),
    ("internal/client/client.cpp", "#include <nlohmann/json.hpp>", None),
    ("internal/base/context.h", "#include <chrono>", None),
]


@pytest.mark.parametrize("path,line,want", CASES, ids=[f"{c[0]}: {c[1].strip()}" for c in CASES])
def test_checker(path, line, want):
    found = check(path, f"// a file\n{line}\n")
    if want is None:
        assert found == []
    else:
        assert len(found) == 1 and found[0].startswith(f"{path}:2: {want}, a header of "), found


def test_the_layers_follow_the_rule(monkeypatch, capsys):
    monkeypatch.chdir(ROOT)
    assert main(["check_layers.py"]) == 0, capsys.readouterr().err
