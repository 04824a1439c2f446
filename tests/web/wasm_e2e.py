#!/usr/bin/env python3
"""The playground's WebAssembly core against the native programs.

Every end-to-end case that an assembly in memory can reproduce (a source,
the options -x, -b, -l, -t and -o, no shell snippet, no file-size limit,
no output named like the source or another output, none in a directory),
every annotated source and every example (each also with -x and with
-b 200) is assembled twice: by the native qvasm in a scratch directory,
and by the WebAssembly core under node, through the page's own
web/src/core.js (core_batch.mjs). Both must give the same status, standard
error, object file (the time stamp aside), listing and TeX listing; and
qvdump's records, memory, symbols and disassembly of the object, the
page's panes, must be what the native qvdump prints for the same options.

Usage: wasm_e2e.py --core BUILD/web/qvcore.js --qvasm Q --qvdump D
                   [-j JOBS] [-k SUBSTRING] [-v] [DIR_OR_FILE...]
(default: tests/e2e/cases). Exits 77 (skipped) without node, unless CI is set.
"""

import argparse
import base64
import concurrent.futures
import difflib
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import run_cases  # noqa: E402  (the case files' own parser)

# The panes' views, in qvdump's order (VIEW_* bits of src/dump/dump.h).
VIEWS = (("--records", 1), ("--memory", 2), ("--symbols", 4), ("-d", 8))
VIEW_BITS = sum(bit for _, bit in VIEWS)


class Job:
    """One assembly: where it comes from, its source and options."""

    def __init__(self, name, source, expand=False, buffer=0, outputs=None):
        self.name = name
        self.source = source
        self.expand = expand
        self.buffer = buffer
        self.outputs = outputs or {"-o": "t.qvo", "-l": "t.lst", "-t": "t.tex"}


def job_of_case(case):
    """A Job for a case that memory can reproduce, else None."""
    s = case.sections
    if case.error or "src" not in s or "sh" in s or case.fsize is not None:
        return None
    args = case.args
    for k, v in run_cases.PLACEHOLDERS.items():
        args = args.replace(k, v)
    try:
        argv = shlex.split(args)
    except ValueError:
        return None
    if not argv or argv[-1] != "t.qvs":
        return None
    expand, buffer, outputs = False, 0, {}
    i = 0
    while i < len(argv) - 1:
        a = argv[i]
        if a == "-x":
            expand = True
        elif a in ("-o", "-l", "-t") and i + 1 < len(argv) - 1:
            i += 1
            outputs[a] = argv[i]
        elif a == "-b" and i + 1 < len(argv) - 1 and argv[i + 1].isdigit() and len(argv[i + 1]) < 8:
            i += 1
            buffer = int(argv[i])
        elif a.startswith("-b") and a[2:].isdigit() and len(a) < 10:
            buffer = int(a[2:])
        else:
            return None
        i += 1
    outputs.setdefault("-o", "t.qvo")
    names = list(outputs.values())
    if len(set(names + ["t.qvs"])) != len(names) + 1 or any("/" in n or not n for n in names):
        return None  # the guards of file mode, which memory does not need
    return Job(f"{case.path.name}:{case.lineno}: {case.name}", s["src"].data, expand, buffer, outputs)


def jobs_of_sources(paths):
    for path in paths:
        source = path.read_bytes()
        for expand, buffer in ((False, 0), (True, 0), (False, 200)):
            options = (" -x" if expand else "") + (f" -b {buffer}" if buffer else "")
            yield Job(f"{path.relative_to(ROOT)}{options}", source, expand, buffer)


def mask_time(obj):
    """The object with its preamble's time stamp zeroed."""
    if obj[:4] == b"\x98\x09\x01\x01" and len(obj) >= 8:
        return obj[:4] + b"\0\0\0\0" + obj[8:]
    return obj


def mask_records(text):
    """--records with the time stamp's line masked."""
    lines = text.split(b"\n")
    for i, line in enumerate(lines):
        if line.startswith(b"00000004: ") and i > 0 and lines[i - 1].startswith(b"00000000: 98090101"):
            lines[i] = b"00000004: (time stamp)"
    return b"\n".join(lines)


