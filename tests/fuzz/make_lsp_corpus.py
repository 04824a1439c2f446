#!/usr/bin/env python3
"""Writes the seeds of fuzz_lsp into tests/fuzz/corpus/lsp/ (see the input
format at the top of fuzz_lsp.cpp): whole sessions as byte streams, message
bodies, and document texts followed by the target's requests.

    python3 tests/fuzz/make_lsp_corpus.py
"""

import json
from pathlib import Path

OUT = Path(__file__).resolve().parent / "corpus" / "lsp"
URI = "file:///f.qvs"


def msg(method, params=None, id=None):
    m = {"jsonrpc": "2.0", "method": method}
    if id is not None:
        m["id"] = id
    if params is not None:
        m["params"] = params
    return json.dumps(m, separators=(",", ":")).encode()


def framed(body):
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def doc(**more):
    return dict({"textDocument": {"uri": URI}}, **more)


def at(line, character, **more):
    return doc(position={"line": line, "character": character}, **more)


def rng(l0, c0, l1, c1):
    return {"start": {"line": l0, "character": c0}, "end": {"line": l1, "character": c1}}


SOURCES = {
    "errors": "Main    SWYM\n        FOO   1\n        JMP   Nowhere\n        JMP   3F\n"
              "        BYTE  256\n# 7 \"other.qvs\"\n        BAR\n",
    "locals": "Main    JMP   1F\n1H      JMP   1F\n1H      JMP   1B\n        BZ    $1,2F\n"
              "2H      IS    $1\n2H      SWYM; JMP 2B\n",
    "prefix": "        PREFIX pre:\nx       IS    $3\ny       GREG  #1234\n        SET   x,:Main\n"
              "        PREFIX :\nMain    SET   pre:x,5\nHalt    IS    3\n        GET   $1,rJ\n",
    "text": "        LOC   Data_Segment\n        GREG  @\nMsg     BYTE  \"h\u00e9 \U0001f600\",10,0\n"
            "Tab     OCTA  Msg,Later\n        LOC   #100\nMain    LDA   $255,Msg\n"
            "Later   TRAP  0,Fputs,StdOut\n        BSPEC 5\n        BYTE  \"note\"\n        ESPEC\n",
    "long": "Main    SWYM  0       " + "a comment " * 12 + "\n\tSET\t$1,'a'\r\n x IS 5\r",
}

SESSION = [
    msg("initialize", {"capabilities": {"workspace": {"inlayHint": {"refreshSupport": True}}},
                       "initializationOptions": {"inlayHints": True}}, 1),
    msg("initialized", {}),
    msg("textDocument/didOpen", {"textDocument": {"uri": URI, "version": 1, "text": SOURCES["errors"]}}),
    msg("textDocument/didChange", doc(contentChanges=[{"range": rng(1, 8, 1, 11), "text": "SWYM"}])),
    msg("textDocument/hover", at(0, 2), 2),
    msg("textDocument/definition", at(2, 16), 3),
    msg("textDocument/completion", at(1, 9), 4),
    msg("textDocument/rename", at(0, 1, newName="Start"), 5),
    msg("textDocument/formatting", doc(options={"tabSize": 8, "insertSpaces": False}), 6),
    msg("workspace/didChangeConfiguration", {"settings": {"qvasm": {"expand": True, "bufferSize": 80,
                                                                    "format": {"useTabs": True}}}}),
    msg("textDocument/inlayHint", doc(range=rng(0, 0, 9, 0)), 7),
    msg("textDocument/didClose", doc()),
    msg("shutdown", None, 8),
    msg("exit"),
]


def write(name, data):
    (OUT / name).write_bytes(data)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    stream = b"".join(framed(b) for b in SESSION)
    write("session-raw", bytes([1, 63]) + stream)
    write("session-raw-small-pieces", bytes([1, 6]) + stream)
    bad = (framed(SESSION[0]) + b"Content-Length: 10\r\n\r\n" + SESSION[4] +
           b"Content-Type: x\r\n\r\n" + b"Content-Length: 99999\r\n\r\n" + b"x" * 300 +
           b"content-length: 2\r\n\r\n[]" + framed(b"{not json") + framed(SESSION[12]))
    write("framing-raw", bytes([1, 200]) + bad)
    write("session-bodies", bytes([6]) + b"\0\0".join(SESSION[3:]))
    write("before-initialize", bytes([0]) + b"\0\0".join(SESSION[2:9]))
    for name, text in SOURCES.items():
        write(f"text-{name}", bytes([14]) + text.encode())
    write("text-expand", bytes([30]) + b"\0\0".join(t.encode() for t in SOURCES.values()))


if __name__ == "__main__":
    main()
