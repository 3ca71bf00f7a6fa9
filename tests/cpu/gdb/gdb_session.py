#!/usr/bin/env python3
"""gdb-multiarch in batch mode on tz2sim's gdb server (the emulated CPU).

    gdb_session.py TZ2SIM CASE

Each case starts `tz2sim run --cpu arm --gdb SOCKET` on a scenario, drives
gdb (or a raw socket) against it and checks what both say.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIO = os.path.join(HERE, "key.tz2")
PROLOGUE = ["set pagination off", "set confirm off", "set breakpoint pending on"]


def fail(msg, *outputs):
    print("FAIL:", msg)
    for o in outputs:
        print("----\n" + o)
    sys.exit(1)


class Sim:
    def __init__(self, tz2sim, tmp, extra=(), scenario=SCENARIO):
        self.sock = os.path.join(tmp, "gdb.sock")
        self.proc = subprocess.Popen(
            [tz2sim, "run", "--cpu", "arm", "--gdb", self.sock, *extra, scenario],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(500):
            if os.path.exists(self.sock):
                return
            time.sleep(0.01)
        self.proc.kill()
        fail("tz2sim did not open its gdb socket", *self.proc.communicate())

    def finish(self, timeout=60):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            fail("tz2sim did not end", out, err)
        return self.proc.returncode, out, err


def run_gdb(sim, commands):
    script = os.path.join(os.path.dirname(sim.sock), "commands.gdb")
    with open(script, "w") as f:
        f.write("\n".join(PROLOGUE + ["target remote " + sim.sock] + commands) + "\n")
    r = subprocess.run(["gdb-multiarch", "-nx", "-batch", "-x", script], capture_output=True,
                       text=True, timeout=120)
    return r.stdout + r.stderr


def expect(pattern, text, what, *more):
    if not re.search(pattern, text, re.M):
        fail(what + ": no match for " + repr(pattern), text, *more)


def plain_run(tz2sim):
    r = subprocess.run([tz2sim, "run", "--cpu", "arm", SCENARIO], capture_output=True, text=True,
                       timeout=120)
    return r.returncode, r.stdout


def case_breakpoint(tz2sim, tmp):
    # The read blocks first at open's read; the second hit is the read after the key.
    sim = Sim(tz2sim, tmp)
    out = run_gdb(sim, ["break tzkey_read", "continue", "continue", "bt", "monitor time",
                        "break schedule", "continue", "bt", "info sharedlibrary", "delete",
                        "continue"])
    rc, sout, serr = sim.finish()
    expect(r"^(Thread \d+ hit )?Breakpoint 1, tzkey_read \(.*\) at .*driver/core/event\.cpp:\d+", out,
           "the breakpoint's stop")
    expect(r"^#0  tzkey_read \(.*\) at .*event\.cpp:\d+", out, "the backtrace")
    times = [int(t) for t in re.findall(r"simulated time [\d.]+ s \((\d+) ns\)", out)]
    if not times or times[0] < 100_000_000:
        fail("the second read is not after the key press (100 ms)", out)
    expect(r"^#0  0x[0-9a-f]+ in schedule \(\) from .*tz2sim-kernel", out, "the stub's frame")
    expect(r"^#1  0x[0-9a-f]+ in \(anonymous namespace\)::wait_for_event \(\) at .*event\.cpp:\d+",
           out, "the caller of schedule")
    expect(r"tz2_keypad\.o$", out, "the object as a library")
    if rc != 0 or "passed" not in sout:
        fail("the run did not pass", out, sout, serr)


def case_watchpoint(tz2sim, tmp):
    sim = Sim(tz2sim, tmp)
    out = run_gdb(sim, ["break init_module", "continue", "watch theKey", "continue", "bt",
                        "info threads", "thread apply all bt", "delete", "continue"])
    rc, sout, serr = sim.finish()
    expect(r"^(Thread \d+ hit )?Breakpoint 1, init_module \(\)", out, "the stop in init_module")
    expect(r"Old value = 0 '\\000'\s*\nNew value = 53 '5'", out, "the watchpoint's values")
    # The stop is just after the store: in report_event, at the line after it.
    expect(r"^#0  report_event \(.*\) at .*event\.cpp:11", out, "where the key is stored")
    expect(r"^#1  .* in key_bh \(\) at .*keypad\.cpp:\d+", out, "the keypad pass")
    # The kernel contexts as threads: the keypad thread stopped, the reading
    # process suspended in schedule with its own stack.
    expect(r"^\* \d+ +Thread \d+ \(Tarvolinex Key\) +report_event", out, "the stopped thread")
    expect(r"^  \d+ +Thread \d+ \(events \(suspended\)\) +0x[0-9a-f]+ in schedule \(\)", out,
           "the suspended process")
    expect(r"schedule \(\) from .*\n#1  .*wait_for_event \(\) at .*\n#2  tzkey_read", out,
           "the suspended process's stack")
    if rc != 0 or "passed" not in sout:
        fail("the run did not pass", out, sout, serr)


def case_step(tz2sim, tmp):
    sim = Sim(tz2sim, tmp)
    out = run_gdb(sim, ["break tzkey_read", "continue", "next", "step", "bt 1", "finish",
                        "stepi", "info registers pc", "delete", "continue"])
    rc, sout, serr = sim.finish()
    expect(r"^45\s+if \(count == 0\) return 0;", out, "the breakpoint line")
    expect(r"^46\s+if \(!wait_for_event\(\)\) return -ERESTARTSYS;", out, "next")
    expect(r"^#0  .*wait_for_event \(\) at .*event\.cpp:\d+", out, "step into wait_for_event")
    expect(r"^pc\s+0x[0-9a-f]+", out, "stepi's pc")
    if rc != 0 or "passed" not in sout:
        fail("the run did not pass", out, sout, serr)


def case_timeline(tz2sim, tmp):
    # Breakpoints hit, registers and memory read, time asked: the timeline
    # is the one of a run without gdb.
    sim = Sim(tz2sim, tmp)
    out = run_gdb(sim, ["break tzkey_read", "continue", "continue", "info registers", "x/4x $sp",
                        "monitor time", "delete", "continue"])
    rc, sout, serr = sim.finish()
    prc, pout = plain_run(tz2sim)
    if rc != prc or sout != pout:
        fail("the timeline differs from a run without gdb", sout, pout, out)
    expect(r"exited normally", out, "gdb seeing the end")


def case_interrupt_context(tz2sim, tmp):
    # A handler stopped: its context named as the interrupt's, the others
    # suspended with their own stacks.
    sim = Sim(tz2sim, tmp)
    out = run_gdb(sim, ["break itctimer_interrupt", "continue", "info threads", "delete",
                        "continue"])
    rc, sout, serr = sim.finish()
    expect(r"^\* \d+ +Thread \d+ \(\w+ \(interrupt context\)\) +itctimer_interrupt", out,
           "the interrupt's context")
    expect(r"^  \d+ +Thread \d+ \(Tarvolinex Key \(suspended\)\)", out, "the keypad thread")
    if rc != 0 or "passed" not in sout:
        fail("the run did not pass", out, sout, serr)


def raw_packet(payload):
    s = sum(payload.encode()) & 0xFF
    return ("$%s#%02x" % (payload, s)).encode()


def case_bad_packet(tz2sim, tmp):
    sim = Sim(tz2sim, tmp)
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(sim.sock)
    c.settimeout(10)
    c.sendall(b"$?#00")  # a wrong checksum: refused
    if c.recv(1) != b"-":
        fail("a bad checksum was not refused")
    c.sendall(b"garbage" + raw_packet("?"))
    got = b""
    while b"#" not in got or len(got) < got.index(b"#") + 3:
        got += c.recv(100)
    if not got.startswith(b"+$T05"):
        fail("no stop reply after the noise: %r" % got)
    c.sendall(b"+" + raw_packet("m0,zz") + raw_packet("Z9,0,0"))
    got = b""
    while got.count(b"#") < 2:
        got += c.recv(100)
    if got.count(b"$E01#") != 2:
        fail("malformed packets not answered with errors: %r" % got)
    c.close()  # the run goes on without the debugger
    rc, sout, serr = sim.finish()
    if rc != 0 or "passed" not in sout:
        fail("the run did not go on after the connection closed", sout, serr)
    expect(r"gdb closed the connection; the run goes on", serr, "the report of the close")


def read_packet(c):
    got = b""
    while b"#" not in got or len(got) < got.index(b"#") + 3:
        chunk = c.recv(100)
        if not chunk:
            fail("connection closed: %r" % got)
        got += chunk
    return got


def case_interrupt(tz2sim, tmp):
    # Ctrl-C while running (ten idle minutes, the keypad thread's pass each
    # second): a stop with SIGINT; then the run goes on to its end.
    sim = Sim(tz2sim, tmp, scenario=os.path.join(HERE, "long.tz2"))
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(sim.sock)
    c.settimeout(20)
    c.sendall(raw_packet("?"))
    read_packet(c)
    c.sendall(b"+" + raw_packet("vCont;c"))
    if b"library:" not in read_packet(c):
        fail("no stop at the module's load")
    c.sendall(b"+" + raw_packet("vCont;c"))
    time.sleep(0.3)
    c.sendall(b"\x03")
    got = read_packet(c)
    if b"$T02" not in got:
        fail("no SIGINT stop after Ctrl-C: %r" % got)
    c.sendall(b"+" + raw_packet("qRcmd," + b"time".hex()))
    got = read_packet(c)
    t = re.search(r"\((\d+) ns\)", bytes.fromhex(got[got.index(b"$O") + 2:got.index(b"#")].decode()).decode())
    if not t or int(t.group(1)) >= 600_000_000_000:
        fail("the stop is not before the end: %r" % got)
    c.sendall(b"+" + raw_packet("D"))
    read_packet(c)
    c.close()
    rc, sout, serr = sim.finish()
    if rc != 0 or "passed" not in sout:
        fail("the run did not go on after the detach", sout, serr)
    expect(r"gdb detached; the run goes on", serr, "the report of the detach")


def case_monitor_run(tz2sim, tmp):
    sim = Sim(tz2sim, tmp)
    out = run_gdb(sim, ["break init_module", "continue", "monitor time", "monitor run 50ms",
                        "delete", "continue", "monitor time", "continue"])
    rc, sout, serr = sim.finish()
    times = [int(t) for t in re.findall(r"simulated time [\d.]+ s \((\d+) ns\)", out)]
    if len(times) != 2 or times[1] != times[0] + 50_000_000:
        fail("monitor run 50ms did not stop 50 ms later", out)
    if rc != 0 or "passed" not in sout:
        fail("the run did not pass", out, sout, serr)


def case_host_module(tz2sim, tmp):
    # The host build: gdb on tz2sim itself, the module dlopen'ed at the load,
    # so the breakpoint is pending until then (docs/debugging.md's recipe).
    args = ["gdb-multiarch", "-nx", "-batch"]
    for c in PROLOGUE + ["break tzkey_read", "run", "continue", "bt 2", "kill"]:
        args += ["-ex", c]
    r = subprocess.run(args + ["--args", tz2sim, "run", SCENARIO], capture_output=True, text=True,
                       timeout=120)
    out = r.stdout + r.stderr
    expect(r"^Breakpoint 1 \(tzkey_read\) pending\.", out, "the pending breakpoint")
    expect(r"^Breakpoint 1, tzkey_read \(.*\) at .*event\.cpp:\d+", out, "the stop in the module")
    expect(r"^#1  .* in sim::Vfs::read \(", out, "the kernel model's frame")
    if len(re.findall(r"Breakpoint 1, tzkey_read", out)) != 2:
        fail("not stopped at both reads", out)


def case_reverse(tz2sim, tmp):
    # Runs again from power-on: reverse-stepi comes back to the previous pc
    # with the registers and memory it had there; reverse-continue to the
    # last breakpoint hit; the timeline is still the plain run's.
    sim = Sim(tz2sim, tmp)
    out = run_gdb(sim, [
        "break init_module", "continue", "watch theKey", "continue",
        # At a call of an inlined function the first reverse-stepi only
        # leaves gdb's inline frame.
        "print theKey", "set $w = $pc", "reverse-stepi", "if $pc == $w", "reverse-stepi", "end",
        "print theKey", "printf \"stored %x %x\\n\", $w, $pc", "delete",
        "break tzkey_read", "continue", "stepi", "stepi",
        "printf \"before %x %x\\n\", $pc, $sp", "stepi", "reverse-stepi",
        "printf \"after %x %x\\n\", $pc, $sp", "reverse-continue", "monitor time",
        "delete", "continue"])
    rc, sout, serr = sim.finish()
    expect(r"^\$1 = 53 '5'\s*\n(.*\n)*?\$2 = 0 '\\000'", out, "theKey before its store")
    stored = re.search(r"^stored (\w+) (\w+)", out, re.M)
    if not stored or int(stored.group(2), 16) != int(stored.group(1), 16) - 4:
        fail("reverse-stepi did not come back to the store", out)
    before = re.search(r"^before (\w+) (\w+)", out, re.M)
    after = re.search(r"^after (\w+) (\w+)", out, re.M)
    if not before or not after or before.groups() != after.groups():
        fail("reverse-stepi did not come back to the previous pc and sp", out)
    expect(r"hit Breakpoint \d+, tzkey_read", out, "reverse-continue to the breakpoint")
    prc, pout = plain_run(tz2sim)
    if rc != prc or sout != pout:
        fail("the timeline differs from a run without gdb", sout, pout, out)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    tz2sim, case = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="tz2gdb") as tmp:
        CASES[case](tz2sim, tmp)
    print("ok:", case)
