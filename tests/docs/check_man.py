#!/usr/bin/env python3
"""Checks the manual pages.

Every page must format without a single warning (groff -man -ww -z, as
man -l formats it), carry the project's version in its title line, and the
synopsis of qvasm(1), as it reads formatted, must be the command line of
qvasm's own usage message.

Exits 77 (skipped) when groff is not installed, unless CI is set.
Usage: check_man.py --qvasm PATH --version VERSION PAGE...
"""

import argparse
import os
import re
import shutil
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvasm", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("pages", nargs="+")
    args = parser.parse_args()
    if not shutil.which("groff"):
        print("SKIPPED: groff is not installed")
        return 1 if os.environ.get("CI") else 77

    usage = subprocess.run([args.qvasm], capture_output=True).stderr.decode()
    m = re.match(r"Usage: \S+ (.*)\n\Z", usage)
    if not m:
        print(f"FAIL: qvasm printed no usage message: {usage!r}")
        return 1
    command_line = "qvasm " + m.group(1)

    passed = failed = 0
    for page in args.pages:
        failures = []
        lint = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True)
        if lint.returncode != 0 or lint.stderr:
            failures.append("groff warns:\n    " + lint.stderr.decode().strip().replace("\n", "\n    "))
        title = next((l for l in open(page, encoding="utf-8") if l.startswith(".TH ")), "")
        if f'"qvasm {args.version}"' not in title:
            failures.append(f"the title line does not name version {args.version}: {title.strip()}")
        if os.path.basename(page) == "qvasm.1":
            text = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=200n", page],
                                  capture_output=True).stdout.decode()
            synopsis = re.search(r"^SYNOPSIS\n\s+(.*)$", text, re.M)
            if not synopsis or " ".join(synopsis.group(1).split()) != command_line:
                failures.append("the synopsis is not the usage message's command line:\n"
                                f"    page:  {synopsis.group(1).strip() if synopsis else None}\n"
                                f"    usage: {command_line}")
        if failures:
            failed += 1
            print(f"FAIL {page}")
            for text in failures:
                print("  " + text)
        else:
            passed += 1
            print(f"ok {page}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
