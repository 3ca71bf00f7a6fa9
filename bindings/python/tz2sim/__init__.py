"""The tz2_keypad virtual terminal in Python.

A :class:`Terminal` is the board, the S3C2410 and a Linux 2.4 kernel model in
simulated time, with the real ``tz2_keypad`` module loaded into it. Time is
an integer count of nanoseconds; :func:`ms`, :func:`us` and :func:`s` make
such counts. Stimuli (keys, cards, switches, intercom calls, faults) take the
words of the tz2sim scenario language and refuse what it refuses, with its
messages. User processes make the system calls a program makes; an error is
an :class:`OSError` with its errno, as :mod:`os` raises it.

    >>> import tz2sim
    >>> with tz2sim.Terminal(load=True) as t:
    ...     app = t.spawn()
    ...     fd = app.open()
    ...     t.press("5")
    ...     app.read(fd)
    b'5'
"""

from ._tz2sim import (
    IOCTL_WIEGAND_TIMING,
    KEYS,
    NODE,
    Call,
    CallTimeout,
    Error,
    Line,
    LogLine,
    Process,
    ScenarioResult,
    StateError,
    StatementError,
    StatementFailed,
    Terminal,
    Tone,
    have_arm_cpu,
    run_scenario,
)

__all__ = [
    "IOCTL_WIEGAND_TIMING",
    "KEYS",
    "NODE",
    "Call",
    "CallTimeout",
    "Error",
    "Line",
    "LogLine",
    "Process",
    "ScenarioResult",
    "StateError",
    "StatementError",
    "StatementFailed",
    "Terminal",
    "Tone",
    "have_arm_cpu",
    "run_scenario",
    "ns",
    "us",
    "ms",
    "s",
    "to_ms",
    "to_us",
    "wiegand_timing_arg",
]


def _count(value: float, unit: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"expected a number, found {type(value).__name__}")
    return round(value * unit)


def ns(value: int) -> int:
    """Nanoseconds: the terminal's own unit."""
    return _count(value, 1)


def us(value: float) -> int:
    """Microseconds as nanoseconds: ``us(50)`` is 50000."""
    return _count(value, 1_000)


def ms(value: float) -> int:
    """Milliseconds as nanoseconds: ``ms(40)`` is 40000000."""
    return _count(value, 1_000_000)


def s(value: float) -> int:
    """Seconds as nanoseconds: ``s(2.5)`` is 2500000000."""
    return _count(value, 1_000_000_000)


def to_ms(t: int) -> float:
    """A time in nanoseconds as milliseconds."""
    return t / 1_000_000


def to_us(t: int) -> float:
    """A time in nanoseconds as microseconds."""
    return t / 1_000


def wiegand_timing_arg(width_us: int, period_us: int) -> int:
    """The argument of the Wiegand timing ioctl (IOCTL_WIEGAND_TIMING)."""
    if not (0 <= width_us <= 0xFFFF and 0 <= period_us <= 0xFFFF):
        raise ValueError("width and period are whole microseconds from 0 to 65535")
    return (period_us << 16) | width_us
