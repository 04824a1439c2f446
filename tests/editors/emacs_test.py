#!/usr/bin/env python3
"""Batch tests of editors/emacs/qvasm-mode.el (see emacs_test.el).

Emacs starts with nothing of its own (-Q) and loads only the site-start
file as a Debian Emacs would at start-up, from a root laid out as the
package lays it out: ROOT/etc/emacs/site-start.d/50qvasm.el beside
ROOT/usr/share/emacs/site-lisp/qvasm-mode.el. With --root that is an
installed package's root (dpkg -x); without it, a scratch root holding the
files of this tree. So a .qvs file must open in qvasm-mode with no set-up.

The messages that compilation-mode must parse are qvasm's real output for
errors.qvs and fatal.qvs, and a start-up failure, which names no file.
Exits 77 (skipped) when emacs is not installed, unless CI is set.
Usage: emacs_test.py --qvasm PATH [--emacs PATH] [--root DIR]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODE_DIR = os.path.join(HERE, "..", "..", "editors", "emacs")
SITE_START = "etc/emacs/site-start.d/50qvasm.el"


def scratch_root(work):
    """The package's layout of the Emacs files, from this tree."""
    root = os.path.join(work, "root")
    lisp = os.path.join(root, "usr/share/emacs/site-lisp")
    os.makedirs(lisp)
    os.makedirs(os.path.dirname(os.path.join(root, SITE_START)))
    shutil.copy(os.path.join(MODE_DIR, "qvasm-mode.el"), lisp)
    shutil.copy(os.path.join(MODE_DIR, "qvasm-site-start.el"), os.path.join(root, SITE_START))
    return root


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvasm", required=True)
    parser.add_argument("--emacs", default="emacs")
    parser.add_argument("--root", help="an installed package's root (default: this tree's files)")
    args = parser.parse_args()
    emacs = shutil.which(args.emacs)
    if not emacs:
        print("SKIPPED: emacs is not installed")
        return 1 if os.environ.get("CI") else 77
    with tempfile.TemporaryDirectory() as work:
        root = os.path.abspath(args.root) if args.root else scratch_root(work)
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
        run = subprocess.run([emacs, "--batch", "-Q", "-l", os.path.join(root, SITE_START),
                              "-l", os.path.join(HERE, "emacs_test.el")],
                             cwd=work, env=env, capture_output=True, timeout=120,
                             stdin=subprocess.DEVNULL)
    sys.stdout.write(run.stdout.decode())
    if run.returncode != 0:
        sys.stdout.write(run.stderr.decode())
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
