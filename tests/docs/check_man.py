#!/usr/bin/env python3
"""Checks the manual pages.

Every page must format without a single warning (groff -man -ww -z, as
man -l formats it), carry the project's version in its title line, and the
synopsis of qvasm(1), as it reads formatted, must be the command line of
qvasm's own usage message, and its OPTIONS must name exactly the options
that `qvasm --help' lists (whose command line is the usage message's);
`qvasm --version' must print the version. Both run where a file of that
name exists, which they must not read. With --qvsim, the synopsis of qvsim(1) must be
the command line of `qvsim --help' (but for the case of the placeholders),
and its OPTIONS must name exactly the options that the help text lists;
with --lsp, the same for qvasm-lsp(1) and `qvasm-lsp --help'.

Exits 77 (skipped) when groff is not installed, unless CI is set.
Usage: check_man.py --qvasm PATH [--qvsim PATH] [--lsp PATH] --version VERSION PAGE...
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])--?[A-Za-z][-A-Za-z]*")


def formatted(page):
    """The page as man shows it, in plain text on very long lines."""
    return subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=200n", page],
                          capture_output=True).stdout.decode()


def help_of(program, cwd=None):
    """The command line and the set of options of the program's --help."""
    run = subprocess.run([program, "--help"], capture_output=True, cwd=cwd)
    text = run.stdout.decode()
    m = re.match(r"Usage: \S+ (.*)\n", text)
    if run.returncode != 0 or not m:
        return None, None
    names = set()
    for line in text.split("\n")[1:]:
        entry = re.match(r"^  (-\S.*?)(?:\s{2,}|$)", line)
        if entry:
            names.update(OPTION.findall(entry.group(1)))
    return m.group(1), names


def check_program(page, program, name):
    """The synopsis and the options of a page (qvsim(1), qvasm-lsp(1))
    against the program's --help."""
    command_line, names = help_of(program)
    if command_line is None:
        return [f"{program} --help printed no usage line"]
    failures = []
    text = formatted(page)
    synopsis = re.search(r"^SYNOPSIS\n\s+(.*)$", text, re.M)
    shown = " ".join(synopsis.group(1).split()) if synopsis else None
    if shown is None or shown.lower() != (name + " " + command_line).lower():
        failures.append("the synopsis is not the help text's command line:\n"
                        f"    page:  {shown}\n    help:  {name} {command_line}")
    section = re.search(r"^OPTIONS\n(.*?)^\S", text, re.M | re.S)
    tags = re.findall(r"^ {7}(-\S.*)$", section.group(1), re.M) if section else []
    documented = set()
    for tag in tags:
        documented.update(OPTION.findall(tag))
    if not names:
        failures.append(f"{program} --help lists no option")
    for option in sorted(names - documented):
        failures.append(f"the option {option} of --help is not in OPTIONS")
    for option in sorted(documented - names):
        failures.append(f"the option {option} of OPTIONS is not in --help")
    return failures


def options_of(text):
    """The options that the tags of a formatted page's OPTIONS name."""
    section = re.search(r"^OPTIONS\n(.*?)^\S", text, re.M | re.S)
    tags = re.findall(r"^ {7}(-\S.*)$", section.group(1), re.M) if section else []
    documented = set()
    for tag in tags:
        documented.update(OPTION.findall(tag))
    return documented


def check_qvasm_help(page, qvasm, command_line, version):
    """qvasm --help against the page and the usage message; --version."""
    import tempfile
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for name in ("--help", "--version"):
            with open(os.path.join(work, name), "w") as f:
                f.write("Main FOO\n")
        shown, names = help_of(os.path.abspath(qvasm), cwd=work)
        run = subprocess.run([os.path.abspath(qvasm), "--version"], capture_output=True, cwd=work)
        left = sorted(os.listdir(work))
    if shown is None:
        return [f"{qvasm} --help printed no usage line with status 0"]
    if "qvasm " + shown != command_line:
        failures.append(f"--help's command line is not the usage message's:\n"
                        f"    help:  qvasm {shown}\n    usage: {command_line}")
    documented = options_of(formatted(page))
    for name in sorted(names - documented):
        failures.append(f"the option {name} of --help is not in OPTIONS")
    for name in sorted(documented - names):
        failures.append(f"the option {name} of OPTIONS is not in --help")
    if run.returncode != 0 or run.stdout.decode() != f"qvasm {version}\n" or run.stderr:
        failures.append(f"--version: status {run.returncode}, {run.stdout!r} {run.stderr!r}")
    if os.path.exists("/dev/full"):
        with open("/dev/full", "w") as full:
            status = subprocess.run([qvasm, "--help"], stdout=full).returncode
        if status == 0:
            failures.append("--help on a full disk (/dev/full) exits with status 0")
    if left != ["--help", "--version"]:
        failures.append(f"--help or --version assembled a file: {left}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvasm", required=True)
    parser.add_argument("--qvsim", help="the simulator, whose --help qvsim.1 must match")
    parser.add_argument("--lsp", help="the language server, whose --help qvasm-lsp.1 must match")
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
            text = formatted(page)
            synopsis = re.search(r"^SYNOPSIS\n\s+(.*)$", text, re.M)
            if not synopsis or " ".join(synopsis.group(1).split()) != command_line:
                failures.append("the synopsis is not the usage message's command line:\n"
                                f"    page:  {synopsis.group(1).strip() if synopsis else None}\n"
                                f"    usage: {command_line}")
            failures += check_qvasm_help(page, args.qvasm, command_line, args.version)
        if os.path.basename(page) == "qvsim.1" and args.qvsim:
            failures += check_program(page, args.qvsim, "qvsim")
        if os.path.basename(page) == "qvasm-lsp.1" and args.lsp:
            failures += check_program(page, args.lsp, "qvasm-lsp")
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
