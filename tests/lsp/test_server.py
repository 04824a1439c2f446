#!/usr/bin/env python3
"""Scripted exchanges with qvasm-lsp over pipes: every reply checked.

    python3 tests/lsp/test_server.py --server build/qvasm-lsp --qvasm build/qvasm \\
        [--qvfmt build/qvfmt] [-k NAME] [-v]

Each test starts a server of its own: the lifecycle, bad input of every
kind (the framing, bodies that are no JSON, unknown methods, requests before
initialize, changes to documents never opened, a 100 MB message), the
diagnostics after opening and after incremental changes (ranges in UTF-16
units, CR LF and lone CR line ends, line directives, the settings), hover,
definition, references, highlights, rename, document symbols, completion,
inlay hints, formatting, and the memory over 10,000 edits. The last line is
"N passed, N failed".
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from client import Client, Error  # noqa: E402

ARGS = None
URI = "file:///tmp/qvasm-lsp-test/prog.qvs"

# The fixture of the hover, navigation, rename, symbol and completion tests.
FIXTURE = """\
% The fixture of the hover, navigation, rename and completion tests.
Count   IS    3       the count
acc     IS    $5
        LOC   Data_Segment
        GREG  @
Msg     BYTE  "Hi",10,0
Table   OCTA  Count,Later
        LOC   #100
Main    SET   acc,Count
1H      LDA   $255,Msg
        TRAP  0,Fputs,StdOut
        SUB   acc,acc,1; PBP acc,1B
        JMP   2F
2H      GET   $1,rJ
        JMP   Later
        PREFIX pre:
x       IS    #1f
        SET   $2,x
        SET   $3,:Count
        PREFIX :
Later   SET   $4,'a'
2H      SWYM
        BSPEC 5
        BYTE  "note"
        ESPEC
        JMP   2B