def native(job, qvasm, qvdump):
    with tempfile.TemporaryDirectory(prefix="qvasm-web-") as tmp:
        tmp = Path(tmp)
        (tmp / "t.qvs").write_bytes(job.source)
        argv = ["qvasm"]
        if job.expand:
            argv.append("-x")
        if job.buffer:
            argv += ["-b", str(job.buffer)]
        for option, name in job.outputs.items():
            argv += [option, name]
        r = subprocess.run(argv + ["t.qvs"], executable=qvasm, cwd=tmp, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=60)
        out = {"status": r.returncode, "errors": r.stderr}
        for option, key in (("-o", "object"), ("-l", "listing"), ("-t", "tex")):
            if option in job.outputs:
                path = tmp / job.outputs[option]
                out[key] = path.read_bytes() if path.exists() else None
        if out.get("object") is not None:
            d = subprocess.run([qvdump, *[v for v, _ in VIEWS], job.outputs["-o"]], cwd=tmp,
                               capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
            # qvdump names the file it reads in its fault lines: the page
            # gives the object the source's name.
            errors = d.stderr.replace(job.outputs["-o"].encode(), b"t.qvo")
            out["view"] = (d.returncode, d.stdout, errors)
        return out


def show(data):
    return data.decode("utf-8", "backslashreplace").split("\n")


def compare(job, want, got):
    problems = []
    if want["status"] != got["status"]:
        problems.append(f"  status: native {want['status']}, wasm {got['status']}")

    def same(label, a, b):
        if a == b:
            return
        problems.append(f"  {label} differs:")
        problems.extend("    " + l for l in difflib.unified_diff(
            show(a), show(b), "native", "wasm", lineterm="", n=1))

    same("standard error", want["errors"], got["errors"])
    for key in ("object", "listing", "tex"):
        if key in want and want[key] is not None:
            a, b = want[key], got[key]
            if key == "object":
                a, b = mask_time(a), mask_time(b)
                if a != b:
                    problems.append(f"  object differs ({len(a)} native bytes, {len(b)} wasm)")
                    continue
            same(key, a, b)
    if "view" in want:
        status, text, errors = want["view"]
        if status != got["view_status"]:
            problems.append(f"  qvdump status: native {status}, wasm {got['view_status']}")
        same("qvdump's views", mask_records(text), mask_records(got["view"]))
        same("qvdump's fault lines", errors, got["view_errors"])
    return problems


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--core", required=True)
    p.add_argument("--qvasm", required=True)
    p.add_argument("--qvdump", required=True)
    p.add_argument("--node", default="node")
    p.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2)
    p.add_argument("-k", default="")
    p.add_argument("-v", action="store_true")
    p.add_argument("paths", nargs="*")
    args = p.parse_args()
    node = shutil.which(args.node)
    if not node:
        print("SKIPPED: node is not installed")
        return 1 if os.environ.get("CI") else 77

    case_files = run_cases.find_case_files(args.paths or [str(ROOT / "tests" / "e2e" / "cases")])
    jobs, left_out = [], 0
    for path in case_files:
        for case in run_cases.parse_case_file(path):
            case.path = Path(case.path)
            job = job_of_case(case)
            if job is None:
                left_out += 1
            else:
                jobs.append(job)
    if not args.paths:
        sources = sorted((ROOT / "tests" / "e2e" / "annotated").glob("*.qvs")) + \
            sorted((ROOT / "examples").glob("*.qvs"))
        jobs.extend(jobs_of_sources(sources))
    jobs = [j for j in jobs if args.k in j.name]

    requests = "".join(json.dumps({
        "source": base64.b64encode(j.source).decode(), "name": "t.qvs", "expand": j.expand,
        "buffer": j.buffer, "views": VIEW_BITS, "listing": "-l" in j.outputs,
        "tex": "-t" in j.outputs}) + "\n" for j in jobs)
    r = subprocess.run([node, str(HERE / "core_batch.mjs"), args.core], input=requests.encode(),
                       capture_output=True, timeout=600)
    if r.returncode != 0:
        sys.stderr.write(r.stderr.decode("utf-8", "replace"))
        print(f"0 passed, {len(jobs)} failed")
        return 1
    answers = []
    for line in r.stdout.decode().splitlines():
        a = json.loads(line)
        for key in ("errors", "object", "listing", "tex", "view", "view_errors"):
            a[key] = base64.b64decode(a[key])
        answers.append(a)
    if len(answers) != len(jobs):
        print(f"node answered {len(answers)} of {len(jobs)} requests")
        return 1

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        natives = list(pool.map(lambda j: native(j, args.qvasm, args.qvdump), jobs))
    passed = failed = 0
    for job, want, got in zip(jobs, natives, answers):
        problems = compare(job, want, got)
        if problems:
            failed += 1
            print(f"FAIL {job.name}")
            print("\n".join(problems))
        else:
            passed += 1
            if args.v:
                print(f"ok {job.name}")
    print(f"({left_out} cases need files or a command line, which memory does not reproduce)")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
