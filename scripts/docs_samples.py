#!/usr/bin/env python3
"""The docs' samples and commands, made and checked by running them.

Every fenced block in README.md and docs/*.md follows a marker line:

- `<!-- sample NAME -->`: the output of the sample NAME below, from a real
  run (rewritten by this script);
- `<!-- scenario FILE -->`: a scenario; it is run (`tz2sim run FILE`) and must
  pass, and the samples may run it;
- `<!-- run -->`: shell commands, run by bash in a scratch directory (with
  `examples` there), each must succeed, and a command sent to the background
  with `&` must still be running at the block's end (`<!-- run: its jobs end
  -->` when the block ends them itself). `tz2sim` and `/opt/tz2/bin/...` are
  the build's programs, `/tmp/tz2` is a directory of the scratch one. In a
  transcript (lines beginning with `$ `) the other lines are the output the
  commands must print;
- `<!-- not run: WHY -->`: a block that is no command (a diagram, a grammar)
  or one the check cannot run, with the reason.

An unmarked block is an error. Generated files (the demo's picture) are
listed in FILES.

    scripts/docs_samples.py [--tz2sim "COMMAND"]           rewrite the samples
    scripts/docs_samples.py --check [--tz2sim "COMMAND"]   exit 1 if one is stale

COMMAND runs tz2sim (default: build/default/tz2sim; a test passes the build's,
through qemu on ARM).
"""
import argparse
import difflib
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = ["README.md"] + sorted("docs/" + f for f in os.listdir(os.path.join(ROOT, "docs"))
                              if f.endswith(".md"))

# What the demo's excerpts keep: lines with one of these; the rest are "...".
DEMO_README = ["key 1 down", 'events read "1"', "card presented", "events read frame",
               'door write "R', "Wiegand receiver got", "BRACKET_TAMPER (GPF5) 0",
               'events read "T"', 'events read "I"', "bell rings", "expectations held"]
DEMO_TIMELINE = ["card presented", "Wiegand input lines carried", "events read frame",
                 'door write "R', "Wiegand receiver got", "BRACKET_TAMPER (GPF5) 0",
                 'log "Intercom Call"', "bell rings: 1079"]

# name: (scenario edits as (old, new), arguments, what to show)
SAMPLES = {
    # The first scenario's run, with the command.
    "first-run": dict(scenario="first.tz2", args=["run", "first.tz2"], command=True),
    # The same scenario with a wrong expectation: the failure's report.
    "first-failure": dict(scenario="first.tz2", edits=[('reads "5"', 'reads "6"')],
                          args=["run", "--quiet", "first.tz2"], after="FAILED:", lines=3),
    # The same scenario with two malformed lines: the parse errors.
    "first-errors": dict(scenario="first.tz2",
                         edits=[("at 100ms press", "at 100 press"), ("release 5", "relase 5")],
                         args=["check", "first.tz2"], stderr=True),
    "demo-readme": dict(args=["run", "examples/demo.tz2"], keep=DEMO_README),
    "demo-timeline": dict(args=["run", "examples/demo.tz2"], keep=DEMO_TIMELINE, elide=False),
}
# Generated files: the arguments, with {out} for the file's path.
FILES = {
    "docs/demo.svg": ["run", "--quiet", "--svg", "{out}", "examples/demo.tz2"],
}

MARK = re.compile(r"^<!-- (sample|scenario) (\S+) -->$")
RUN_MARK = re.compile(r"^<!-- (run|run: its jobs end|not run: .+) -->$")


def blocks(text, doc="?"):
    """(kind, name, start, end) of each marked fenced block: lines [start, end).
    kind is sample, scenario, run (name: "jobs end" or "") or not-run."""
    lines = text.split("\n")
    out = []
    i = 0
    while i < len(lines):
        if not lines[i].startswith("```"):
            i += 1
            continue
        end = i + 1
        while end < len(lines) and lines[end] != "```":
            end += 1
        mark = lines[i - 1] if i > 0 else ""
        m, r = MARK.match(mark), RUN_MARK.match(mark)
        if m:
            out.append((m.group(1), m.group(2), i + 1, end))
        elif r and r.group(1).startswith("not run"):
            out.append(("not-run", r.group(1), i + 1, end))
        elif r:
            out.append(("run", "jobs end" if r.group(1) != "run" else "", i + 1, end))
        else:
            sys.exit(f"{doc}:{i + 1}: a fenced block without a marker (sample, scenario, run "
                     "or not run: WHY) on the line before it")
        i = end + 1
    return lines, out


