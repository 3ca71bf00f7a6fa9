"""Reads a pytest JUnit report back: every test named ran and passed.

    check_junit.py REPORT.xml TEST_FILE.py
"""

import ast
import sys

from junitparser import Error, Failure, JUnitXml, Skipped


def main(report: str, test_file: str) -> int:
    tree = ast.parse(open(test_file).read())
    wanted = {n.name for n in tree.body if isinstance(n, ast.FunctionDef) and n.name.startswith("test_")}
    seen, bad = set(), []
    for suite in JUnitXml.fromfile(report):
        for case in suite:
            seen.add(case.name.split("[")[0])
            for r in case.result:
                if isinstance(r, (Failure, Error, Skipped)):
                    bad.append(f"{case.name}: {type(r).__name__}: {r.message}")
    missing = sorted(wanted - seen)
    for m in missing:
        print(f"{report}: {m} did not run")
    for b in bad:
        print(f"{report}: {b}")
    if not missing and not bad:
        print(f"{report}: {len(seen)} tests, all passed")
    return 1 if missing or bad or not wanted else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
