"""The Terminal's calls from Python: each reaches the terminal and shows what it did."""

import errno
import os
import signal

import pytest

import tz2sim
from tz2sim import ms, s, us


def read_events(app, fd, n, timeout=s(1)):
    return b"".join(app.read(fd, timeout=timeout) for _ in range(n))


@pytest.fixture
def app(terminal):
    p = terminal.spawn()
    return p, p.open()


def test_load_unload_and_a_failing_load():
    with tz2sim.Terminal() as t:
        assert not t.loaded
        assert t.load() == 0 and t.loaded
        assert "module loaded: init_module returned 0" in t.timeline()[-1]
        assert t.unload() == 0 and not t.loaded
        t.fail_load("chrdev")
        assert t.load() == -errno.EBUSY
        assert not t.loaded
        t.clear_faults()
        t.fail_load("thread", result=-errno.EAGAIN)
        assert t.load() == -errno.EAGAIN
        t.clear_faults()
        assert t.load() == 0
        assert t.close() == []


def test_unload_refused_while_open_and_the_file_cut_off_after(terminal, app):
    p, fd = app
    assert terminal.unload() == -errno.EBUSY
    p.close(fd)
    assert terminal.unload() == 0
    with pytest.raises(FileNotFoundError):
        p.open()


def test_keys_press_hold_and_type_keep_their_times(terminal, app):
    p, fd = app
    terminal.press("5")
    assert p.read(fd) == b"5"
    terminal.release()
    terminal.run_for(ms(100))
    terminal.hold("9", ms(80))
    assert p.read(fd) == b"9"
    terminal.run_for(ms(200))
    start = terminal.now
    terminal.type("1234", hold=ms(50), gap=ms(150))
    got = []
    for _ in range(4):
        got.append(p.read(fd))
        got_at = terminal.now
    assert got == [b"1", b"2", b"3", b"4"]
    # Four keys 200 ms apart: the last one read some 600 ms after the first press.
    assert ms(600) <= got_at - start < ms(700)


def test_a_card_reaches_the_reader_as_its_frame():
    t = tz2sim.Terminal(reader=True, load=True)
    terminal = t
    p = t.spawn()
    fd = p.open()
    p.write(fd, b"E")  # Wiegand input on
    terminal.card("H10301", facility=12, number=3456)
    frame = b""
    while not frame.endswith(b"\0"):
        frame += p.read(fd, timeout=s(1))
    assert frame == b"[_____++______++_++_______+]\0"
    terminal.card(bits="+_+_", pulse=us(40), interval=ms(1))
    frame = b""
    while not frame.endswith(b"\0"):
        frame += p.read(fd, timeout=s(1))
    assert frame == b"[+_+_]\0"
    assert t.close() == []


@pytest.mark.parametrize(
    "line, level, event",
    [("tamper", 1, b"T"), ("hook", 0, b"H"), ("bracket", 0, b"T"), ("XIN0", 1, b"X")],
)
def test_switches_and_inputs(terminal, app, line, level, event):
    p, fd = app
    terminal.drive(line, level)
    assert p.read(fd) == event
    assert terminal.level(line) == level


def test_intercom_call_for_this_terminal_only(terminal, app):
    p, fd = app
    terminal.intercom_call(5)
    with pytest.raises(tz2sim.CallTimeout):
        p.read(fd, timeout=s(1))
    terminal.intercom_call(1)
    # The read still in flight from above is the one that returns.
    assert p.read(fd, timeout=s(1)) == b"I"


def test_lines_outputs_leds_rf_and_history(terminal, app):
    p, fd = app
    names = [l.name for l in tz2sim.Terminal.lines()]
    assert names[:2] == ["WIEG_OUT_D0", "WIEG_OUT_D1"] and "KP_IND2" in names
    before = terminal.outputs()["OUT_R"]
    p.write(fd, b"R")
    terminal.run_for(ms(1))
    assert terminal.outputs()["OUT_R"] == 1 and before == 0
    t0, level = terminal.history("OUT_R")[-1]
    assert level == 1 and t0 <= terminal.now
    p.write(fd, b"2")
    assert terminal.run_until(lambda: terminal.indicators == 0x08, ms(50))
    assert terminal.level("KP_IND3") == 1
    assert terminal.rf_power in (0, 1)


def test_bell_tone_log_and_the_door_controllers_frames(terminal, app):
    p, fd = app
    p.write(fd, b"!")
    assert terminal.log()[-1].text.startswith("Intercom Call")
    at = terminal.expect("bell", within=s(1))
    assert at <= terminal.now < at + ms(2)
    terminal.run_for(s(2))
    tones = terminal.bell_tones()
    assert tones and 1000 < tones[0].frequency_hz < 1200
    assert any(l.text.startswith("Intercom Call") for l in terminal.log())
    p.write(fd, b"F+_+_")  # Wiegand output on, and a frame
    assert terminal.run_until("receiver", s(1))
    assert terminal.receiver_frames()[-1][1] == "+_+_"