def scenarios():
    found = {}
    for doc in DOCS:
        lines, marked = blocks(open(os.path.join(ROOT, doc), encoding="utf-8").read(), doc)
        for kind, name, start, end in marked:
            if kind == "scenario":
                found[name] = "\n".join(lines[start:end]) + "\n"
    return found


def run(tz2sim, args, cwd):
    r = subprocess.run(shlex.split(tz2sim) + args, cwd=cwd, capture_output=True)
    return r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def sample(name, tz2sim, sources):
    spec = SAMPLES.get(name)
    if spec is None:
        sys.exit(f"no sample named {name}")
    with tempfile.TemporaryDirectory() as tmp:
        cwd = ROOT
        if "scenario" in spec:
            text = sources[spec["scenario"]]
            for old, new in spec.get("edits", []):
                if old not in text:
                    sys.exit(f"{name}: the scenario has no {old!r}")
                text = text.replace(old, new, 1)
            with open(os.path.join(tmp, spec["scenario"]), "w", encoding="utf-8") as f:
                f.write(text)
            cwd = tmp
        out, err = run(tz2sim, spec["args"], cwd)
    lines = (err if spec.get("stderr") else out).rstrip("\n").split("\n")
    if "after" in spec:
        at = next(i for i, l in enumerate(lines) if spec["after"] in l)
        lines = lines[at:at + spec["lines"]]
    if "keep" in spec:
        kept = []
        for l in lines:
            if any(k in l for k in spec["keep"]):
                kept.append(l)
            elif spec.get("elide", True) and (not kept or kept[-1] != "   ..."):
                kept.append("   ...")
        lines = kept
    if spec.get("command"):
        lines = ["$ tz2sim " + " ".join(spec["args"])] + lines
    return lines


def scratch_bin(tmp, tz2sim, door_controller):
    """A directory for PATH with the programs the commands name."""
    d = os.path.join(tmp, "bin")
    os.mkdir(d)
    for name, command in (("tz2sim", tz2sim), ("tz2-door-controller", door_controller)):
        if command:
            with open(os.path.join(d, name), "w") as f:
                f.write(f'#!/bin/sh\nexec {command} "$@"\n')
            os.chmod(os.path.join(d, name), 0o755)
    return d


_SERVE_LACKS = {}


