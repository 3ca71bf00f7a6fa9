"""The pytest plugin: the fixture, its options, the trace of a failing test, xdist."""

import importlib.util

import pytest

TESTS = '''
import tz2sim

def test_passes(terminal):
    p = terminal.spawn()
    fd = p.open()
    terminal.press("5")
    assert p.read(fd) == b"5"

def test_fails(terminal):
    terminal.press("7")
    terminal.run_for(tz2sim.ms(50))
    assert terminal.level("OUT_R") == 1

def test_seed_and_cpu(terminal, request):
    assert request.config.getoption("--tz2-seed") == 42
    assert terminal.loaded
'''


@pytest.fixture
def suite(pytester):
    pytester.makeconftest('pytest_plugins = ["tz2sim.pytest_plugin"]\n')
    pytester.makepyfile(test_suite=TESTS)
    return pytester


def test_a_failing_test_gets_its_trace(suite, tmp_path):
    traces = tmp_path / "traces"
    r = suite.runpytest_subprocess("--tz2-seed", "42", "--tz2-trace-dir", str(traces))
    r.assert_outcomes(passed=2, failed=1)
    stem = "test_suite.py_test_fails"
    vcd, gtkw, tail = (traces / f"{stem}.vcd"), (traces / f"{stem}.gtkw"), (traces / f"{stem}.timeline.txt")
    assert vcd.read_text().startswith("$")
    assert f"{stem}.vcd" in gtkw.read_text()
    assert "key 7 down" in tail.read_text()
    # The report names the three files; the passing tests wrote none.
    r.stdout.fnmatch_lines([f"*VCD: {vcd}*", f"*GTKWave save file: {gtkw}*", f"*timeline tail: {tail}*"])
    assert sorted(p.name for p in traces.iterdir()) == sorted([vcd.name, gtkw.name, tail.name])


@pytest.mark.skipif(importlib.util.find_spec("xdist") is None, reason="pytest-xdist is not installed")
def test_under_xdist_each_test_has_its_own_terminal(suite):
    suite.makepyfile(
        test_many="""
import pytest

@pytest.mark.parametrize("key", list("0123456789"))
def test_key(terminal, key):
    p = terminal.spawn()
    fd = p.open()
    assert terminal.now < 10_000_000  # fresh: just loaded
    terminal.press(key)
    assert p.read(fd) == key.encode()
"""
    )
    r = suite.runpytest_subprocess("-n", "4", "--tz2-seed", "42", "test_many.py")
    r.assert_outcomes(passed=10)


def test_the_worked_example_in_the_docs_runs(pytester):
    root = __file__.rsplit("/bindings/", 1)[0]
    doc = open(f"{root}/docs/python.md").read().split("\n")
    start = doc.index("<!-- not run: the Python package's own tests run this example (python.bindings) -->") + 2
    end = doc.index("```", start)
    pytester.makeconftest('pytest_plugins = ["tz2sim.pytest_plugin"]\n')
    pytester.makepyfile(test_example="\n".join(doc[start:end]))
    r = pytester.runpytest_subprocess()
    r.assert_outcomes(passed=2)
