"""A door terminal's application behaviour, tested on the virtual terminal.

Each test gets a fresh terminal with the tz2_keypad module loaded
(the `terminal` fixture). Times are simulated: a 5 s timeout takes no wall time.
"""

import signal

import pytest

import tz2sim
from tz2sim import ms, s

PIN_TIMEOUT = s(5)  # the application drops a PIN when no key comes for this long


@pytest.fixture
def events(terminal):
    """The application's event reader: a process with the node open."""
    app = terminal.spawn(name="door")
    fd = app.open()
    return app, fd


def read_pin(app, fd):
    """Keys up to '#', as the application collects a PIN; None when it times out."""
    pin = b""
    while True:
        try:
            key = app.read(fd, timeout=PIN_TIMEOUT)
        except tz2sim.CallTimeout:
            return None
        if key == b"#":
            return pin.decode()
        pin += key


def read_frame(app, fd):
    """One Wiegand frame's text, "[" bits "]", over as many reads as it takes."""
    text = b""
    while not text.endswith(b"\0"):
        text += app.read(fd, timeout=s(1))
    return text[:-1].decode()


def test_pin_entry_and_its_timeout(terminal, events):
    app, fd = events
    terminal.type("12")
    started = terminal.now
    assert read_pin(app, fd) is None  # two keys, then nothing: dropped
    assert terminal.now - started >= PIN_TIMEOUT
    terminal.type("4711#", gap=ms(80))
    assert read_pin(app, fd) == "4711"


@pytest.mark.tz2(reader=True)  # a card reader on the Wiegand input from power-on
def test_a_card_then_a_pin(terminal, events):
    app, fd = events
    app.write(fd, b"E")  # Wiegand input on
    terminal.card("H10301", facility=12, number=3456)
    assert read_frame(app, fd) == "[_____++______++_++_______+]"
    terminal.type("0815#")
    assert read_pin(app, fd) == "0815"
    # The door opens: OUT_R on, and the card goes on to the door controller.
    app.write(fd, b"FR_____++______++_++_______+")
    assert terminal.run_until(lambda: terminal.level("OUT_R") == 1, ms(10))
    assert terminal.expect("receiver card H10301 facility 12 number 3456", within=s(1))
    assert terminal.receiver_frames()[-1][1] == "_____++______++_++_______+"


def test_a_tamper_alarm(terminal, events):
    app, fd = events
    terminal.drive("tamper", 1)  # the case is opened
    assert app.read(fd, timeout=ms(20)) == b"T"
    app.write(fd, b"S")  # the application sounds the siren output
    assert terminal.run_until(lambda: terminal.level("OUT_S") == 1, ms(10))
    terminal.drive("tamper", 0)
    assert app.read(fd, timeout=ms(20)) == b"t"


def test_an_intercom_call_with_its_caller_id(terminal, events):
    app, fd = events
    terminal.intercom_call(5)  # another terminal's ID: not for us
    with pytest.raises(tz2sim.CallTimeout):
        app.read(fd, timeout=s(1))
    terminal.intercom_call(1)
    assert app.read(fd, timeout=s(1)) == b"I"
    app.write(fd, b"!")  # ring: the driver logs it before the write returns
    assert "Intercom Call" in terminal.log()[-1].text
    terminal.expect("bell", within=s(1))
    assert 1000 < terminal.bell_tones()[0].frequency_hz < 1200


def test_a_signal_ends_a_blocked_read(terminal, events):
    app, fd = events
    read = app.start_read(fd)
    terminal.run_for(s(1))
    assert not read.done  # nothing to read: blocked in the driver
    app.signal(signal.SIGINT)
    with pytest.raises(InterruptedError):
        read.wait(timeout=ms(10))
    assert read.result == -512  # ERESTARTSYS, as the driver returns it
    # The process goes on reading afterwards.
    terminal.press("3")
    assert app.read(fd) == b"3"