def serve_lacks(tz2sim, panel):
    """Why this tz2sim cannot serve a node (and a panel), or None: FUSE, or
    the panel, may be missing from a build (the ARM one has neither)."""
    if panel not in _SERVE_LACKS:
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "mnt"))
            args = ["serve", "--mount", os.path.join(tmp, "mnt"), "--control",
                    os.path.join(tmp, "control")] + (["--panel", "0"] if panel else [])
            p = subprocess.Popen(shlex.split(tz2sim) + args, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                _, err = p.communicate(timeout=5)
                why = err.decode("utf-8", "replace").strip() or f"exit status {p.returncode}"
            except subprocess.TimeoutExpired:
                p.terminate()
                p.communicate()
                why = None
            _SERVE_LACKS[panel] = why
    return _SERVE_LACKS[panel]


def run_block(where, body, jobs_end, tz2sim, door_controller):
    """Runs a block of commands; what went wrong, or None."""
    text = "\n".join(body)
    if "serve --mount" in text:
        why = serve_lacks(tz2sim, "--panel" in text)
        if why:
            print(f"{where}: not run here: {why}")
            return None
    with tempfile.TemporaryDirectory() as tmp:
        os.symlink(os.path.join(ROOT, "examples"), os.path.join(tmp, "examples"))
        path = scratch_bin(tmp, tz2sim, door_controller)
        text = "\n".join(body)
        text = text.replace("/opt/tz2/bin/", path + "/").replace("/tmp/tz2", tmp + "/tz2")
        lines = text.split("\n")
        expected = None
        if any(l.startswith("$ ") for l in lines):
            # A transcript: the commands and the output they print.
            commands, expected, cont = [], [], False
            for l in lines:
                if l.startswith("$ ") or cont:
                    commands.append(l[2:] if l.startswith("$ ") else l)
                    cont = l.endswith("\\")
                else:
                    expected.append(l)
            lines = commands
        script = "set -e\n" + "\n".join(lines) + "\n"
        if not jobs_end:
            # What runs in the background must still run: a bridge that ended
            # at once (reading a standard input it does not have) fails here.
            script += ('__jobs=$(jobs -p); sleep 1\nfor p in $__jobs; do kill -0 "$p" 2>/dev/null'
                       ' || { echo "a command sent to the background has ended" >&2; exit 97; }'
                       '; done\n')
        script += 'for p in $(jobs -p); do kill "$p" 2>/dev/null || true; done; wait || true\n'
        env = dict(os.environ, PATH=path + os.pathsep + os.environ.get("PATH", ""))
        try:
            r = subprocess.run(["bash", "-c", script], cwd=tmp, env=env, capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=120, start_new_session=True)
        except subprocess.TimeoutExpired:
            return f"{where}: the commands did not end within 120 s"
        out = r.stdout.decode("utf-8", "replace")
        if r.returncode != 0:
            err = r.stderr.decode("utf-8", "replace")
            return f"{where}: exit status {r.returncode}:\n{out[-1500:]}{err[-1500:]}"
        if expected is not None and out.rstrip("\n").replace(tmp, "") != "\n".join(expected).rstrip("\n"):
            return f"{where}: the transcript's output differs from a fresh run:\n" + "".join(
                difflib.unified_diff([l + "\n" for l in expected], out.splitlines(True),
                                     "the docs", "a fresh run"))
    return None


def run_scenario_block(where, name, text, tz2sim):
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
            f.write(text)
        r = subprocess.run(shlex.split(tz2sim) + ["run", "--quiet", name], cwd=tmp,
                           capture_output=True)
        if r.returncode != 0:
            return f"{where}: the scenario {name} does not pass:\n" + (
                r.stdout + r.stderr).decode("utf-8", "replace")[-2000:]
    return None


def main():
    ap = argparse.ArgumentParser(description="The docs' samples and commands from real runs.")
    ap.add_argument("--tz2sim", default=os.path.join(ROOT, "build/default/tz2sim"))
    ap.add_argument("--door-controller",
                    default=os.path.join(ROOT, "build/default/examples/app/door_controller"))
    ap.add_argument("--check", action="store_true", help="only compare; exit 1 when one differs")
    a = ap.parse_args()
    sources = scenarios()
    stale = []
    failed = []
    for doc in DOCS:
        path = os.path.join(ROOT, doc)
        text = open(path, encoding="utf-8").read()
        lines, marked = blocks(text, doc)
        for kind, name, start, end in marked:
            where = f"{doc}:{start}"
            why = None
            if kind == "run":
                why = run_block(where, lines[start:end], name == "jobs end", a.tz2sim,
                                a.door_controller)
            elif kind == "scenario":
                why = run_scenario_block(where, name, "\n".join(lines[start:end]) + "\n",
                                         a.tz2sim)
            if why:
                failed.append(why)
        # From the last block back, so earlier line numbers stay right.
        for kind, name, start, end in reversed(marked):
            if kind == "sample":
                lines[start:end] = sample(name, a.tz2sim, sources)
        new = "\n".join(lines)
        if new != text:
            stale.append(doc)
            if a.check:
                sys.stdout.writelines(difflib.unified_diff(
                    text.splitlines(True), new.splitlines(True), doc, doc + " (a fresh run)"))
            else:
                open(path, "w", encoding="utf-8").write(new)
    for rel, args in FILES.items():
        path = os.path.join(ROOT, rel)
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, os.path.basename(rel))
            run(a.tz2sim, [x.replace("{out}", out) for x in args], ROOT)
            fresh = open(out, "rb").read()
        old = open(path, "rb").read() if os.path.exists(path) else b""
        if fresh != old:
            stale.append(rel)
            if not a.check:
                open(path, "wb").write(fresh)
    for why in failed:
        print(why)
    if stale:
        print(("stale: " if a.check else "rewrote: ") + ", ".join(stale) +
              (" (scripts/docs_samples.py rewrites them)" if a.check else ""))
        return 1 if a.check or failed else 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
