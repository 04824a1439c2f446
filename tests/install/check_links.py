#!/usr/bin/env python3
"""Follows every relative link of every Markdown file below a directory.

Each link [text](target) outside code must name a file that exists,
relative to the file that holds the link, and a #fragment must be the
anchor of a heading of the file it names (as a Markdown renderer makes
it: lower case, punctuation dropped, blanks turned into hyphens). Links
with a scheme (https:, mailto:) are not followed.

Usage: check_links.py DIR
"""

import os
import re
import sys

LINK = re.compile(r"(?<!!)\[(?:[^\]\\]|\\.)*\]\(([^()\s]+)\)")


def prose(text):
    """The text without fenced blocks, indented code and code spans."""
    out, fenced = [], False
    for line in text.split("\n"):
        if line.startswith("```"):
            fenced = not fenced
            out.append("")
        elif fenced or line.startswith("    "):
            out.append("")
        else:
            out.append(re.sub(r"(`+).*?\1", "", line))
    return out


def anchors(path):
    found = set()
    fenced = False
    for line in open(path, encoding="utf-8").read().split("\n"):
        if line.startswith("```"):
            fenced = not fenced
        m = None if fenced else re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if m:
            title = re.sub(r"[`*_]", "", m.group(1)).lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def main():
    top = sys.argv[1]
    files = sorted(os.path.join(d, f) for d, _, names in os.walk(top)
                   for f in names if f.endswith(".md"))
    passed = failed = 0
    for path in files:
        problems = []
        for number, line in enumerate(prose(open(path, encoding="utf-8").read()), 1):
            for target in LINK.findall(line):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue
                name, _, fragment = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
                if not os.path.isfile(dest):
                    problems.append(f"line {number}: {target}: no file {os.path.relpath(dest, top)}")
                elif fragment and dest.endswith(".md") and fragment not in anchors(dest):
                    problems.append(f"line {number}: {target}: no heading #{fragment}")
        if problems:
            failed += 1
            print(f"FAIL {os.path.relpath(path, top)}")
            for text in problems:
                print("  " + text)
        else:
            passed += 1
    if not files:
        print(f"FAIL: no Markdown file below {top}")
        failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
