#!/usr/bin/env python3
"""The messages of qvasm(1) against the messages of the program.

The page's DIAGNOSTICS section lists every message qvasm gives, one per
bullet item (`.IP \\(bu`): the text as it appears, a word in italics for
what the message names (one of PLACEHOLDERS), and after an em dash a
note. The program's messages are read from its source: every text given
to diagnose, diagnosef, diagnose_fatal, diag_report, diag_plain or a fatal
helper, and the texts that finish.cpp composes with snprintf. A printf
conversion becomes a gap, unless the value it takes is a string literal
(a ternary of them), a call of a function that returns one of its
literals (binary_verb) or a parameter of a helper whose callers pass
such values (pure_only("negate"), byte_field(..., "Y field", ...)): then each
of those literals gives a message of its own, so that the page has to
name "can negate pure values only" instead of a stand-in for the verb.

Both ways: each message of the page must be one of the program's, and
each of the program's must be on the page.

Usage: check_messages.py --source SRC_DIR PAGE
"""

import argparse
import os
import re
import sys

PLACEHOLDERS = {"name", "label", "c", "n", "d", "file", "address"}
GAP = "\0"
CALLS = ("diagnose", "diagnosef", "diagnose_fatal", "diag_report", "diag_plain", "fatal",
         "snprintf")
STRING = r'"(?:[^"\\]|\\.)*"'


def unescape(literal):
    return bytes(literal[1:-1], "utf-8").decode("unicode_escape")


def balanced(text, start):
    """The text from start (just after an opening parenthesis) to its match."""
    depth, i = 1, start
    while depth:
        c = text[i]
        if c == '"' or c == "'":
            m = re.compile(STRING if c == '"' else r"'(?:[^'\\]|\\.)*'").match(text, i)
            i = m.end()
            continue
        depth += {"(": 1, ")": -1}.get(c, 0)
        i += 1
    return text[start:i - 1]


def split_top(text, sep):
    parts, depth, current, i = [], 0, "", 0
    while i < len(text):
        c = text[i]
        if c == '"':
            m = re.compile(STRING).match(text, i)
            current += m.group(0)
            i = m.end()
            continue
        depth += {"(": 1, ")": -1}.get(c, 0)
        if c == sep and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += c
        i += 1
    parts.append(current)
    return [p.strip() for p in parts]


class Source:
    def __init__(self, top):
        self.files = {}
        for sub in sorted(os.listdir(top)):
            if sub in ("dump", "sim") or not os.path.isdir(os.path.join(top, sub)):
                continue  # the companion programs have messages of their own
            for name in sorted(os.listdir(os.path.join(top, sub))):
                if name.endswith(".cpp"):
                    path = os.path.join(top, sub, name)
                    self.files[path] = open(path, encoding="utf-8").read()
        # Functions by name: (file, start, end of body, parameter names).
        self.functions = {}
        for path, text in self.files.items():
            for m in re.finditer(r"\b(\w+)\(([^()]*)\)\s*\{", text):
                if m.group(1) in ("if", "for", "while", "switch"):
                    continue
                params = [re.findall(r"\w+", p)[-1] if re.findall(r"\w+", p) else ""
                          for p in m.group(2).split(",")]
                self.functions.setdefault(m.group(1), []).append((path, m.start(), params))

    def enclosing(self, path, pos):
        best = None
        for name, defs in self.functions.items():
            for p, start, params in defs:
                if p == path and start < pos and (best is None or start > best[1]):
                    best = (name, start, params)
        return best

    def calls(self, name):
        """(path, position, argument list) of each call of a function."""
        for path, text in self.files.items():
            for m in re.finditer(r"(?<![\w.])(?:std::)?" + name + r"\s*\(", text):
                before = text[max(0, m.start() - 40):m.start()]
                if re.search(r"(void|bool|int|char\*?)\s*$", before):
                    continue  # the definition itself
                yield path, m.start(), split_top(balanced(text, m.end()), ",")

    def values(self, expr, path, pos, depth=0):
        """The texts an argument can have; [GAP] when it is not known."""
        expr = re.sub(r"\.c_str\(\)$", "", expr.strip())
        while expr.startswith("(") and expr.endswith(")") and balanced(expr, 1) == expr[1:-1]:
            expr = re.sub(r"\.c_str\(\)$", "", expr[1:-1].strip())
        if "?" in expr:
            return [unescape(s) for s in re.findall(STRING, expr)] or [GAP]
        if re.fullmatch(r"\w+", expr) and depth < 8:
            func = self.enclosing(path, pos)
            if func and expr in func[2]:
                index = func[2].index(expr)
                found = []
                for p, at, args in self.calls(func[0]):
                    if index < len(args):
                        found += self.values(args[index], p, at, depth + 1)
                return found or [GAP]
            assigned = re.search(r"const char\* " + expr + r" = ([^;]*);",
                                 self.files[path][:pos][-600:])
            if assigned:
                return [unescape(s) for s in re.findall(STRING, assigned.group(1))]
            return [GAP]
        call = re.fullmatch(r"(\w+)\(.*\)", expr)
        if call and call.group(1) in self.functions:
            returned = []
            for p, start, _ in self.functions[call.group(1)]:
                text = self.files[p]
                body = balanced(text.replace("{", "(").replace("}", ")"), text.index("{", start) + 1)
                returned += [unescape(r) for r in re.findall(r"return (" + STRING + ");", body)]
            if returned:
                return returned  # a function that gives one of its literals
        parts = split_top(expr, "+")
        texts = [""]
        for part in parts:
            literal = re.fullmatch(r"(?:std::string\()?(" + STRING + r")\)?", part)
            if literal:
                piece = [unescape(literal.group(1))]
            elif len(parts) == 1:
                return [GAP]  # an expression of another kind: a name, a number
            else:
                piece = self.values(part, path, pos, depth + 1)
            texts = [t + p for t in texts for p in piece]
        return texts

    def formatted(self, fmt, args, path, pos):
        texts = [""]
        pieces = re.split(r"(%[-0-9]*[sdcx])", fmt)
        k = 0
        for piece in pieces:
            if re.fullmatch(r"%[-0-9]*[sdcx]", piece):
                options = self.values(args[k], path, pos) if piece.endswith("s") else [GAP]
                k += 1
            else:
                options = [piece]
            texts = [t + o for t in texts for o in options]
        return texts

    def messages(self):
        found = set()
        for call in CALLS:
            for path, pos, args in self.calls(call):
                if call == "snprintf":
                    if args[0] != "text":
                        continue
                    args = args[2:]
                if call in ("diagnosef", "snprintf"):
                    fmts = self.values(args[0], path, pos)
                    texts = [t for f in fmts for t in self.formatted(f, args[1:], path, pos)]
                else:
                    texts = self.values(args[0], path, pos)
                for t in texts:
                    t = re.sub(GAP + "+", GAP, t).rstrip("\n")
                    if t.startswith(("*", "!")):
                        t = t[1:]
                    if t and t != GAP:
                        found.add(t)
        return found


