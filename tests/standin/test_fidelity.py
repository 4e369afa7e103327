"""The fidelity table (fidelity.py) holds: each row's check passes against the stand-in, each row names
an acceptance test that exists (or says that no provider behaviour rests on it), and every mode of the
stand-in's settings has a row."""

import ast
import pathlib

import pytest

from fidelity import NO_PROVIDER_BEHAVIOUR, ROWS
from quillbay_standin import SETTINGS
from standin.account import CHOICES

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_rows_have_distinct_names():
    names = [r.name for r in ROWS]
    assert len(names) == len(set(names))


@pytest.mark.parametrize("row", ROWS, ids=[r.name for r in ROWS])
def test_the_stand_in_does_what_the_row_says(s, row):
    s.configure(**row.settings)
    row.check(s)


def _test_functions(path):
    tree = ast.parse(path.read_text())
    return {n.name for n in tree.body if isinstance(n, ast.FunctionDef) and n.name.startswith("test_")}


@pytest.mark.parametrize("row", ROWS, ids=[r.name for r in ROWS])
def test_the_row_names_a_provider_test_that_exists_or_says_that_none_is_needed(row):
    """A behaviour the provider rests on is driven through it under Terraform: a row cannot wait for a
    test, only say why the provider has nothing to do with the answer."""
    if row.provider_test is None:
        assert row.why_no_provider_test.startswith(NO_PROVIDER_BEHAVIOUR + ": "), f"{row.name}: no provider test"
        return
    assert not row.why_no_provider_test, f"{row.name}: a provider test and a reason not to need one"
    path, _, name = row.provider_test.partition("::")
    assert path.startswith("tests/acceptance/") and (ROOT / path).is_file(), row.provider_test
    assert name in _test_functions(ROOT / path), row.provider_test


def test_every_mode_of_a_setting_has_a_row():
    """A setting that the documentation leaves open, or a shape it allows, is in the table under each of
    its values, so that whoever adds one says what the documentation says of it."""
    covered = {(k, v) for r in ROWS for k, v in r.settings.items()}
    missing = [(k, v) for k, values in CHOICES.items() for v in values if v != SETTINGS[k] and (k, v) not in covered]
    assert missing == []
    named = {k for r in ROWS for k in r.settings} | {k for r in ROWS for k in SETTINGS if k in r.standin}
    assert {"server_list_lag", "page_size_limit", "power_known_delay", "equal_record_code"} <= named