"""


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def eq(got, want, what):
    if got != want:
        raise Failure(f"{what}: got {got!r}, want {want!r}")


def server(options=None, capabilities=None, open_text=None, version=1):
    c = Client([ARGS.server])
    c.initialize(options, capabilities)
    if open_text is not None:
        c.open(URI, open_text, version)
        c.diagnostics(URI, version)
    return c


def finish(c):
    eq(c.shutdown(), None, "shutdown's result")
    eq(c.wait(), 0, "exit status after shutdown and exit")
    check(not c.framing_errors, f"badly framed output: {c.framing_errors[:2]}")


def pos(line, character):
    return {"line": line, "character": character}


def rng(l0, c0, l1, c1):
    return {"start": pos(l0, c0), "end": pos(l1, c1)}


def units(s):
    """The length of s in UTF-16 code units."""
    return sum(2 if ord(ch) > 0xFFFF else 1 for ch in s)


def col(text, line, sub, nth=0):
    """The UTF-16 column of the nth occurrence of sub on a line of text."""
    s = text.split("\n")[line]
    at = -1
    for _ in range(nth + 1):
        at = s.index(sub, at + 1)
    return units(s[:at])


def span(text, line, sub, nth=0):
    c = col(text, line, sub, nth)
    return rng(line, c, line, c + units(sub))


def hover_text(c, line, character, uri=URI):
    r = c.at("textDocument/hover", uri, line, character)
    return None if r is None else r["contents"]["value"]


def error_of(f):
    try:
        f()
    except Error as e:
        return e
    raise Failure("an error response was expected")


TESTS = []


def test(f):
    TESTS.append(f)
    return f


# ------------------------------------------------------------ lifecycle


@test
def lifecycle():
    c = Client([ARGS.server])
    eq(error_of(lambda: c.request("textDocument/hover", {
        "textDocument": {"uri": URI}, "position": pos(0, 0)})).code, -32002,
       "a request before initialize")
    c.open(URI, "Main SWYM\n")  # dropped: before initialize
    reply = c.initialize()
    caps = reply["capabilities"]
    eq(caps["positionEncoding"], "utf-16", "position encoding")
    eq(caps["textDocumentSync"]["change"], 2, "incremental synchronisation")
    for name in ("hoverProvider", "definitionProvider", "referencesProvider",
                 "documentHighlightProvider", "documentSymbolProvider", "inlayHintProvider",
                 "documentFormattingProvider", "documentRangeFormattingProvider"):
        check(caps.get(name), f"capability {name}")
    eq(caps["renameProvider"], {"prepareProvider": True}, "rename with prepareRename")
    eq(reply["serverInfo"]["name"], "qvasm-lsp", "server name")
    eq(error_of(lambda: c.request("textDocument/hover", {
        "textDocument": {"uri": URI}, "position": pos(0, 0)})).code, -32602,
       "the document opened before initialize was dropped")
    eq(error_of(lambda: c.request("initialize", {"capabilities": {}})).code, -32600,
       "initialize twice")
    eq(error_of(lambda: c.request("textDocument/unknownThing", {})).code, -32601,
       "an unknown method")
    c.notify("unknown/notification", {"x": 1})
    c.notify("$/cancelRequest", {"id": 99})
    c.notify("$/setTrace", {"value": "off"})
    eq(c.request("shutdown"), None, "shutdown")
    eq(error_of(lambda: c.request("textDocument/hover", {
        "textDocument": {"uri": URI}, "position": pos(0, 0)})).code, -32600,
       "a request after shutdown")
    c.notify("exit")
    eq(c.wait(), 0, "exit after shutdown")

    # exit without shutdown, and the end of the input with and without it
    for script, status in (("exit", 1), ("eof", 1), ("shutdown-eof", 0)):
        c = Client([ARGS.server])
        c.initialize()
        if script == "exit":
            c.notify("exit")
        if script == "shutdown-eof":
            c.request("shutdown")
        c.proc.stdin.close()
        eq(c.wait(), status, f"exit status after {script}")


@test
def command_line():
    for args, status, out in ((["--version"], 0, "qvasm-lsp "), (["--help"], 0, "Usage: qvasm-lsp"),
                              (["--bogus"], 2, "")):
        p = subprocess.run([ARGS.server, *args], capture_output=True, timeout=10, text=True)
        eq(p.returncode, status, f"status of qvasm-lsp {args}")
        check(p.stdout.startswith(out), f"output of {args}: {p.stdout!r}")
    c = Client([ARGS.server, "--stdio"])  # as some clients start it
    c.initialize()
    finish(c)


# ------------------------------------------------------------ bad input


def hover_works(c, what):
    """A request after bad input is still answered."""
    try:
        c.request("textDocument/documentSymbol", {"textDocument": {"uri": URI}})
    except Error as e:
        raise Failure(f"after {what}: {e}") from None


@test
def bad_input():
    c = server(open_text="Main SWYM\n")
    log = lambda: [p["message"] for p in c.notifications("window/logMessage")]  # noqa: E731
    cases = [
        ("no JSON", b"{not json", -32700),
        ("a JSON array", b"[1,2,3]", -32600),
        ("a JSON number", b"42", -32600),
        ("a method that is no string", b'{"jsonrpc":"2.0","id":7,"method":42}', -32600),
        ("invalid UTF-8 in a string", b'{"jsonrpc":"2.0","x":"\xff"}', -32700),
        ("an empty body", b"", -32700),
        ("an object with neither method nor id", b'{"jsonrpc":"2.0"}', -32600),
    ]
    for what, body, code in cases:
        c.raw(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        m = c._take(lambda m: "error" in m, 10)
        eq(m["error"]["code"], code, what)
        hover_works(c, what)

    # Framing that is lost: the server finds the next header again.
    good = b'{"jsonrpc":"2.0","id":1000,"method":"textDocument/documentSymbol","params":' \
           b'{"textDocument":{"uri":"' + URI.encode() + b'"}}}'
    c.raw(b"Content-Length: 10\r\n\r\n" + good)  # too short: the rest is no header
    eq(c._take(lambda m: "error" in m, 10)["error"]["code"], -32700, "a cut body")
    c.raw(b"Content-Length: %d\r\n\r\n" % len(good) + good)
    eq(c.result(1000), [{"detail": "#0000000000000000  SWYM", "kind": 12, "name": "Main",
                         "range": rng(0, 0, 0, 9), "selectionRange": rng(0, 0, 0, 4)}],
       "the reply after a cut body")
    c.raw(b"Content-Length: %d\r\n\r\n" % (len(good) + 30) + good)  # too long: takes 30 more
    c.raw(b" " * 30)
    eq(c.result(1000), [{"detail": "#0000000000000000  SWYM", "kind": 12, "name": "Main",
                         "range": rng(0, 0, 0, 9), "selectionRange": rng(0, 0, 0, 4)}],
       "a body with blanks after it")
    for what, data in (("a header without a length", b"Content-Type: text\r\n\r\n"),
                       ("a length that is no number", b"Content-Length: ab\r\n\r\n"),
                       ("a length in lower case", b"content-length: 2\r\n\r\n{}"),
                       ("another header line", b"Content-Type: application/vscode-jsonrpc\r\n"
                                               b"Content-Length: 2\r\n\r\n{}")):
        c.raw(data)
        hover_works(c, what)
    messages = log()
    check(any("without a valid Content-Length" in m for m in messages), f"logged: {messages}")
    check(any("bytes before a message header" in m for m in messages), f"logged: {messages}")
    c.raw(b"X" * 10000)  # no header at all, and longer than any
    c.notification("window/logMessage", lambda p: "no message header" in p["message"])
    hover_works(c, "10000 bytes that are no header")

    # Notifications and requests that make no sense.
    c.change("file:///never/opened.qvs", 2, [{"text": "x"}])
    hover_works(c, "a change to a document never opened")
    check(any("not open" in p["message"] for p in c.notifications("window/logMessage")),
          "the change to a document never opened is logged")
    eq(error_of(lambda: c.at("textDocument/hover", "file:///never/opened.qvs", 0, 0)).code,
       -32602, "hover in a document never opened")
    eq(error_of(lambda: c.request("textDocument/hover", {"textDocument": {"uri": URI},
                                                         "position": "here"})).code,
       -32602, "a position that is no position")
    c.notify("textDocument/didChange", {"textDocument": {"uri": URI}, "contentChanges": 5})
    hover_works(c, "a change with bad parameters")
    c.notify("textDocument/didOpen", {"textDocument": 1})
    hover_works(c, "an open with bad parameters")
    c.notify("textDocument/didOpen", {"textDocument": {"uri": "file:///half.qvs", "version": 1}})
    eq(error_of(lambda: c.at("textDocument/hover", "file:///half.qvs", 0, 0)).code, -32602,
       "an open without a text opens nothing")
    # Positions far outside the text are clamped, not refused.
    c.change(URI, 3, [{"range": rng(99, 99, 120, 0), "text": " FOO\n"},
                      {"range": rng(-5, -5, -5, -5), "text": "% note\n"}])
    d = c.diagnostics(URI, 3)
    eq([x["message"] for x in d], ["unknown operation code `FOO'"], "clamped edits")
    eq(d[0]["range"], rng(2, 1, 2, 4), "the edit at the end")
    finish(c)


@test
def huge_message():
    c = server(open_text="Main SWYM\n")
    size = 100 << 20
    c.raw(b"Content-Length: %d\r\n\r\n" % size)
    # Refused at once, before a byte of the body has come.
    m = c._take(lambda m: "error" in m, 10)
    eq(m["id"], None, "the refusal's id")
    check("refused" in m["error"]["message"], f"the refusal: {m['error']}")
    chunk = (b'Content-Length: 2\r\n\r\n{}' + b"x" * 1000) * 1024  # headers inside are skipped too
    sent = 0
    peak = 0
    while sent < size:
        part = chunk[:size - sent]
        c.raw(part)
        sent += len(part)
        if sent % (16 << 20) < len(chunk):
            peak = max(peak, c.rss_kb())
    hover_works(c, "a refused message of 100 MB")
    peak = max(peak, c.rss_kb())
    if not ARGS.sanitized:
        check(peak < 32 * 1024, f"the server's memory while skipping 100 MB: {peak} kB")
    check(not [x for x in c.kept if "id" in x and "method" not in x],
          "nothing inside the refused body was answered")
    finish(c)


# ------------------------------------------------------------ diagnostics

ERRORS = """\
Main    SWYM
        FOO   1
        BYTE  "é😀",Nowhere
        JMP   Nowhere
        JMP   3F
        BYTE  256