def page_messages(path):
    """(message, placeholders) of each bullet item of DIAGNOSTICS."""
    text = open(path, encoding="utf-8").read()
    m = re.search(r'^\.SH DIAGNOSTICS\n(.*?)^\.SH ', text, re.M | re.S)
    items = []
    lines = m.group(1).split("\n") if m else []
    for i, line in enumerate(lines):
        if not line.startswith(r".IP \(bu"):
            continue
        body = []
        for follow in lines[i + 1:]:
            if follow.startswith("."):
                break
            body.append(follow)
        roff = " ".join(body).split(r"\(em")[0].strip()
        names = re.findall(r"\\fI(\w+)\\fP", roff)
        roff = re.sub(r"\\fI(\w+)\\fP", GAP, roff)
        for a, b in ((r"\(ga", "`"), (r"\(aq", "'"), (r"\-", "-"), (r"\&", ""), (r"\e", "\\")):
            roff = roff.replace(a, b)
        items.append((roff, names))
    return items


def pattern(text):
    return re.compile("".join(".+" if c == GAP else re.escape(c) for c in text) + r"\Z")


def show(text):
    return text.replace(GAP, "<...>")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("page")
    args = parser.parse_args()
    program = Source(args.source).messages()
    page = page_messages(args.page)
    failures = []
    if len(program) < 50:
        failures.append(f"only {len(program)} messages found in {args.source}")
    if not page:
        failures.append(f"{args.page}: no message items in DIAGNOSTICS")
    for text, names in page:
        for name in names:
            if name not in PLACEHOLDERS:
                failures.append(f"the page's '{show(text)}' stands in '{name}' for a text that "
                                "the program spells out")
        sample = text.replace(GAP, "Q")
        if not any(pattern(p).match(sample) for p in program):
            failures.append(f"the page lists '{show(text)}', which the program never gives")
    for text in sorted(program):
        sample = text.replace(GAP, "Q")
        if not any(pattern(t).match(sample) for t, _ in page):
            failures.append(f"the program gives '{show(text)}', which the page does not list")
    for text in failures:
        print("FAIL " + text)
    ok = 0 if failures else 1
    print(f"{ok} passed, {1 - ok} failed ({len(page)} messages on the page, "
          f"{len(program)} in the program)")
    return 1 - ok


if __name__ == "__main__":
    sys.exit(main())
