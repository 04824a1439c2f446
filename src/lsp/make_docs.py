#!/usr/bin/env python3
"""Writes src/lsp/lsp_docs.inc, the texts that qvasm-lsp shows for operation
names, special registers and predefined symbols, from the machine reference
and the language guide.

    python3 src/lsp/make_docs.py            # rewrite the file
    python3 src/lsp/make_docs.py --check    # exit 1 if it is out of date

Each operation gets its codes, its operand forms (the heading of its group)
and the line of its table that says what it does; the pseudo-operations
come from the guide's table. Every name of the assembler's operation table
must be covered: the script fails otherwise.
"""

import argparse
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
OUT = ROOT / "src" / "lsp" / "lsp_docs.inc"


def cells(row):
    """The cells of a Markdown table row, splitting at bars outside code."""
    out, cur, code = [], "", False
    for ch in row.strip().strip("|"):
        if ch == "`":
            code = not code
        if ch == "|" and not code:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    out.append(cur.strip())
    return out


def plain(text):
    """Links become their text, pointers to other sections go; the rest of
    the Markdown stays."""
    text = re.sub(r"\s*\(\[[^\]]*\]\([^)]*\)\)", "", text)
    return re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text).strip()


# Operand forms where a group's heading names operations instead.
OWN_FORMS = {"GET": "$X,rR", "PUT": "rR,$Z or rR,Z", "TRAP": "X,Y,Z or X,YZ or XYZ",
             "TRIP": "X,Y,Z or X,YZ or XYZ", "SWYM": "X,Y,Z or X,YZ or XYZ"}


def section(lines, title):
    start = next(i for i, l in enumerate(lines) if l.strip() == title)
    level = title.split()[0]
    end = next((i for i in range(start + 1, len(lines))
                if lines[i].startswith("#") and lines[i].split()[0] == level), len(lines))
    return lines[start + 1:end]


def operations(machine):
    ops = {}
    forms = ""
    header = None
    for line in section(machine, "## Operations"):
        if line.startswith("### All 256 codes"):
            break  # the table of every code repeats the names
        m = re.match(r"### (.*)", line)
        if m:
            title = m.group(1)
            forms = plain(title.split(":", 1)[1]) if ":" in title else ""
            forms = forms.replace("`", "")
            header = None
            continue
        if not line.startswith("|") or line.startswith("|---"):
            continue
        row = cells(line)
        if header is None:
            header = row
            continue
        names = re.findall(r"`([^`]+)`", row[0])
        codes = re.findall(r"`(#[0-9A-F/]+)`", row[1])
        effect = plain(row[2])
        if header[2] not in ("Effect", "Condition, or effect"):
            effect = f"{header[2]} {effect}"
        for k, spelled in enumerate(names):
            name, _, own_forms = spelled.partition(" ")
            code = codes[k] if len(codes) == len(names) else codes[0]
            text = effect
            if header[2] == "Condition, or effect" and len(names) == 2:
                text = f"jump to L if {effect}"
            if re.search(r"\bw\b", text):
                text += "; w is YZ in the wyde that the name gives (H, MH, ML or L)"
            ops[name] = (code, own_forms or OWN_FORMS.get(name, forms), text)
    return ops


def pseudo_operations(guide):
    ops = {}
    header = None
    for line in section(guide, "## Pseudo-operations"):
        if line.startswith("|---"):
            continue
        if not line.startswith("|"):
            if header:
                break
            continue
        row = cells(line)
        if header is None:
            header = row
            continue
        for name in re.findall(r"`([^`]+)`", row[0]):
            ops[name] = ("pseudo-operation", plain(row[1]), plain(row[2]))
    return ops


def special_registers(machine):
    out = []
    for line in section(machine, "## Special registers"):
        m = re.match(r"\| (\d+) \| `(r[A-Z]+)` \| (.*) \| (.*) \|$", line)
        if m:
            out.append((m.group(2), int(m.group(1)), plain(m.group(3)), plain(m.group(4))))
    return out


def predefined(guide):
    out = []
    for line in section(guide, "## Predefined symbols"):
        if not line.startswith("| `"):
            continue
        row = cells(line)
        for k in range(0, len(row) - 1, 2):
            name = row[k].strip("`")
            value = row[k + 1].strip("`")
            out.append((name, int(value[1:], 16) if value.startswith("#") else int(value)))
    return out


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def table_names():
    src = (ROOT / "src" / "assemble" / "opcodes.cpp").read_text(encoding="utf-8")
    return re.findall(r'\{"([^"]+)", 0x', src)


def generate():
    machine = (ROOT / "docs" / "machine.md").read_text(encoding="utf-8").split("\n")
    guide = (ROOT / "docs" / "language.md").read_text(encoding="utf-8").split("\n")
    ops = operations(machine)
    # The two names that are other codes' aliases, as the reference says.
    ops["SET"] = ("#C1/E3", "$X,$Y or $X,YZ",
                  "`$X` := `$Y` (as `OR $X,$Y,0`) or the number YZ (as `SETL`)")
    ops["LDA"] = ("#22/23", "$X,A or $X,$Y,$Z or $X,$Y,Z",
                  "`$X` := the address A; another name for the codes of `ADDU`")
    ops.update(pseudo_operations(guide))
    missing = [n for n in table_names() if n not in ops]
    if missing:
        sys.exit(f"make_docs.py: no text for {' '.join(missing)}")
    specials = special_registers(machine)
    if len(specials) != 32:
        sys.exit(f"make_docs.py: {len(specials)} special registers found, not 32")
    names = predefined(guide)
    lines = ["// Written by src/lsp/make_docs.py from docs/machine.md and docs/language.md;",
             "// run it again after changing them (a test checks that this file is current).",
             "// clang-format off",
             "static const LspOpDoc OP_DOCS[] = {"]
    for name in sorted(ops):
        code, forms, effect = ops[name]
        lines.append(f"    {{{c_string(name)}, {c_string(code)}, {c_string(forms)}, {c_string(effect)}}},")
    lines.append("};")
    lines.append("static const LspSpecialDoc SPECIAL_DOCS[] = {")
    for name, number, meaning, put in specials:
        lines.append(f"    {{{c_string(name)}, {number}, {c_string(meaning)}, {c_string(put)}}},")
    lines.append("};")
    lines.append("static const LspPredefinedDoc PREDEFINED_DOCS[] = {")
    for name, value in names:
        lines.append(f"    {{{c_string(name)}, 0x{value:x}ull}},")
    lines.append("};")
    lines.append("// clang-format on")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    text = generate()
    if args.check:
        if not OUT.exists() or OUT.read_text(encoding="utf-8") != text:
            print(f"{OUT} is out of date: run python3 src/lsp/make_docs.py")
            return 1
        print(f"{OUT.name} is current")
        return 0
    OUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
