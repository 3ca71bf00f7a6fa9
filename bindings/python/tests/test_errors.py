"""What the terminal refuses is a Python exception with the scenario language's words."""

import pytest

import tz2sim
from tz2sim import ms, s

CASES = [
    # (call on a loaded terminal, exception, words of the message)
    (lambda t: t.press("x"), tz2sim.StatementError, "expected a key of the keypad"),
    (lambda t: t.type("12z"), tz2sim.StatementError, "found 'z'"),
    (lambda t: t.level("FOO"), tz2sim.StatementError, "unknown board line 'FOO'"),
    (lambda t: t.history("GPZ9"), tz2sim.StatementError, "unknown board line 'GPZ9'"),
    (lambda t: t.drive("nowhere", 1), tz2sim.StatementError, "unknown board line 'nowhere'"),
    (lambda t: t.drive("hook", 2), tz2sim.StatementError, "expected a level"),
    (lambda t: t.drive("KP_RF_ON", 1), tz2sim.StatementFailed, "the expander drives its own pins"),
    (lambda t: t.run_for(-1), tz2sim.StatementError, "found '-1ns'"),
    (lambda t: t.run_for(2**64), tz2sim.StatementError, "past the last nanosecond of simulated time"),
    (lambda t: t.run_for(2**63 - 1), tz2sim.StatementError, "from now is past the last nanosecond"),
    (lambda t: t.run_for(1.5), TypeError, "in nanoseconds as an int"),
    (lambda t: t.hold("5", -ms(1)), tz2sim.StatementError, "never goes backwards"),
    (lambda t: t.card("H10301", facility=300, number=1), tz2sim.StatementError, "facility"),
    (lambda t: t.card(bits="+x"), tz2sim.StatementError, "Wiegand bits"),
    (lambda t: t.statement("relase 5"), tz2sim.StatementError, "did you mean 'release'"),
    (lambda t: t.run_until("nothing at all", s(1)), tz2sim.StatementError, "expected"),
    (lambda t: t.load(), tz2sim.StateError, "to load the module: it is loaded already"),
    (lambda t: t.spawn().signal(99), tz2sim.StatementError, "expected a signal"),
    (lambda t: t.spawn().open(flags="sideways"), tz2sim.StatementError, "expected open flags"),
]


@pytest.mark.parametrize("call, error, words", CASES, ids=[c[2][:40] for c in CASES])
def test_refused_calls(terminal, call, error, words):
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        call(terminal)
    # The terminal goes on after the refusal, with no model error.
    terminal.run_for(ms(10))
    assert terminal.errors() == []


def test_an_unloaded_module():
    with tz2sim.Terminal() as t:
        with pytest.raises(tz2sim.StateError, match="to unload the module: it is not loaded"):
            t.unload()
        with pytest.raises(FileNotFoundError):
            t.spawn().open()


def test_a_closed_terminal_and_its_processes():
    t = tz2sim.Terminal(load=True)
    p = t.spawn()
    fd = p.open()
    pending = p.start_read(fd)
    t.run_for(ms(1))  # blocked in the driver
    assert t.close() == []  # the read ended by a signal, the file closed, the module unloaded
    # What a call returned stays readable.
    assert pending.done and pending.result == -512
    for call in (
        lambda: t.run_for(1),
        lambda: t.now,
        lambda: t.press("5"),
        lambda: t.level("HOOK"),
        lambda: t.timeline(),
        lambda: p.read(fd),
        lambda: p.pid,
        lambda: p.signal(2),
    ):
        with pytest.raises(tz2sim.StateError, match="the terminal is closed"):
            call()
    assert t.close() == [] and t.closed
    assert "closed" in repr(t) and "closed" in repr(p)


def test_a_predicate_may_look_but_not_run(terminal):
    with pytest.raises(tz2sim.StateError, match="a predicate of run_until cannot call it"):
        terminal.run_until(lambda: terminal.press("5"), s(1))
    with pytest.raises(ZeroDivisionError):
        terminal.run_until(lambda: 1 / 0, s(1))
    assert terminal.run_until(lambda: terminal.now >= s(1), s(2))


def test_python_objects_outlive_the_terminal_object():
    import gc

    t = tz2sim.Terminal(load=True)
    p = t.spawn()
    fd = p.open()
    del t
    gc.collect()
    # The process keeps its terminal alive: calls still work.
    assert p.write(fd, "R") == 1
    del p
    gc.collect()


def test_one_terminal_at_a_time():
    t = tz2sim.Terminal()
    with pytest.raises(tz2sim.StateError, match="another terminal is open"):
        tz2sim.Terminal()
    with pytest.raises(tz2sim.StateError, match="a terminal is open"):
        tz2sim.run_scenario("any.tz2")
    t.close()
    tz2sim.Terminal().close()
    # One that is no longer referred to is collected, not in the way.
    cycle = [tz2sim.Terminal()]
    cycle.append(cycle)
    del cycle
    tz2sim.Terminal().close()




def test_ctrl_c_stops_a_long_run(tmp_path):
    import signal
    import subprocess
    import sys
    import time

    script = (
        "import sys, tz2sim\n"
        "t = tz2sim.Terminal(load=True)\n"
        "print('running', flush=True)\n"
        "try:\n"
        "    t.run_for(tz2sim.s(100 * 3600))\n"
        "except KeyboardInterrupt:\n"
        "    print('stopped at', t.now, flush=True)\n"
        "    print(t.close())\n"
    )
    p = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline() == "running\n"
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    out, _ = p.communicate(timeout=60)
    stopped = int(out.split("stopped at ")[1].split()[0])
    assert 0 < stopped < s(100 * 3600)
    assert out.strip().endswith("[]")
