#!/usr/bin/env python3
"""Writes the libFuzzer dictionaries of the assembler and of qvdump.

The operation names, special registers and predefined symbols are read from
the assembler's own tables, so the dictionaries cannot drift from them:

    python3 tests/fuzz/make_dict.py            rewrite tests/fuzz/*.dict
    python3 tests/fuzz/make_dict.py --check    fail if a committed one is stale
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = ROOT / "tests" / "fuzz"


def table_names(path, start, end):
    text = (ROOT / path).read_text()
    body = text[text.index(start):]
    body = body[:body.index(end)]
    return re.findall(r'"([^"\\]+)"', body)


def quote(token):
    out = []
    for b in token.encode():
        if b in (0x22, 0x5C) or b < 0x20 or b > 0x7E:
            out.append("\\x%02x" % b)
        else:
            out.append(chr(b))
    return '"' + "".join(out) + '"'


def asm_tokens():
    ops = table_names("src/assemble/opcodes.cpp", "opcode_table", "};")
    regs = table_names("src/symbols/trie.cpp", '"rB"', "};")
    syms = table_names("src/symbols/trie.cpp", "predefined_symbols", "};")
    tokens = ops + regs + syms + ["Main", "Data_Segment+"]
    tokens += ["+", "-", "*", "/", "//", "%", "<<", ">>", "&", "|", "^", "~",
               "(", ")", "#", "@", "$", "$255", ",", ";", ":", "'", '"',
               "' '", "';'", '","', "#98", "#2000000000000000"]
    tokens += ["%dB" % d for d in range(10)] + ["%dF" % d for d in range(10)]
    tokens += ["%dH" % d for d in range(10)]
    tokens += ['# 1 "a.qvs"\n', "\t", "\n", " ", "\x00"]
    return tokens


def obj_tokens():
    tokens = ["\x98\x00\x00\x01"]
    for kind in range(13):
        for yz in (b"\x00\x00", b"\x00\x01", b"\x00\x02", b"\x01\x01", b"\xff\xff"):
            tokens.append((b"\x98" + bytes([kind]) + yz).decode("latin-1"))
    tokens += ["\x98\x09\x01\x01", "\x98\x0a\x00\xfe", "\x98\x0b\x00\x00",
               "\x20\x3a\x40\x40\x10\x40\x40\x20\x4d\x20\x61\x20\x69\x01\x6e\x00\x81"]
    return tokens


def render(tokens, latin1=False):
    seen, lines = set(), []
    for t in tokens:
        if t in seen:
            continue
        seen.add(t)
        if latin1:
            lines.append('"' + "".join("\\x%02x" % ord(c) for c in t) + '"')
        else:
            lines.append(quote(t))
    return "\n".join(lines) + "\n"


def main():
    wanted = {HERE / "qvasm.dict": render(asm_tokens()),
              HERE / "qvdump.dict": render(obj_tokens(), latin1=True)}
    if "--check" in sys.argv[1:]:
        stale = [p.name for p, t in wanted.items()
                 if not p.exists() or p.read_text() != t]
        if stale:
            print("stale dictionaries: %s (run tests/fuzz/make_dict.py)" % ", ".join(stale))
            return 1
        return 0
    for p, t in wanted.items():
        p.write_text(t)
    return 0


if __name__ == "__main__":
    sys.exit(main())
