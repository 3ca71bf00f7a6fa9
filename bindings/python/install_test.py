"""cmake --install into a fresh prefix, then the installed package from there:
imported from the prefix (not the build tree), a terminal with the installed
module, and pytest finding the plugin by its entry point (no conftest).

    install_test.py BUILD_DIR PREFIX SITE_DIR
"""

import os
import shutil
import subprocess
import sys
import textwrap


def main(build, prefix, site):
    shutil.rmtree(prefix, ignore_errors=True)
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    env = dict(os.environ, PYTHONPATH=os.path.join(prefix, site))
    env.pop("TZ2_MODULE", None)
    work = os.path.join(prefix, "work")
    os.makedirs(work)
    probe = textwrap.dedent("""
        import tz2sim, sys
        assert tz2sim.__file__.startswith(sys.argv[1]), tz2sim.__file__
        with tz2sim.Terminal(load=True) as t:
            assert "tz2_keypad" in t.log_text() or t.loaded
            p = t.spawn(); fd = p.open(); t.press("5")
            assert p.read(fd) == b"5"
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", probe, prefix], env=env, cwd=work,
                         capture_output=True, text=True)
    if out.returncode != 0 or out.stdout.strip() != "ok":
        sys.exit(f"the installed package did not work:\n{out.stdout}\n{out.stderr}")
    with open(os.path.join(work, "test_installed.py"), "w") as f:
        f.write("def test_fixture(terminal):\n    assert terminal.loaded\n")
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          "test_installed.py"], env=env, cwd=work, capture_output=True, text=True)
    if out.returncode != 0 or "1 passed" not in out.stdout:
        sys.exit(f"pytest did not load the installed plugin:\n{out.stdout}\n{out.stderr}")
    shutil.rmtree(prefix)
    print("the installed package and its plugin work")


if __name__ == "__main__":
    main(*sys.argv[1:])