# 40 "other.qvs"
        BAR
"""


@test
def diagnostics():
    c = Client([ARGS.server])
    c.initialize()
    c.open(URI, ERRORS)
    d = c.diagnostics(URI, 1)
    got = sorted((x["severity"], x["message"], x["range"]["start"]["line"]) for x in d)
    eq(got, [(1, "undefined constant", 2),
             (1, "undefined local symbol 3F", 4),
             (1, "undefined symbol: Nowhere", 2),
             (1, "undefined symbol: Nowhere", 3),
             (1, "unknown operation code `BAR'", 7),
             (1, "unknown operation code `FOO'", 1),
             (2, "constant doesn't fit in one byte", 5)], "the messages and their lines")
    by = {(x["message"], x["range"]["start"]["line"]): x for x in d}
    eq(by[("unknown operation code `FOO'", 1)]["range"], span(ERRORS, 1, "FOO"), "FOO's range")
    first = by[("undefined symbol: Nowhere", 2)]
    eq(first["range"], span(ERRORS, 2, "Nowhere"), "a range after characters beyond ASCII")
    eq([r["location"]["range"] for r in first["relatedInformation"]], [span(ERRORS, 3, "Nowhere")],
       "the other reference")
    eq(by[("undefined local symbol 3F", 4)]["range"], span(ERRORS, 4, "3F"), "3F's range")
    other = by[("unknown operation code `BAR'", 7)]
    eq(other["range"], span(ERRORS, 7, "BAR"), "a message after a line directive: the line read")
    eq(other["relatedInformation"][0]["message"], '"other.qvs", line 40',
       "the place that the line directive names")
    eq(other["relatedInformation"][0]["location"]["uri"], "file:///tmp/qvasm-lsp-test/other.qvs",
       "the named file beside the document")
    check(all(x["source"] == "qvasm" for x in d), "source")

    # Incremental changes: FOO becomes SWYM; 256 becomes 25, after an emoji on its line.
    c.change(URI, 2, [{"range": span(ERRORS, 1, "FOO 1".replace(" ", "   ")), "text": "SWYM"}])
    msgs = [x["message"] for x in c.diagnostics(URI, 2)]
    check("unknown operation code `FOO'" not in msgs and len(msgs) == 6, f"after the fix: {msgs}")
    at = col(ERRORS, 2, ",Nowhere")
    c.change(URI, 3, [{"range": rng(2, at, 2, at), "text": ",300"},
                      {"range": span(ERRORS, 5, "256"), "text": "25"}])
    d = c.diagnostics(URI, 3)
    eq(sorted((x["message"], x["range"]["start"]["line"]) for x in d
              if x["range"]["start"]["line"] in (2, 5)),
       [("constant doesn't fit in one byte", 2), ("undefined constant", 2),
        ("undefined symbol: Nowhere", 2)],
       "two changes in one notification, the first after characters beyond ASCII")
    c.change(URI, 4, [{"text": "Main SWYM\n"}])  # the whole text
    eq(c.diagnostics(URI, 4), [], "a whole new text")

    # A burst of changes costs fewer assemblies than changes.
    burst = b""
    for v in range(5, 55):
        body = ('{"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":'
                '{"uri":"%s","version":%d},"contentChanges":[{"range":{"start":{"line":0,'
                '"character":9},"end":{"line":0,"character":9}},"text":" "}]}}' % (URI, v)).encode()
        burst += b"Content-Length: %d\r\n\r\n" % len(body) + body
    c.raw(burst)
    c.diagnostics(URI, 54)
    published = c.notifications("textDocument/publishDiagnostics")
    check(len(published) < 49, f"{len(published) + 1} assemblies for 50 changes")
    c.notify("textDocument/didClose", {"textDocument": {"uri": URI}})
    eq(c.diagnostics(URI), [], "closing clears the diagnostics")
    finish(c)


@test
def line_ends():
    """LF, CR LF and lone CR: the protocol breaks lines at all three, the
    assembler at LF only."""
    c = server()
    for name, text, want in (
            ("CR LF", "Main SWYM\r\n FOO\r\n BAR", [(1, 1, 4), (2, 1, 4)]),
            # " FOO" after the lone CR is the operand of SWYM on the line read.
            ("lone CR", "Main SWYM\r FOO\n BAR\n", [(1, 1, 4), (2, 1, 4)])):
        uri = f"file:///tmp/{name.replace(' ', '')}.qvs"
        c.open(uri, text)
        d = c.diagnostics(uri)
        eq(sorted((x["range"]["start"]["line"], x["range"]["start"]["character"],
                   x["range"]["end"]["character"]) for x in d), want, name)
    finish(c)


@test
def cut_character():
    """A line cut by the line buffer inside a character: the core keeps its
    first byte, which no reply may carry as it is."""
    line = "Main   BYTE  " + "1," * 28 + "2 \u00e9\u00e9\u00e9 after the cut"
    assert len(line[:line.index("\u00e9")].encode()) == 71
    c = server()
    c.open(URI, line + "\nx       IS    Main\n")
    d = c.diagnostics(URI)
    eq([x["message"] for x in d], ["trailing characters of long input line have been dropped",
                                   "(say `-b <number>' to increase the length of my input buffer)"],
       "the cut line's messages")
    check(all(x["range"]["end"]["character"] <= units(line) for x in d), f"ranges inside the line: {d}")
    got = hover_text(c, 0, 5) or ""
    check("#0000000000000000  01010101" in got, f"hover on the cut line: {got!r}")
    eq(hover_text(c, 1, 15).split("\n")[0], "`Main` = #0000000000000000 = 0", "hover after it")
    # A message that quotes the cut character: its first byte is replaced.
    c.change(URI, 2, [{"text": "Main SWYM\n        " + "A" * 63 + "\u00e9\n"}])
    d = c.diagnostics(URI, 2)
    eq(d[1]["message"], "unknown operation code `" + "A" * 63 + "\ufffd'", "the quoted half character")
    eq(d[1]["range"], rng(1, 8, 1, 72), "its range: the whole character")
    finish(c)


@test
def settings():
    long_line = "Main    SWYM  0       " + "a comment " * 8  # cut in the comment
    no_base = "        LOC   Data_Segment\nData    OCTA  1\n        LOC   #100\nMain    LDO   $1,Data\n"
    c = server()
    c.open(URI, long_line + "\n")
    d = c.diagnostics(URI)
    eq([(x["severity"], x["message"]) for x in d],
       [(2, "trailing characters of long input line have been dropped"),
        (3, "(say `-b <number>' to increase the length of my input buffer)")],
       "a line cut by the buffer, and the hint")
    eq(d[0]["range"], d[1]["range"], "the hint stands with its warning")
    c.notify("workspace/didChangeConfiguration", {"settings": {"qvasm": {"bufferSize": 200}}})
    eq(c.diagnostics(URI), [], "bufferSize 200")
    c.notify("textDocument/didClose", {"textDocument": {"uri": URI}})
    c.diagnostics(URI)
    c.open(URI, no_base, 2)
    eq([x["message"] for x in c.diagnostics(URI, 2)],
       ["no base address is close enough to the address A"], "without expand")
    c.notify("workspace/didChangeConfiguration", {"settings": {"expand": True}})
    eq(c.diagnostics(URI, 2), [], "expand")
    c.notify("workspace/didChangeConfiguration", {"settings": {"expand": "yes", "bufferSize": "big"}})
    eq(c.diagnostics(URI, 2), [], "bad settings leave the old ones")
    logged = [p["message"] for p in c.notifications("window/logMessage")]
    check(any("expand" in m for m in logged) and any("bufferSize" in m for m in logged),
          f"bad settings are reported: {logged}")
    finish(c)
    c = server({"expand": True})
    c.open(URI, no_base)
    eq(c.diagnostics(URI), [], "expand through initializationOptions")
    finish(c)


# ------------------------------------------------------------ hover


@test
def hover():
    c = server(open_text=FIXTURE)
    t = FIXTURE
    cases = [
        # symbols: value, register, serial number, where defined
        ((8, col(t, 8, "Count")), ["`Count` = #0000000000000003 = 3", "serial number 2",
                                   "defined on line 2"]),
        ((8, col(t, 8, "acc")), ["`acc` = register $5", "serial number 3"]),
        ((1, 1), ["`Count` = #0000000000000003"]),
        ((17, col(t, 17, "x")), ["`pre:x` = #000000000000001f = 31", "defined on line 17"]),
        ((18, col(t, 18, ":Count") + 2), ["`Count`"]),
        ((6, col(t, 6, "Later")), ["`Later` = #0000000000000128 = 296", "defined on line 21"]),
        # local labels
        ((11, col(t, 11, "1B")), ["local label `1H` on line 10", "#0000000000000104 = 260"]),
        ((12, col(t, 12, "2F")), ["local label `2H` on line 14", "#0000000000000118"]),
        ((25, col(t, 25, "2B")), ["local label `2H` on line 22", "#000000000000012c"]),
        # predefined names and special registers
        ((10, col(t, 10, "Fputs")), ["predefined `Fputs` = #0000000000000007 = 7"]),
        ((13, col(t, 13, "rJ")), ["special register `rJ` = 4", "return-jump"]),
        # operation names
        ((9, col(t, 9, "LDA")), ["`LDA` `#22/23`", "another name for the codes of `ADDU`"]),
        ((11, col(t, 11, "PBP")), ["`PBP` `#54/55`", "operands `$X,L`", "jump to L if"]),
        ((4, col(t, 4, "GREG")), ["`GREG`, a pseudo-operation", "allocates the next global register"]),
        # constants
        ((16, col(t, 16, "#1f") + 1), ["`#1f` = 31 = #1f"]),
        ((20, col(t, 20, "'a'")), ["`'a'` = 97 = #61 = 'a'"]),
        ((5, col(t, 5, "10")), ["`10` = 10 = #a = '\\x0a'"]),
        ((2, col(t, 2, "5")), ["register $5"]),
        # statements: location, tetras, disassembly, pending bytes, special data
        ((9, 3), ["#0000000000000104  23fffe00  ADDU $255,$254,0"]),
        ((11, 2), ["#000000000000010c  25050501  SUB $5,$5,1", "#0000000000000110  5505fffd  PBP $5,#104"]),
        ((12, 2), ["#0000000000000114  f0xxxxxx  JMP, xx: waits for a later symbol"]),
        ((6, 6), ["#2000000000000008  00000000", "#2000000000000010  xxxxxxxx  xx: waits"]),
        ((23, 2), ["special data    6e6f7465"]),
        ((4, 2), ["($254=#2000000000000000)"]),
    ]
    for (line, character), wants in cases:
        got = hover_text(c, line, character) or ""
        for w in wants:
            check(w in got, f"hover at {line}:{character}: {w!r} not in {got!r}")
    eq(hover_text(c, 0, 3), None, "hover in a comment line")
    eq(hover_text(c, 3, 2), None, "hover on a line that assembles nothing")
    r = c.at("textDocument/hover", URI, 8, col(t, 8, "Count") + 2)
    eq(r["range"], span(t, 8, "Count"), "the hover's range is the name's")
    finish(c)


ODD = """\
Main    SWYM
x+y     SWYM  1
        FOO   1,2
        SWYM"x 1
        BYTE  "abc
        BSPEC 1
        SET   $1,foo+2B
        ESPEC
