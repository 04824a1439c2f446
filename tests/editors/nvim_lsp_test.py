#!/usr/bin/env python3
"""Neovim as a real client of qvasm-lsp, through editors/nvim/lua/qvasm_lsp.lua.

nvim --headless -u NONE runs nvim_lsp_test.lua on a copy of lsp_errors.qvs
in a scratch directory: the diagnostics must arrive with their lines,
columns and texts, go to definition must move the cursor to the label, a
hover must give the symbol's value, the inlay hints must appear at the end
of a line and go when switched off, and an edit must be assembled again.
The script's exit status is the verdict; its lines are printed. With
--runtime the Lua set-up comes from another directory, such as an unpacked
package's usr/share/nvim/site.

Exits 77 (skipped) when nvim is not installed, unless CI is set.
Usage: nvim_lsp_test.py --server PATH [--nvim PATH] [--runtime DIR]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
NVIM_DIR = os.path.join(HERE, "..", "..", "editors", "nvim")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--nvim", default="nvim")
    parser.add_argument("--runtime", default=NVIM_DIR, help="the directory that holds lua/qvasm_lsp.lua")
    args = parser.parse_args()
    nvim = shutil.which(args.nvim)
    if not nvim:
        print("SKIPPED: nvim is not installed")
        return 1 if os.environ.get("CI") else 77
    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, ".git"))  # the workspace root
        fixture = os.path.join(work, "src", "lsp_errors.qvs")
        os.mkdir(os.path.dirname(fixture))
        shutil.copy(os.path.join(HERE, "lsp_errors.qvs"), fixture)
        result = os.path.join(work, "result.txt")
        env = dict(os.environ, QVASM_LSP=os.path.abspath(args.server), QVASM_FIXTURE=fixture,
                   QVASM_RESULT=result, XDG_STATE_HOME=work, XDG_DATA_HOME=work, XDG_CONFIG_HOME=work)
        try:
            run = subprocess.run([nvim, "--headless", "-u", "NONE", "-i", "NONE", "-n",
                                  "--cmd", "set rtp^=" + os.path.abspath(args.runtime),
                                  "-c", "luafile " + os.path.join(HERE, "nvim_lsp_test.lua")],
                                 cwd=work, env=env, capture_output=True, timeout=90,
                                 stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            print("FAIL nvim did not finish in 90 seconds")
            print("0 passed, 1 failed")
            return 1
        lines = open(result).read().split("\n") if os.path.exists(result) else []
    for line in lines:
        if line.startswith(("ok ", "FAIL ")):
            print(line)
    if not lines:
        print(f"FAIL nvim wrote no result (status {run.returncode}):\n{run.stdout.decode()}{run.stderr.decode()}")
    ok = run.returncode == 0 and lines and not any(l.startswith("FAIL") for l in lines)
    passed = sum(l.startswith("ok ") for l in lines)
    failed = sum(l.startswith("FAIL ") for l in lines) + (0 if lines else 1)
    print(f"{passed} passed, {failed} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