def test_processes_errors_as_os_raises_them(terminal):
    user = terminal.spawn(uid=1000, name="user")
    with pytest.raises(PermissionError) as e:
        user.open()
    assert e.value.errno == errno.EACCES
    root = terminal.spawn()
    fd = root.open(flags=os.O_RDWR)
    with pytest.raises(OSError) as e:
        root.ioctl(fd, 0x1234)
    assert e.value.errno in (errno.EINVAL, errno.ENOTTY)
    assert root.ioctl(fd, tz2sim.IOCTL_WIEGAND_TIMING, tz2sim.wiegand_timing_arg(40, 10000)) == 0
    root.close(fd)
    with pytest.raises(OSError) as e:
        root.write(fd, "R")
    assert e.value.errno == errno.EBADF


def test_a_signal_ends_a_blocked_read(terminal, app):
    p, fd = app
    call = p.start_read(fd)
    terminal.run_for(ms(50))
    assert not call.done and p.busy
    p.signal(signal.SIGINT)
    with pytest.raises(InterruptedError) as e:
        call.wait()
    assert e.value.errno == 512 and call.result == -512
    assert call.finished == terminal.now


def test_run_until_a_predicate_stops_at_the_event(terminal, app):
    p, fd = app
    call = p.start_read(fd)
    terminal.type("7", hold=ms(50))
    assert terminal.run_until(lambda: call.done, s(1))
    assert call.finished == terminal.now and call.data == b"7"
    start = terminal.now
    assert not terminal.run_until(lambda: False, ms(30))
    assert terminal.now == start + ms(30)


def test_the_same_seed_gives_the_same_run():
    def run(seed):
        with tz2sim.Terminal(seed=seed, load=True) as t:
            p = t.spawn()
            fd = p.open()
            t.type("123", bounce=True)
            times = []
            for _ in range(3):
                p.read(fd)
                times.append(t.now)
            return times, t.timeline()

    assert run(7) == run(7)


def vcd_changes(text, name):
    """The (step, level) changes of one signal of a dump."""
    ident = next(l.split()[3] for l in text.splitlines() if l.startswith("$var") and l.split()[4] == name)
    step, out = 0, []
    for line in text.split("$enddefinitions $end", 1)[1].splitlines():
        if line.startswith("#"):
            step = int(line[1:])
        elif line[1:] == ident and line[0] in "01":
            out.append((step, int(line[0])))
    return out


def test_traces_vcd_gtkw_and_svg(terminal, tmp_path):
    terminal.run_for(ms(100))
    at = terminal.now
    terminal.drive("hook", 0)
    terminal.run_for(ms(50))
    vcd, gtkw = terminal.write_vcd(str(tmp_path / "run.vcd"))
    text = open(vcd).read()
    assert "$timescale 100 ns $end" in text
    # HOOK's fall at its time, in 100 ns steps.
    assert (at // 100, 0) in vcd_changes(text, "HOOK")
    assert "run.vcd" in open(gtkw).read()
    svg = open(terminal.write_svg(str(tmp_path / "run.svg"))).read()
    assert "<svg" in svg[:200] and "HOOK" in svg and "set hook low" in svg


def test_the_scenario_runner(tmp_path):
    here = os.path.dirname(__file__)
    root = os.path.abspath(os.path.join(here, "..", "..", ".."))
    ok = tz2sim.run_scenario(os.path.join(root, "examples", "tamper.tz2"), vcd=str(tmp_path / "t.vcd"))
    assert ok and ok.passed and ok.held and "tamper.tz2: passed" in ok.output
    assert (tmp_path / "t.gtkw").exists()
    bad = tmp_path / "bad.tz2"
    bad.write_text('process app\napp open\napp read loop\nat 100ms press 5\nexpect app reads "6" within 50ms\n')
    r = tz2sim.run_scenario(str(bad))
    assert not r and len(r.failures) == 1 and 'expect app reads "6"' in r.failures[0]
    broken = tmp_path / "broken.tz2"
    broken.write_text("at 100 press 5\n")
    with pytest.raises(tz2sim.StatementError, match="broken.tz2:1:4: error: expected a time"):
        tz2sim.run_scenario(str(broken))


@pytest.mark.skipif(not tz2sim.have_arm_cpu(), reason="no emulated ARM CPU in this build")
def test_the_arm_object_on_the_emulated_cpu():
    with tz2sim.Terminal(cpu="arm", load=True) as t:
        p = t.spawn()
        fd = p.open()
        t.press("#")
        assert p.read(fd, timeout=s(2)) == b"#"


def test_faults_reach_the_bus(terminal, app):
    p, fd = app
    terminal.expander_absent()
    terminal.press("5")
    with pytest.raises(tz2sim.CallTimeout):
        p.read(fd, timeout=ms(300))
    terminal.release()
    terminal.expander_absent(False)
    terminal.run_for(ms(300))
    terminal.press("6")
    # The read from before is still in flight; it returns the key pressed now.
    assert p.read(fd, timeout=s(1)) == b"6"
    terminal.release()
    terminal.corrupt_i2c(3)
    terminal.corrupt_i2c(rate=0.5)
    terminal.hold_i2c_clock(ms(20))
    terminal.clear_faults()
    terminal.run_for(ms(50))
    faults = [l.split("fault: ", 1)[1] for l in terminal.timeline() if "fault: " in l]
    assert faults == [
        "expander absent",
        "expander present again",
        "a read byte corrupted in each of the next 3 I2C transfer(s)",
        "I2C read bytes corrupted at random, chance 0.500000",
        "I2C bus stuck for 20ms",
        "faults cleared",
    ]