2H      IS    3
3H      IS    $4
        JMP   2B; JMP 3B; JMP 1B
        SUB   $1,$1,Nowhere
u       IS    Nowhere
"""


@test
def odd_lines():
    """Lines the core stops reading early, names it never met, local
    labels whose dH defines a value or a register, or is missing."""
    c = server(open_text=ODD)
    t = ODD
    for (line, character), want in [
            ((1, 2), None),                                    # a label syntax error
            ((2, col(t, 2, "1,2")), None),                     # after an unknown operation
            ((3, col(t, 3, "1")), None),                       # after an operation syntax error
            ((4, col(t, 4, "abc")), None),                     # an incomplete string
            ((6, col(t, 6, "foo")), None),                     # a statement refused in special mode
            ((6, col(t, 6, "2B")), None),
            ((6, col(t, 6, "2")), None),
            ((10, col(t, 10, "2B")), "local label `2H` on line 9\n\n#0000000000000003 = 3"),
            ((10, col(t, 10, "3B")), "local label `3H` on line 10"),
            ((10, col(t, 10, "1B")), "`1B`: no `1H` before it"),
            ((11, col(t, 11, "Nowhere")), "`Nowhere` has no value (it is not in the symbol table)"),
            ((12, 0), "`u` has no value (it is not in the symbol table)"),
            ((11, col(t, 11, "1")), "`1` = 1 = #1 = '\\x01'\n\nregister $1")]:
        eq(hover_text(c, line, character), want, f"hover at {line}:{character}")
    eq(c.at("textDocument/definition", URI, 10, col(t, 10, "1B")), None, "a dB without its dH")
    eq(len(c.at("textDocument/references", URI, 10, col(t, 10, "1B"),
                context={"includeDeclaration": True})), 1, "the references of a dB without its dH")

    def labels(line, character, text):
        c.change(URI, 2, [{"text": text}])
        c.diagnostics(URI, 2)
        return {i["label"] for i in c.at("textDocument/completion", URI, line, character)["items"]}

    for text, character, where, operation in (
            ('        BYTE  "a b",', 21, "after a string with a blank", False),
            ('        BYTE  "a b', 18, "inside an incomplete string", False),
            ("        SWYM  0; ", 17, "after a ';'", True),
            ("        SWYM  0; SW", 19, "in the operation after a ';'", True),
            ("        SWYM  0;1H SW", 18, "in a label after a ';'", None),
            ("        SWYM; SW", 16, "after an operation syntax error", None)):
        got = labels(0, character, text + "\n")
        if operation is None:
            eq(got, set(), f"completion {where}")
            continue
        eq("ADD" in got, operation, f"completion {where}: operations")
        eq("rJ" in got, not operation, f"completion {where}: operands")
    finish(c)


@test
def uris_and_encodings():
    """File names written %-encoded in URIs, line directives that name other
    files and absolute paths, characters of two, three and four bytes, and
    positions that are no whole numbers."""
    uri = "file:///tmp/a%20b/prog%3A1%zz.qvs"  # %zz is no escape: it stays
    text = ('% \u00e9\u20ac\U0001f600\n        BYTE  "\u20ac\u00e9\u0900\ud000\U00100000"; JMP Nowhere\n'
            '# 5 "other dir/x.qvs"\n        FOO\n# 9 "/abs/y.qvs"\n        BAR\n')
    c = server()
    c.open(uri, text)
    d = {x["message"]: x for x in c.diagnostics(uri)}
    eq(d["undefined symbol: Nowhere"]["range"], span(text, 1, "Nowhere"),
       "a range after characters of each length, at the edges of their ranges")
    eq(d["unknown operation code `FOO'"]["relatedInformation"][0]["location"]["uri"],
       "file:///tmp/a%20b/other%20dir/x.qvs", "a named file beside a %-encoded document")
    eq(d["unknown operation code `BAR'"]["relatedInformation"][0]["location"]["uri"],
       "file:///abs/y.qvs", "an absolute named file")
    r = c.request("textDocument/hover", {"textDocument": {"uri": uri},
                                         "position": {"line": 1.0, "character": 1e300}})
    eq(r["range"]["start"]["line"], 1, "a float position, clamped")
    eq(error_of(lambda: c.request("textDocument/hover", {
        "textDocument": {"uri": uri}, "position": {"line": "one", "character": 0}})).code,
       -32602, "a line that is no number")
    finish(c)


# ------------------------------------------------------------ navigation


@test
def navigation():
    c = server(open_text=FIXTURE)
    t = FIXTURE
    cases = [  # from, to
        ((8, col(t, 8, "Count")), span(t, 1, "Count")),
        ((18, col(t, 18, ":Count")), span(t, 1, "Count")),
        ((17, col(t, 17, "x")), span(t, 16, "x")),
        ((11, col(t, 11, "1B")), span(t, 9, "1H")),
        ((12, col(t, 12, "2F")), span(t, 13, "2H")),
        ((25, col(t, 25, "2B")), span(t, 21, "2H")),
        ((14, col(t, 14, "Later") + 5), span(t, 20, "Later")),  # at the name's end
        ((1, 0), span(t, 1, "Count")),  # a definition leads to itself
    ]
    for (line, character), want in cases:
        got = c.at("textDocument/definition", URI, line, character)
        eq(got, {"uri": URI, "range": want}, f"definition from {line}:{character}")
    eq(c.at("textDocument/definition", URI, 10, col(t, 10, "Fputs")), None,
       "a predefined name has no definition here")
    eq(c.at("textDocument/definition", URI, 10, 2), None, "no name")

    refs = c.at("textDocument/references", URI, 1, 0, context={"includeDeclaration": True})
    eq([r["range"] for r in refs], [span(t, 1, "Count"), span(t, 6, "Count"), span(t, 8, "Count"),
                                    span(t, 18, ":Count")], "references with the declaration")
    refs = c.at("textDocument/references", URI, 8, col(t, 8, "Count"), context={"includeDeclaration": False})
    eq(len(refs), 3, "references without the declaration")
    refs = c.at("textDocument/references", URI, 13, 0, context={"includeDeclaration": True})
    eq([r["range"] for r in refs], [span(t, 13, "2H"), span(t, 12, "2F")],
       "a local label's references: its dF, not the other 2H's dB")
    hl = c.at("textDocument/documentHighlight", URI, 2, 0)
    eq([(h["range"], h["kind"]) for h in hl],
       [(span(t, 2, "acc"), 3), (span(t, 8, "acc"), 2), (span(t, 11, "acc"), 2),
        (span(t, 11, "acc", 1), 2), (span(t, 11, "acc", 2), 2)], "highlights: written, read")
    eq(c.at("textDocument/documentHighlight", URI, 0, 3), [], "no highlight in a comment")
    finish(c)


@test
def local_labels():
    """dB reaches the dH before it, dF the next one after its own line:
    also on the line of a dH, and after a dH that did not take."""
    text = ("Main    JMP   1F\n"          # 0: 1F -> 1
            "1H      JMP   1F\n"          # 1: 1F -> 2, not its own 1H
            "1H      JMP   1B\n"          # 2: 1B -> 1, not its own 1H
            "        JMP   1B; JMP 1F\n"  # 3: 1B -> 2, 1F -> 6
            "        BZ    $1,2F\n"       # 4: 2F -> 7
            "2H      IS    $1\n"          # 5: a register cannot complete the 2F
            "1H      SWYM\n"              # 6
            "2H      SWYM\n")             # 7
    c = server(open_text=text)
    for (line, sub, nth), target in ((((0, "1F", 0)), 1), (((1, "1F", 0)), 2), (((2, "1B", 0)), 1),
                                     (((3, "1B", 0)), 2), (((3, "1F", 0)), 6), (((4, "2F", 0)), 7)):
        got = c.at("textDocument/definition", URI, line, col(text, line, sub, nth))
        eq(got and got["range"]["start"]["line"], target, f"{sub} on line {line}")
    finish(c)


@test
def rename():
    c = server(open_text=FIXTURE)
    t = FIXTURE

    def edits(line, character, name):
        r = c.at("textDocument/rename", URI, line, character, newName=name)
        return sorted((e["range"]["start"]["line"], e["range"]["start"]["character"],
                       e["range"]["end"]["character"], e["newText"]) for e in r["changes"][URI])

    eq(edits(1, 0, "Total"), [(1, 0, 5, "Total"), (6, 14, 19, "Total"), (8, 18, 23, "Total"),
                              (18, 17, 23, ":Total")], "rename Count: :Count stays absolute")
    eq(edits(17, col(t, 17, "x"), "y"), [(16, 0, 1, "y"), (17, 17, 18, "y")],
       "rename under a prefix")
    eq(edits(17, col(t, 17, "x"), ":z"), [(16, 0, 1, ":z"), (17, 17, 18, ":z")],
       "rename out of the prefix")
    eq(edits(18, col(t, 18, ":Count"), "Sum"), [(1, 0, 5, "Sum"), (6, 14, 19, "Sum"), (8, 18, 23, "Sum"),
                                                (18, 17, 23, ":Sum")], "rename from an absolute name")
    eq(edits(2, 0, "acc"), [], "the same name")
    prep = c.at("textDocument/prepareRename", URI, 8, col(t, 8, "acc"))
    eq(prep, {"range": span(t, 8, "acc"), "placeholder": "acc"}, "prepareRename")
    refusals = [
        ((10, col(t, 10, "Fputs")), "X", "predefined"),
        ((13, col(t, 13, "rJ")), "X", "predefined"),
        ((11, col(t, 11, "1B")), "X", "local label"),
        ((1, 0), "9lives", "not a symbol"),
        ((1, 0), "a b", "not a symbol"),
        ((1, 0), "", "not a symbol"),
        ((1, 0), "acc", "a symbol already"),
        ((1, 0), "Halt", "predefined"),
        ((1, 0), "A" * 60, "longer than the line buffer"),
        ((10, 2), "X", "no symbol here"),
    ]
    for (line, character), name, why in refusals:
        e = error_of(lambda: c.at("textDocument/rename", URI, line, character, newName=name))
        eq(e.code, -32803, f"rename at {line}:{character} to {name!r}")
        check(why in e.message, f"rename to {name!r}: {e.message!r}")
    e = error_of(lambda: c.at("textDocument/prepareRename", URI, 10, col(t, 10, "Fputs")))
    check("predefined" in e.message, "prepareRename of a predefined name")
    finish(c)


@test
def document_symbols():
    c = server(open_text=FIXTURE)
    got = [(s["name"], s["kind"], s["detail"], s["selectionRange"]["start"]["line"])
           for s in c.request("textDocument/documentSymbol", {"textDocument": {"uri": URI}})]
    eq(got, [("Count", 14, "#0000000000000003  IS", 1), ("acc", 13, "$5  IS", 2),
             ("Msg", 8, "#2000000000000000  BYTE", 5), ("Table", 8, "#2000000000000008  OCTA", 6),
             ("Main", 12, "#0000000000000100  SET", 8), ("pre:x", 14, "#000000000000001f  IS", 16),
             ("Later", 12, "#0000000000000128  SET", 20)], "document symbols")
    finish(c)


@test
def completion():
    c = server(open_text=FIXTURE + "        \n        SET   $1,\n")
    t = FIXTURE

    def labels(line, character):
        r = c.at("textDocument/completion", URI, line, character)
        return {i["label"]: i for i in r["items"]}

    ops = labels(26, 8)
    check({"ADD", "JMP", "OCTA", "GREG", "PREFIX", "SET", "LDA"} <= set(ops), "operation names")
    eq(ops["ADD"]["detail"], "$X,$Y,$Z or $X,$Y,Z", "ADD's operand forms")
    check("#20/21" in ops["ADD"]["documentation"]["value"], "ADD's codes")
    check(ops["IS"]["detail"] == "one expression", "IS's operand form")
    eq(set(labels(9, 9)), set(ops), "completion in a written operation name")
    operands = labels(27, 17)
    for name in ("rJ", "rZZ", "Halt", "StdOut", "Data_Segment", "Count", "acc", "Later", "x"):
        check(name in operands, f"{name} among the operand completions")
    eq(operands["Count"]["detail"], "#0000000000000003 = 3", "a symbol's value")
    eq(operands["acc"]["detail"], "$5", "a register's number")
    check("ADD" not in operands, "no operation names among the operands")
    near = {k for k in labels(12, col(t, 12, "2F")) if k[0].isdigit()}
    eq(near, {"1B", "2F"}, "local labels in reach of line 13")
    near = {k for k in labels(25, col(t, 25, "2B")) if k[0].isdigit()}
    eq(near, {"1B", "2B"}, "local labels in reach of line 26")
    for (line, character), where in (((1, 2), "the label field"), ((0, 5), "a comment line"),
                                     ((3, 0), "the first column of a line without a label"),
                                     ((1, 25), "the comment after the operands")):
        eq(sorted(labels(line, character)), [], f"completion in {where}")
    finish(c)


@test
def predefined_values():
    """The values that completion gives for the predefined names and the
    special registers are the ones qvasm gives them."""
    c = server(open_text="        SET   $1,\n")
    items = c.at("textDocument/completion", URI, 0, 17)["items"]
    finish(c)
    want = {}
    for i in items:
        if i["kind"] == 21 and i.get("documentation", {}).get("value") == "predefined":
            want[i["label"]] = int(i["detail"].split()[0][1:], 16)
        elif i["detail"].startswith("special register "):
            want[i["label"]] = int(i["detail"].split()[-1])
    eq(len(want), 44 + 32, "predefined names and special registers offered")
    names = sorted(want)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "p.qvs")
        with open(src, "w") as f:
            f.write("".join(f"v{k} IS {name}\n" for k, name in enumerate(names)))
        subprocess.run([ARGS.qvasm, "-l", src + ".lst", "-o", src + ".qvo", src], timeout=20,
                       capture_output=True)
        with open(src + ".lst") as f:
            listed = [int(line[1:17], 16) for line in f if line.startswith("(")]
    eq(dict(zip(names, listed)), want, "the values qvasm gives")


@test
def inlay_hints():
    c = server(open_text=FIXTURE, capabilities={"workspace": {"inlayHint": {"refreshSupport": True}}})

    def hints(line0, line1):
        return [(h["position"]["line"], h["position"]["character"], h["label"]) for h in
                c.request("textDocument/inlayHint", {"textDocument": {"uri": URI},
                                                     "range": rng(line0, 0, line1, 0)})]

    end = [len(line) for line in FIXTURE.split("\n")]
    got = hints(5, 12)
    eq(got, [(5, end[5], "...000: 48690a00"),
             (6, end[6], "...008: 00000000  ...00c: 00000003  ...010: xxxxxxxx  ...014: xxxxxxxx"),
             (8, end[8], "...100: e3050003"), (9, end[9], "...104: 23fffe00"),
             (10, end[10], "...108: 00000701"), (11, end[11], "...10c: 25050501  ...110: 5505fffd"),
             (12, end[12], "...114: f0xxxxxx")], "hints of lines 5 to 12")
    eq(hints(23, 23), [(23, end[23], "6e6f7465")], "special data")
    eq(hints(0, 4), [], "lines that assemble nothing")
    c.notify("workspace/didChangeConfiguration", {"settings": {"inlayHints": False}})
    refresh = c._take(lambda m: m.get("method") == "workspace/inlayHint/refresh", 10)
    c.send({"jsonrpc": "2.0", "id": refresh["id"], "result": None})  # the client's reply
    eq(hints(0, 30), [], "inlay hints switched off")
    finish(c)


# ------------------------------------------------------------ formatting

MESSY = ("% messy\n"
         "Main SET $1,2 a comment\n"
         "\tLDA\t$2,Main\n"
         "  BYTE   \"a  b\",1   two\n"
         " SWYM ; SWYM\n"
         "x  IS   5\n")


def apply_edits(text, edits):
    lines = text.split("\n")

    def offset(p):
        before = sum(len(x) + 1 for x in lines[:p["line"]])
        line = lines[p["line"]] if p["line"] < len(lines) else ""
        k, u = 0, 0
        while k < len(line) and u < p["character"]:
            u += 2 if ord(line[k]) > 0xFFFF else 1
            k += 1
        return before + k

    for e in sorted(edits, key=lambda e: (e["range"]["start"]["line"],
                                          e["range"]["start"]["character"]), reverse=True):
        a, b = offset(e["range"]["start"]), offset(e["range"]["end"])
        text = text[:a] + e["newText"] + text[b:]
    return text


def assemble(text, tmp, name):
    """Status, messages and object (past its time stamp) of text as prog.qvs."""
    os.makedirs(os.path.join(tmp, name))
    with open(os.path.join(tmp, name, "prog.qvs"), "w", encoding="utf-8") as f:
        f.write(text)
    p = subprocess.run([ARGS.qvasm, "prog.qvs"], capture_output=True, timeout=20,
                       cwd=os.path.join(tmp, name))
    with open(os.path.join(tmp, name, "prog.qvo"), "rb") as f:
        obj = f.read()
    return p.returncode, p.stderr, obj[8:]


@test
def formatting():
    c = server(open_text=MESSY)
    edits = c.request("textDocument/formatting", {"textDocument": {"uri": URI},
                                                  "options": {"tabSize": 8, "insertSpaces": True}})
    check(edits, "formatting changes a messy file")
    formatted = apply_edits(MESSY, edits)
    with tempfile.TemporaryDirectory() as tmp:
        if ARGS.qvfmt:
            src = os.path.join(tmp, "messy.qvs")
            with open(src, "w") as f:
                f.write(MESSY)
            p = subprocess.run([ARGS.qvfmt, src], capture_output=True, text=True, timeout=10)
            eq(formatted, p.stdout, "the edits give what qvfmt gives")
        eq(assemble(formatted, tmp, "after"), assemble(MESSY, tmp, "before"),
           "the formatted file assembles to the same object and messages")
    check(all(e["range"]["start"]["line"] == e["range"]["end"]["line"] for e in edits),
          "one edit per changed line")
    c.change(URI, 2, [{"text": formatted}])
    c.diagnostics(URI, 2)
    eq(c.request("textDocument/formatting", {"textDocument": {"uri": URI}, "options": {}}), [],
       "a formatted file stays as it is")

    c.change(URI, 3, [{"text": MESSY}])
    c.diagnostics(URI, 3)
    edits = c.request("textDocument/rangeFormatting", {"textDocument": {"uri": URI},
                                                       "range": rng(1, 0, 3, 0), "options": {}})
    eq(sorted({e["range"]["start"]["line"] for e in edits}), [1, 2], "range formatting: lines 1 and 2")
    tabbed = c.request("textDocument/formatting", {"textDocument": {"uri": URI},
                                                   "options": {"tabSize": 8, "insertSpaces": False}})
    check(any("\t" in e["newText"] for e in tabbed), "insertSpaces false: tabs")
    c.notify("workspace/didChangeConfiguration",
             {"settings": {"format": {"opcodeColumn": 10, "operandColumn": 20, "commentColumn": 40,
                                      "useTabs": False}}})
    c.diagnostics(URI)
    wide = apply_edits(MESSY, c.request("textDocument/formatting", {
        "textDocument": {"uri": URI}, "options": {"insertSpaces": False}}))
    eq(wide.split("\n")[1], "Main      SET       $1,2                a comment",
       "columns from the settings, useTabs over insertSpaces")
    for name, text in (("CR LF", MESSY.replace("\n", "\r\n")), ("lone CR", MESSY.replace("\n", "\r", 1))):
        c.change(URI, 9, [{"text": text}])
        c.diagnostics(URI, 9)
        got = apply_edits(text, c.request("textDocument/formatting",
                                          {"textDocument": {"uri": URI}, "options": {}}))
        # After a lone CR the assembler reads on in the same line: the comment line.
        want = wide.split("\n")[1:] if name == "CR LF" else [MESSY.split("\n")[1]] + wide.split("\n")[2:]
        eq(got.replace("\r\n", "\n").replace("\r", "\n").split("\n")[1:], want,
           f"formatting a {name} text")
        check(got.count("\r") == text.count("\r"), f"{name}: the line ends stay")
    c.notify("workspace/didChangeConfiguration",
             {"settings": {"format": {"opcodeColumn": 30, "operandColumn": 20}}})
    e = error_of(lambda: c.request("textDocument/formatting", {"textDocument": {"uri": URI}}))
    check("columns" in e.message, f"columns out of order: {e.message}")
    finish(c)


# ------------------------------------------------------------ memory


@test
def memory_flat():
    """10,000 edits of one document: the memory after the 10,000th is the
    memory after the 1,000th."""
    body = "".join(f"L{k}      ADD   $1,$2,{k % 256}  line {k}\n        JMP   L{k + 1}\n"
                   for k in range(400)) + "L400    SWYM\nMain    SWYM\n"
    c = server(open_text=body)
    version = 1
    rss = {}
    for edit in range(1, 10001):
        version += 1
        # An edit that inserts a digit, and one that takes it out again.
        change = ({"range": rng(3, 18, 3, 18), "text": "7"} if edit % 2 else
                  {"range": rng(3, 18, 3, 19), "text": ""})
        c.change(URI, version, [change])
        if edit % 10 == 0:
            c.diagnostics(URI, version)
            c.notifications("textDocument/publishDiagnostics")
        if edit % 500 == 0:
            c.at("textDocument/hover", URI, 5, 10)
            c.request("textDocument/inlayHint", {"textDocument": {"uri": URI}, "range": rng(0, 0, 900, 0)})
        if edit in (1000, 10000):
            rss[edit] = c.rss_kb()
    growth = rss[10000] - rss[1000]
    if ARGS.v:
        print(f"  resident kB after 1,000 and 10,000 edits: {rss[1000]}, {rss[10000]}")
    if not ARGS.sanitized:
        check(growth <= 256, f"memory grew by {growth} kB from the 1,000th to the 10,000th edit ({rss})")
    finish(c)


def main():
    global ARGS
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--qvasm", required=True)
    ap.add_argument("--qvfmt")
    ap.add_argument("--sanitized", action="store_true",
                    help="the server has the sanitizers: memory figures are not checked")
    ap.add_argument("-k", help="run the tests whose name contains this")
    ap.add_argument("-v", action="store_true")
    ARGS = ap.parse_args()
    passed = failed = 0
    for t in TESTS:
        if ARGS.k and ARGS.k not in t.__name__:
            continue
        start = time.monotonic()
        try:
            t()
            passed += 1
            if ARGS.v:
                print(f"ok {t.__name__} ({time.monotonic() - start:.1f} s)")
        except Exception as e:  # noqa: BLE001
            failed += 1
            print(f"FAIL {t.__name__}: {e}")
            if ARGS.v or not isinstance(e, Failure):
                traceback.print_exc()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
