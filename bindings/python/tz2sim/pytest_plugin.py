"""pytest plugin: a fresh virtual terminal for each test.

Installed, pytest loads it by its entry point; in a source tree a conftest
loads it with ``pytest_plugins = ["tz2sim.pytest_plugin"]``.

- ``terminal``: a :class:`tz2sim.Terminal` with the module loaded, closed
  after the test; a model error or a leak found at its close fails the test.
- ``--tz2-seed N``, ``--tz2-cpu host|arm``: how each terminal is made.
- ``@pytest.mark.tz2(reader=True, seed=5, ...)``: a test's own
  :class:`tz2sim.Terminal` arguments, over the options.
- ``--tz2-trace-dir DIR``: where a failing test's trace goes (its VCD, the
  GTKWave save file beside it, and the tail of its timeline); the report
  names the files. Without it they go to pytest's temporary directory.

Each test has its own terminal and nothing is shared between tests, so the
plugin runs under pytest-xdist as it does alone.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Iterator, Optional

import pytest

import tz2sim

TIMELINE_TAIL = 200  # lines of a failing test's timeline written out


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("tz2sim", "tz2_keypad virtual terminal")
    group.addoption("--tz2-seed", type=int, default=1, help="seed of each terminal (default 1)")
    group.addoption(
        "--tz2-cpu",
        choices=("host", "arm"),
        default="host",
        help="run the host module, or the ARM object on the emulated CPU",
    )
    group.addoption(
        "--tz2-trace-dir",
        default=None,
        help="where a failing test's VCD, .gtkw and timeline tail are written",
    )


_terminal_key = pytest.StashKey[tz2sim.Terminal]()


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "tz2(**kwargs): tz2sim.Terminal arguments for this test's terminal fixture"
    )


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo) -> Iterator[None]:
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    term = item.stash.get(_terminal_key, None)
    if term is None or term.closed:
        return
    written = _write_trace(item, term)
    if written:
        report.sections.append(("tz2sim trace", "\n".join(written)))


def _trace_dir(item: pytest.Item) -> Path:
    opt = item.config.getoption("--tz2-trace-dir")
    if opt:
        return Path(opt)
    factory = getattr(item.config, "_tmp_path_factory", None)
    if factory is not None:
        return factory.getbasetemp() / "tz2sim-traces"
    return Path("tz2sim-traces")


def _write_trace(item: pytest.Item, term: tz2sim.Terminal) -> list[str]:
    out = _trace_dir(item)
    out.mkdir(parents=True, exist_ok=True)
    stem = re.sub(r"[^A-Za-z0-9_.-]+", "_", item.nodeid).strip("_")
    lines = []
    try:
        vcd, gtkw = term.write_vcd(str(out / f"{stem}.vcd"))
        lines += [f"VCD: {vcd}", f"GTKWave save file: {gtkw}"]
    except (OSError, tz2sim.Error) as e:
        lines.append(f"VCD not written: {e}")
    tail = out / f"{stem}.timeline.txt"
    tail.write_text("\n".join(term.timeline()[-TIMELINE_TAIL:]) + "\n")
    lines.append(f"timeline tail: {tail}")
    return lines


@pytest.fixture
def tz2_options(request: pytest.FixtureRequest) -> dict:
    """The keyword arguments each terminal is made with (override to change them)."""
    return {
        "seed": request.config.getoption("--tz2-seed"),
        "cpu": request.config.getoption("--tz2-cpu"),
    }


@pytest.fixture
def terminal(request: pytest.FixtureRequest, tz2_options: dict) -> Iterator[tz2sim.Terminal]:
    """A fresh terminal with the module loaded; closed after the test."""
    marker = request.node.get_closest_marker("tz2")
    if marker is not None:
        tz2_options = {**tz2_options, **marker.kwargs}
    if tz2_options.get("cpu") == "arm" and not tz2sim.have_arm_cpu():
        pytest.skip("this build has no emulated ARM CPU")
    term = tz2sim.Terminal(**tz2_options)
    result = term.load()
    if result != 0:
        term.close()
        pytest.fail(f"the module did not load: init_module returned {result}")
    request.node.stash[_terminal_key] = term
    yield term
    problems: Optional[list] = None
    if not term.closed:
        problems = term.close()
    if problems:
        pytest.fail("the terminal reported problems:\n  " + "\n  ".join(problems))
