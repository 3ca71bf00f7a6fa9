#!/usr/bin/env python3
"""The sample outputs in the docs, made by running tz2sim.

A fenced block right after a marker line `<!-- sample NAME -->` in README.md
or docs/scenarios.md is the output of the sample NAME below, from a real run;
a block right after `<!-- scenario FILE -->` is a scenario the samples run.
Generated files (the demo's picture) are listed in FILES.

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
DOCS = ["README.md", "docs/scenarios.md"]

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


def blocks(text):
    """(kind, name, start, end) of each marked fenced block: lines [start, end)."""
    lines = text.split("\n")
    out = []
    for i, line in enumerate(lines):
        m = MARK.match(line)
        if not m:
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            sys.exit(f"{m.group(2)}: the marker is not followed by a fenced block")
        end = i + 2
        while end < len(lines) and lines[end] != "```":
            end += 1
        out.append((m.group(1), m.group(2), i + 2, end))
    return lines, out


def scenarios():
    found = {}
    for doc in DOCS:
        lines, marked = blocks(open(os.path.join(ROOT, doc), encoding="utf-8").read())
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


def main():
    ap = argparse.ArgumentParser(description="The docs' sample outputs from real runs.")
    ap.add_argument("--tz2sim", default=os.path.join(ROOT, "build/default/tz2sim"))
    ap.add_argument("--check", action="store_true", help="only compare; exit 1 when one differs")
    a = ap.parse_args()
    sources = scenarios()
    stale = []
    for doc in DOCS:
        path = os.path.join(ROOT, doc)
        text = open(path, encoding="utf-8").read()
        lines, marked = blocks(text)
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
    if stale:
        print(("stale: " if a.check else "rewrote: ") + ", ".join(stale) +
              (" (scripts/docs_samples.py rewrites them)" if a.check else ""))
        return 1 if a.check else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
