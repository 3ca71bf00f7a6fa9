"""The Python side of benchmarks/python_bench.cpp: the same tests from Python,
call for call, and the two side by side.

    PYTHONPATH=build/default/python taskset -c 5 /usr/bin/python3 benchmarks/python_bench.py \
        --cxx build/default/benchmarks/tz2_python_bench [--rounds 3] [--hour 3600]

Runs the C++ and the Python form alternately, round by round, and prints
each wall time with the ratio; the overhead a call is the difference of the
two key runs over the calls they make (three a press: hold, read, run_for).
"""

import argparse
import json
import subprocess
import sys
import time

import tz2sim
from tz2sim import ms, s

KEYS = "0123456789*#"


def keys_test(n=1000):
    t = tz2sim.Terminal(load=True)
    app = t.spawn()
    fd = app.open()
    read = 0
    for i in range(n):
        t.hold(KEYS[i % 12], ms(40))
        read += len(app.read(fd))
        t.run_for(ms(40))
    t.close()
    return read


def level_test(n=1_000_000):
    t = tz2sim.Terminal(load=True)
    level = t.level
    start = time.perf_counter()
    for _ in range(n):
        level("HOOK")
    took = time.perf_counter() - start
    t.close()
    return took / n


def busy_hour(hour):
    t = tz2sim.Terminal(load=True, reader=True)
    app = t.spawn(name="app")
    bell = t.spawn(name="bell")
    fd = app.open()
    bfd = bell.open()
    app.write(fd, "EF")
    rd = app.start_read(fd)
    next_key, next_card, next_call, next_bell, next_tamper = ms(500), s(2), s(10), s(5), s(3)
    n = tamper = reads = writes = 0
    frame = b""
    end = s(hour)
    run_for, step = t.run_for, ms(10)
    while t.now < end:
        run_for(step)
        now = t.now
        if now >= next_key:
            t.hold(KEYS[n % 12], ms(80 + (n * 13) % 71))
            n += 1
            next_key += ms(500)
        if now >= next_card:
            t.card("H10301", facility=n % 256, number=n)
            next_card += s(2)
        if now >= next_call:
            t.intercom_call(1)
            next_call += s(10)
        if now >= next_bell:
            bell.start_write(bfd, "!")
            next_bell += s(5)
        if now >= next_tamper:
            tamper ^= 1
            t.drive("tamper", tamper)
            next_tamper += s(3)
        while rd.done:
            reads += 1
            data = rd.data
            if frame or data == b"[":
                frame += data
                if frame.endswith(b"\0"):
                    app.start_write(fd, frame[1:-2])
                    writes += 1
                    frame = b""
            elif len(data) == 1 and data.decode() in KEYS:
                app.start_write(fd, "0123"[n % 4])
                writes += 1
            rd = app.start_read(fd)
    t.close()
    return reads, writes


def cxx(binary, flt):
    out = subprocess.run(
        [binary, f"--benchmark_filter={flt}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True,
    ).stdout
    b = json.loads(out)["benchmarks"][0]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    return b["real_time"] * scale, b


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--keys-only":
        # One keys run of N presses, for callgrind (benchmarks/python_bench.py, below).
        keys_test(int(sys.argv[2]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", required=True, help="the tz2_python_bench binary")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--hour", type=int, default=3600, help="simulated seconds of the busy run")
    a = ap.parse_args()
    rows = {"keys": [], "busy": [], "level": []}
    for r in range(a.rounds):
        c_keys, _ = cxx(a.cxx, "BM_PyCoreKeys/1000/")
        t0 = time.perf_counter()
        assert keys_test() == 1000
        p_keys = time.perf_counter() - t0
        c_busy, cb = cxx(a.cxx, f"BM_PyCoreBusyHour/{a.hour}/")
        t0 = time.perf_counter()
        reads, writes = busy_hour(a.hour)
        p_busy = time.perf_counter() - t0
        # The same test: the same reads and writes as the C++ run.
        assert (reads, writes) == (int(cb["reads"]), int(cb["writes"])), (reads, writes, cb)
        c_level, _ = cxx(a.cxx, "BM_PyCoreLevel")
        p_level = level_test()
        rows["keys"].append((c_keys, p_keys))
        rows["busy"].append((c_busy, p_busy))
        rows["level"].append((c_level, p_level))
        print(
            f"round {r + 1}: keys C++ {c_keys * 1e3:.1f} ms, Python {p_keys * 1e3:.1f} ms "
            f"({(p_keys - c_keys) / 3000 * 1e6:.2f} us a call); busy {a.hour} s C++ {c_busy:.2f} s, "
            f"Python {p_busy:.2f} s ({p_busy / c_busy:.2f}x, {reads} reads, {writes} writes); "
            f"level() C++ {c_level * 1e9:.0f} ns, Python {p_level * 1e9:.0f} ns",
            flush=True,
        )
    med = lambda v: sorted(v)[len(v) // 2]
    ck, pk = med([c for c, _ in rows["keys"]]), med([p for _, p in rows["keys"]])
    cb_, pb = med([c for c, _ in rows["busy"]]), med([p for _, p in rows["busy"]])
    cl, pl = med([c for c, _ in rows["level"]]), med([p for _, p in rows["level"]])
    print(f"median: keys {ck * 1e3:.1f} / {pk * 1e3:.1f} ms ({(pk - ck) / 3000 * 1e6:.2f} us a call), "
          f"busy {cb_:.2f} / {pb:.2f} s ({pb / cb_:.2f}x), level {cl * 1e9:.0f} / {pl * 1e9:.0f} ns "
          f"({(pl - cl) * 1e6:.2f} us a call)")


if __name__ == "__main__":
    main()
