#!/usr/bin/env python3
"""Batch tests of editors/emacs/qvasm-mode.el (see emacs_test.el).

The messages that compilation-mode must parse are qvasm's real output for
errors.qvs and fatal.qvs, and a start-up failure, which names no file.
Exits 77 (skipped) when emacs is not installed.
Usage: emacs_test.py --qvasm PATH [--emacs PATH]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODE_DIR = os.path.join(HERE, "..", "..", "editors", "emacs")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvasm", required=True)
    parser.add_argument("--emacs", default="emacs")
    args = parser.parse_args()
    emacs = shutil.which(args.emacs)
    if not emacs:
        print("SKIPPED: emacs is not installed")
        return 77
    with tempfile.TemporaryDirectory() as work:
        output = b""
        for name in ("errors.qvs", "fatal.qvs", "missing.qvs"):
            if name != "missing.qvs":
                shutil.copy(os.path.join(HERE, name), work)
            run = subprocess.run([os.path.abspath(args.qvasm), "-o", "out.qvo", name],
                                 cwd=work, capture_output=True, timeout=30)
            output += run.stderr
        with open(os.path.join(work, "messages.txt"), "wb") as f:
            f.write(output)
        env = dict(os.environ, QVASM_FIXTURES=HERE,
                   QVASM_OUTPUT=os.path.join(work, "messages.txt"))
        run = subprocess.run([emacs, "--batch", "-Q", "-L", os.path.abspath(MODE_DIR),
                              "-l", os.path.join(HERE, "emacs_test.el")],
                             cwd=work, env=env, capture_output=True, timeout=120,
                             stdin=subprocess.DEVNULL)
    sys.stdout.write(run.stdout.decode())
    if run.returncode != 0:
        sys.stdout.write(run.stderr.decode())
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
