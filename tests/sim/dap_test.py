#!/usr/bin/env python3
"""qvsim --dap, the Debug Adapter Protocol, driven over pipes.

    python3 tests/sim/dap_test.py --qvasm build/release/qvasm --qvsim build/release/qvsim

The programs are the sources of tests/sim/dap/, assembled into a fresh
directory. Each session starts an adapter, sends requests and checks every
response and event in the order they come. The last line is "N passed,
N failed"; the exit status is 1 if any failed.
"""

import argparse
import json
import math
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

FIXTURES = Path(__file__).resolve().parent / "dap"
TIMEOUT = 20

# prog.qvs: the lines with code that the sessions stop at.
LINE_MAIN, LINE_ARG, LINE_CALL, LINE_STORE = 11, 13, 14, 15
LINE_SQ = 29


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def short(v):
    """A register as the variables show it: signed decimal, then hex."""
    v &= (1 << 64) - 1
    s = v - (1 << 64) if v >> 63 else v
    return "%d  #%016x" % (s, v)


def printed(v):
    """An octabyte as evaluate (print) shows it."""
    s = v - (1 << 64) if v >> 63 else v
    x = struct.unpack("<d", struct.pack("<Q", v))[0]
    f = ("-nan" if v >> 63 else "nan") if math.isnan(x) else "%.17g" % x
    return "#%016x  signed %d  unsigned %d  float %s" % (v, s, v, f)


class Adapter:
    def __init__(self, qvsim, cwd, preexec_fn=None):
        self.p = subprocess.Popen([qvsim, "--dap"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                                  preexec_fn=preexec_fn)
        self.seq = 1
        self.messages = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        out = self.p.stdout
        while True:
            length = None
            while True:
                line = out.readline()
                if not line:
                    self.messages.put(None)
                    return
                if line == b"\r\n":
                    break
                name, _, value = line.decode().partition(":")
                if name.lower() == "content-length":
                    length = int(value)
            self.messages.put(json.loads(out.read(length)))

    def raw(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def send(self, command, arguments=None):
        m = {"seq": self.seq, "type": "request", "command": command}
        if arguments is not None:
            m["arguments"] = arguments
        self.seq += 1
        body = json.dumps(m).encode()
        self.raw(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return m["seq"]

    def next(self):
        try:
            m = self.messages.get(timeout=TIMEOUT)
        except queue.Empty:
            raise Failure("no message within %d s" % TIMEOUT)
        check(m is not None, "the adapter closed its output")
        return m

    def response(self, seq, command, success=True):
        m = self.next()
        check(m.get("type") == "response" and m.get("request_seq") == seq and
              m.get("command") == command, "expected the response to %s, got %r" % (command, m))
        check(m["success"] == success,
              "%s: success %r expected: %r" % (command, success, m))
        if not success:
            check(isinstance(m.get("message"), str) and m["message"], "no message: %r" % m)
        return m

    def request(self, command, arguments=None, success=True):
        return self.response(self.send(command, arguments), command, success)

    def error(self, command, arguments=None, contains=""):
        m = self.request(command, arguments, success=False)
        check(contains in m["message"], "%s: %r lacks %r" % (command, m["message"], contains))
        return m

    def event(self, name, **fields):
        m = self.next()
        check(m.get("type") == "event" and m.get("event") == name,
              "expected the %s event, got %r" % (name, m))
        body = m.get("body", {})
        for k, v in fields.items():
            check(body.get(k) == v, "%s event: %s is %r, not %r" % (name, k, body.get(k), v))
        return body

    def output(self, category, text):
        """Output events of `category` that together say `text`."""
        got = ""
        while len(got) < len(text):
            got += self.event("output", category=category)["output"]
        check(got == text, "%s output %r, not %r" % (category, got, text))

    def stopped(self, reason, hit=None):
        body = self.event("stopped", reason=reason, threadId=1)
        if hit is not None:
            check(body.get("hitBreakpointIds") == hit, "hit %r, not %r" % (body, hit))

    def end(self, status):
        self.event("exited", exitCode=status)
        self.event("terminated")

    def top(self):
        """The frames as (name, line) and the innermost frame's source path."""
        frames = self.request("stackTrace", {"threadId": 1})["body"]["stackFrames"]
        return [(f["name"], f["line"]) for f in frames], frames[0].get("source", {}).get("path")

    def variables(self, frame, scope):
        scopes = self.request("scopes", {"frameId": frame})["body"]["scopes"]
        ref = next(s["variablesReference"] for s in scopes if s["name"] == scope)
        got = self.request("variables", {"variablesReference": ref})["body"]["variables"]
        return ref, {v["name"]: v["value"] for v in got}

    def evaluate(self, expression, context="repl"):
        return self.request("evaluate", {"expression": expression, "frameId": 0,
                                         "context": context})["body"]["result"]

    def start(self, program, **launch):
        self.request("initialize", {"adapterID": "qvsim", "linesStartAt1": True})
        self.event("initialized")
        self.request("launch", dict(program=program, **launch))

    def close(self):
        self.request("disconnect")
        self.finish(0)

    def finish(self, status):
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        rc = self.p.wait(timeout=TIMEOUT)
        err = self.p.stderr.read().decode(errors="replace")
        check(rc == status, "exit status %r, not %r; stderr %r" % (rc, status, err))
        check(err == "", "the adapter wrote to its standard error: %r" % err)


# ------------------------------------------------------------ sessions

def session_line_breakpoints(a, d):
    """Line breakpoints, the stack, registers, stepping into and out of Sq,
    a register changed and the output changing with it, the end."""
    a.start(str(d / "prog.qvo"), stdin="in.txt", cwd=str(d))
    src = str(d / "prog.qvs")
    bps = a.request("setBreakpoints", {"source": {"path": src},
                                       "breakpoints": [{"line": 12}, {"line": LINE_SQ}]})
    b1, b2 = bps["body"]["breakpoints"]
    check(b1["verified"] and b1["line"] == LINE_ARG and "no code" in b1["message"], "moved: %r" % b1)
    check(b2["verified"] and b2["line"] == LINE_SQ and b2["source"]["path"] == src, "%r" % b2)
    a.request("configurationDone")
    a.stopped("breakpoint", [b1["id"]])
    threads = a.request("threads")["body"]["threads"]
    check([t["id"] for t in threads] == [1], "threads %r" % threads)
    frames, path = a.top()
    check(frames == [("Main+4", LINE_ARG)] and path == src, "stack %r %r" % (frames, path))
    _, loc = a.variables(0, "Locals")
    check(loc == {"$0": short(2), "$1": short(0x4000000000000008)}, "locals %r" % loc)  # $1: argv
    _, spec = a.variables(0, "Special registers")
    check(spec["rL"] == short(2) and spec["rG"] == short(254) and len(spec) == 32, "special %r" % spec)
    _, glob = a.variables(0, "Globals")
    check(glob["$254"] == short(0x2000000000000000) and len(glob) == 2, "globals %r" % glob)
    _, mem = a.variables(0, "Memory at symbols")
    check(list(mem)[:4] == ["Square", "Msg", "Params", "Buffer"] and mem["Square"] == short(0),
          "memory %r" % mem)

    a.request("stepIn", {"threadId": 1})
    a.stopped("step")
    check(a.top()[0] == [("Main+8", LINE_CALL)], "after a step")
    a.request("stepIn", {"threadId": 1})          # into Sq: a step, not the breakpoint
    a.stopped("step")
    check(a.top()[0] == [("Sq", LINE_SQ), ("Main+8", LINE_CALL)], "in Sq")
    ref, loc = a.variables(0, "Locals")
    check(loc == {"$0": short(2)}, "Sq's locals %r" % loc)
    check(a.variables(1, "Locals")[1] == {"$0": short(2)}, "Main's locals below Sq")
    r = a.request("setVariable", {"variablesReference": ref, "name": "$0", "value": "1+2"})
    check(r["body"]["value"] == short(3), "set %r" % r)
    caller = a.variables(1, "Locals")[0]
    a.error("setVariable", {"variablesReference": caller, "name": "$0", "value": "5"}, "innermost")
    a.request("stepOut", {"threadId": 1})
    a.stopped("step")
    check(a.top()[0] == [("Main+12", LINE_STORE)], "back in Main")
    check(a.evaluate("$1") == printed(9), "$1 after Sq")
    check(a.evaluate("Square") == printed(0x2000000000000000) + "\nM8[Square] = " + printed(0),
          "a label")
    a.request("next", {"threadId": 1})
    a.stopped("step")
    check(a.evaluate("M8[Square]", "hover") == printed(9), "stored")
    a.request("continue", {"threadId": 1})
    a.output("stdout", "sq=9\n")
    a.output("stderr", "hello\n")
    a.end(0)
    a.error("continue", {"threadId": 1}, "ended")
    a.close()


def session_entry_and_functions(a, d):
    """stopOnEntry, function breakpoints, next over a call, no --stdin."""
    a.start(str(d / "prog.qvo"), stopOnEntry=True, args=["x"])
    r = a.request("setFunctionBreakpoints", {"breakpoints": [{"name": "Sq"}, {"name": "Nope"}]})
    sq, nope = r["body"]["breakpoints"]
    check(sq["verified"] and sq["line"] == LINE_SQ, "Sq %r" % sq)
    check(not nope["verified"] and "Nope" in nope["message"], "Nope %r" % nope)
    a.request("configurationDone")
    a.stopped("entry")
    check(a.top()[0] == [("Main", LINE_MAIN)], "at the entry")
    check(a.evaluate("$0") == printed(2), "argc %r" % a.evaluate("$0"))  # the object, "x"
    a.error("stepOut", {"threadId": 1}, "not inside")
    a.request("continue", {"threadId": 1})
    a.stopped("breakpoint", [sq["id"]])
    check(a.top()[0] == [("Sq", LINE_SQ), ("Main+8", LINE_CALL)], "at Sq")
    a.request("setFunctionBreakpoints", {"breakpoints": []})
    a.request("stepOut", {"threadId": 1})
    a.stopped("step")
    check(a.top()[0] == [("Main+12", LINE_STORE)], "out of Sq")
    a.request("continue", {"threadId": 1})
    a.output("stdout", "sq=4\n")
    a.end(0)
    a.close()


def session_next_over_call(a, d):
    a.start(str(d / "prog.qvo"))
    r = a.request("setBreakpoints", {"source": {"path": "prog.qvs"}, "lines": [LINE_CALL]})
    b = r["body"]["breakpoints"][0]
    check(b["verified"] and b["line"] == LINE_CALL, "by the file's name alone: %r" % b)
    a.request("configurationDone")
    a.stopped("breakpoint", [b["id"]])
    a.request("next", {"threadId": 1})
    a.stopped("step")
    check(a.top()[0] == [("Main+12", LINE_STORE)], "over the call")
    check(a.evaluate("$1") == printed(4), "Sq's result")
    a.request("evaluate", {"expression": "set $1 = 7", "context": "repl"})
    a.request("continue", {"threadId": 1})
    a.output("stdout", "sq=7\n")
    a.end(0)
    a.close()


def session_breakpoints_before_launch(a, d):
    """Breakpoints sent before the launch are verified when it loads."""
    a.request("initialize", {"adapterID": "qvsim"})
    a.event("initialized")
    r = a.request("setBreakpoints", {"source": {"path": str(d / "prog.qvs")}, "lines": [LINE_STORE]})
    b = r["body"]["breakpoints"][0]
    check(not b["verified"], "before the launch: %r" % b)
    a.request("launch", {"program": str(d / "prog.qvo")})
    body = a.event("breakpoint", reason="changed")
    check(body["breakpoint"]["id"] == b["id"] and body["breakpoint"]["verified"], "%r" % body)
    a.request("configurationDone")
    a.stopped("breakpoint", [b["id"]])
    a.close()


def session_pause(a, d):
    """Pause of an endless loop, a breakpoint set while it runs, a
    disconnect while it runs."""
    a.start(str(d / "loop.qvo"))
    a.request("configurationDone")
    time.sleep(0.2)
    a.error("stackTrace", {"threadId": 1}, "running")
    a.request("threads")
    a.request("pause", {"threadId": 1})
    a.stopped("pause")
    frames, _ = a.top()
    check(frames[0][1] in (3, 4), "paused in the loop: %r" % frames)
    count = int(a.evaluate("$0").split()[2])
    check(count > 0, "the loop ran")
    a.request("continue", {"threadId": 1})
    r = a.request("setBreakpoints", {"source": {"path": str(d / "loop.qvs")}, "lines": [4]})
    b = r["body"]["breakpoints"][0]
    check(b["verified"] and b["line"] == 4, "%r" % b)
    a.stopped("breakpoint", [b["id"]])
    check(a.top()[0] == [("Main+4", 4)], "at the breakpoint")
    a.request("setBreakpoints", {"source": {"path": str(d / "loop.qvs")}, "lines": []})
    a.request("continue", {"threadId": 1})
    time.sleep(0.1)
    a.close()


def session_error_stop(a, d):
    a.start(str(d / "err.qvo"))
    a.request("configurationDone")
    m = a.event("output", category="stderr")["output"]
    check("err.qvs:4" in m and "TRAP 1,0,0" in m and m.endswith("\n"), "message %r" % m)
    a.end(4)
    a.close()


def session_limit(a, d):
    a.start(str(d / "loop.qvo"), limit=1000)
    a.request("configurationDone")
    m = a.event("output", category="console")["output"]
    check("stopped after 1000 instructions" in m, "limit %r" % m)
    a.end(3)
    a.close()


def session_bad_requests(a, d):
    """Error answers, and the session goes on after each."""
    (d / "bad.qvo").write_bytes(b"not an object file at all\n")
    a.error("launch", {"program": str(d / "prog.qvo")}, "initialize")
    a.error("frobnicate", {}, "initialize")
    a.request("initialize", {"adapterID": "qvsim"})
    a.event("initialized")
    a.error("initialize", {}, "already")
    a.error("frobnicate", {}, "unknown request frobnicate")
    a.error("stackTrace", {"threadId": 1}, "no program")
    a.error("continue", {"threadId": 1}, "no program")
    a.error("pause", {"threadId": 1}, "no program")
    for args, text in [
        ({}, "program"),
        ({"program": 7}, "must be a string"),
        ({"program": str(d / "missing.qvo")}, "cannot open"),
        ({"program": str(d / "bad.qvo")}, ""),
        ({"program": str(d / "prog.qvo"), "args": "x"}, "args"),
        ({"program": str(d / "prog.qvo"), "args": [1]}, "args"),
        ({"program": str(d / "prog.qvo"), "stopOnEntry": "yes"}, "stopOnEntry"),
        ({"program": str(d / "prog.qvo"), "limit": -1}, "limit"),
        ({"program": str(d / "prog.qvo"), "stdin": str(d / "none.txt")}, "cannot open"),
        ({"program": str(d / "prog.qvo"), "cwd": str(d / "nowhere")}, "cannot change"),
    ]:
        a.error("launch", args, text)
    a.request("launch", {"program": str(d / "prog.qvo"), "stopOnEntry": True})
    a.error("launch", {"program": str(d / "prog.qvo")}, "already")
    src = str(d / "prog.qvs")
    a.error("setBreakpoints", {"lines": [3]}, "source.path")
    a.error("setBreakpoints", {"source": {"path": src}, "breakpoints": [{"line": "x"}]}, "line")
    a.error("setBreakpoints", {"source": {"path": src}, "breakpoints": [{"line": 0}]}, "line")
    a.error("setFunctionBreakpoints", {"breakpoints": [{}]}, "name")
    r = a.request("setBreakpoints", {"source": {"path": src}, "lines": [27, 32, 99]})
    moved, past, far = r["body"]["breakpoints"]
    check(moved["verified"] and moved["line"] == LINE_SQ, "27 moves to Sq: %r" % moved)
    check(not past["verified"] and "past the end" in past["message"], "%r" % past)
    check(not far["verified"] and "past the end" in far["message"], "%r" % far)
    r = a.request("setBreakpoints", {"source": {"path": str(d / "other.qvs")}, "lines": [1]})
    check(not r["body"]["breakpoints"][0]["verified"], "a file not in the program")
    a.error("next", {"threadId": 1}, "configurationDone")
    a.request("configurationDone")
    a.stopped("entry")
    a.error("scopes", {"frameId": 99}, "frame")
    a.error("scopes", {"frameId": "x"}, "frameId")
    a.error("variables", {"variablesReference": 99999}, "variables")
    a.error("variables", {}, "variables")
    a.error("evaluate", {"expression": "$300"}, "$0 to $255")
    a.error("evaluate", {"expression": "Nope+1"}, "unknown symbol Nope")
    a.error("evaluate", {"expression": "set $0 2"}, "TARGET = VALUE")
    a.error("evaluate", {"expression": "set rC = 1"}, "privileged")
    spec = a.variables(0, "Special registers")[0]
    a.error("setVariable", {"variablesReference": spec, "name": "rC", "value": "1"}, "privileged")
    a.error("setVariable", {"variablesReference": spec, "name": "rJ", "value": "(("}, "")
    r = a.request("setVariable", {"variablesReference": spec, "name": "rJ", "value": "#100"})
    check(r["body"]["value"] == short(0x100), "rJ %r" % r)
    mem = a.variables(0, "Memory at symbols")[0]
    r = a.request("setVariable", {"variablesReference": mem, "name": "Square", "value": "-1"})
    check(r["body"]["value"] == short(-1), "Square %r" % r)
    check(a.evaluate("M8[Square]") == printed((1 << 64) - 1), "Square set %r" % a.evaluate("M8[Square]"))
    # Bodies that are not requests: a note, no answer, the session goes on.
    for body in [b"{not json", b"[1,2]", b'{"type":"request","command":3,"seq":1}',
                 b"[" * 100000 + b"]" * 100000, b'"\xff\xfe"']:
        a.raw(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        check("not a request" in a.event("output", category="console")["output"], "note")
    a.request("threads")
    a.close()


def session_huge_message(a, d):
    """A body over the limit is skipped unread; the next message is served."""
    a.request("initialize", {"adapterID": "qvsim"})
    a.event("initialized")
    size = (64 << 20) + 1
    writer = threading.Thread(target=a.raw, args=(b"Content-Length: %d\r\n\r\n" % size + b"x" * size,))
    writer.start()
    check("refused a message of %d bytes" % size in a.event("output", category="console")["output"],
          "refused")
    writer.join()
    a.request("threads")
    a.close()


def session_bad_framing(a, d):
    """A header without a usable Content-Length ends the session: exit 1."""
    a.request("initialize", {"adapterID": "qvsim"})
    a.event("initialized")
    a.raw(b"Content-Length: ten\r\n\r\n{}")
    check("Content-Length" in a.event("output", category="console")["output"], "said")
    a.finish(1)


def session_endless_header(a, d):
    a.raw(b"X" * 20000)
    check("too long" in a.event("output", category="console")["output"], "said")
    a.finish(1)


def session_end_of_input(a, d):
    """The client goes away mid-run: the adapter stops the run and exits."""
    a.start(str(d / "loop.qvo"))
    a.request("configurationDone")
    a.finish(0)


def session_requests_while_running(a, d):
    """What a running program allows: breakpoints of both kinds (answered
    at once, applied between runs), no second run; the object named from
    the adapter's directory."""
    a.start("loop.qvo")
    a.request("configurationDone")
    a.error("continue", {"threadId": 1}, "the program is running")
    a.error("next", {"threadId": 1}, "the program is running")
    r = a.request("setBreakpoints", {"source": {"path": str(d / "other.qvs")}, "lines": [1]})
    b = r["body"]["breakpoints"][0]
    check(not b["verified"] and b["message"] == "no code of this file is in the program",
          "another file while running: %r" % b)
    r = a.request("setFunctionBreakpoints", {"breakpoints": [{"name": "Main"}, {"name": "Nope"}]})
    main, nope = r["body"]["breakpoints"]
    check(main["verified"] and main["line"] == 3 and main["source"]["path"] == str(d / "loop.qvs"),
          "Main while running: %r" % main)
    check(not nope["verified"] and nope["message"] == "unknown symbol Nope" and "source" not in nope,
          "Nope while running: %r" % nope)
    # The core gets them between runs; the loop then comes back to Main.
    a.stopped("breakpoint", [main["id"]])
    check(a.top()[0] == [("Main", 3)], "at the function breakpoint")
    a.close()


def session_argument_checks(a, d):
    """Arguments of the wrong type or range: each an error naming it. A
    header besides Content-Length is passed over."""
    a.start(str(d / "prog.qvo"), stopOnEntry=True)
    a.request("configurationDone")
    a.stopped("entry")
    body = json.dumps({"seq": 99, "type": "request", "command": "threads"}).encode()
    a.raw(b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    a.response(99, "threads")
    # 3000000000 is above INT_MAX (and parses as unsigned); -1 below 0.
    a.error("stackTrace", {"startFrame": 3000000000}, "startFrame must be a whole number from 0 to 2147483647")
    a.error("stackTrace", {"levels": -1}, "levels must be a whole number from 0 to 2147483647")
    a.error("stackTrace", {"levels": 1.5}, "levels must be a whole number")
    r = a.request("stackTrace", {"startFrame": 5})["body"]
    check(r == {"stackFrames": [], "totalFrames": 1}, "past the frames: %r" % r)
    src = str(d / "prog.qvs")
    for args, text in [
        ({"source": {"path": src}, "lines": [0]}, "each line must be 1 or more"),
        ({"source": {"path": src}, "lines": [2 ** 31]}, "each line must be 1 or more"),
        ({"source": {"path": src}, "lines": "14"}, "lines must be an array"),
        ({"source": {"path": src}, "breakpoints": {"line": 14}}, "breakpoints must be an array"),
        ({"source": {"path": 7}, "lines": [14]}, "source.path"),
    ]:
        a.error("setBreakpoints", args, text)
    a.error("setFunctionBreakpoints", {"breakpoints": "Sq"}, "setFunctionBreakpoints needs breakpoints")
    r = a.request("setFunctionBreakpoints", {"breakpoints": [{"name": ""}]})
    b = r["body"]["breakpoints"][0]
    check(not b["verified"] and b["message"] == "no location", "an empty name: %r" % b)
    locals_ref = a.variables(0, "Locals")[0]
    globals_ref = a.variables(0, "Globals")[0]
    a.error("setVariable", {"variablesReference": locals_ref, "name": 5, "value": "1"},
            "name must be a string")
    a.error("setVariable", {"variablesReference": locals_ref, "name": "$0", "value": 1},
            "value must be a string")
    a.error("setVariable", {"variablesReference": locals_ref, "name": "", "value": "1"},
            "no register ")
    # Memory is set through its own scope only.
    a.error("setVariable", {"variablesReference": globals_ref, "name": "M8[Square]", "value": "1"},
            "no register M8[Square]")
    check(a.evaluate("M8[Square]") == printed(0), "Square untouched")
    a.error("evaluate", {"expression": 5}, "expression must be a string")
    a.close()


def session_source_paths(a, d):
    """The adapter runs elsewhere: the source is found beside the object,
    and a client's path that does not exist matches by its last component."""
    a.start(str(d / "prog.qvo"), stopOnEntry=True)
    r = a.request("setBreakpoints", {"source": {"path": "/nowhere/prog.qvs"}, "lines": [LINE_CALL]})
    b = r["body"]["breakpoints"][0]
    check(b["verified"] and b["line"] == LINE_CALL and b["source"]["path"] == "/nowhere/prog.qvs",
          "by the last component: %r" % b)
    a.request("configurationDone")
    a.stopped("entry")
    frames, path = a.top()
    check(frames == [("Main", LINE_MAIN)] and path == str(d / "prog.qvs"), "beside: %r %r" % (frames, path))
    a.request("continue", {"threadId": 1})
    a.stopped("breakpoint", [b["id"]])
    a.close()


def session_source_missing(a, d):
    """No source anywhere: the frame names the file as the object records it."""
    lone = d / "lone"
    lone.mkdir(exist_ok=True)
    shutil.copy(d / "prog.qvo", lone / "prog.qvo")
    a.start(str(lone / "prog.qvo"), stopOnEntry=True)
    a.request("configurationDone")
    a.stopped("entry")
    frames, path = a.top()
    check(frames == [("Main", LINE_MAIN)] and path == "prog.qvs", "unfound: %r %r" % (frames, path))
    a.close()


def session_code_without_lines(a, d):
    """A frame in code that has no source line: no source, line and column 0."""
    a.start(str(d / "far.qvo"), stopOnEntry=True)
    a.request("configurationDone")
    a.stopped("entry")
    a.request("stepIn", {"threadId": 1})
    a.stopped("step")
    f = a.request("stackTrace", {"threadId": 1})["body"]["stackFrames"][0]
    check(f == {"id": 0, "name": "Far", "line": 0, "column": 0,
                "instructionPointerReference": "#2000000000000000"}, "no line: %r" % f)
    a.request("continue", {"threadId": 1})
    a.end(0)
    a.close()


def session_deep_frames(a, d):
    """300 frames: a caller's locals from the ring and, far enough out, from
    memory where the ring spilled them."""
    a.start(str(d / "deep.qvo"))
    r = a.request("setBreakpoints", {"source": {"path": str(d / "deep.qvs")}, "lines": [13]})
    b = r["body"]["breakpoints"][0]
    a.request("configurationDone")
    a.stopped("breakpoint", [b["id"]])
    st = a.request("stackTrace", {"threadId": 1, "startFrame": 299, "levels": 2})["body"]
    check(st["totalFrames"] == 302, "frames %r" % st["totalFrames"])
    check([(f["id"], f["name"], f["line"]) for f in st["stackFrames"]] ==
          [(299, "Down+12", 11), (300, "Down+12", 11)], "outer frames %r" % st)
    check(a.variables(0, "Locals")[1] == {"$0": short(0)}, "innermost")
    # Each caller keeps n and the rJ of its PUSHJ: #11c within Down, #108 from Main.
    for frame, n, rj in [(1, 1, 0x11c), (2, 2, 0x11c), (300, 300, 0x108)]:
        got = a.variables(frame, "Locals")[1]
        check(got == {"$0": short(n), "$1": short(rj)}, "frame %d: %r" % (frame, got))
    check(a.variables(301, "Locals")[1] == {}, "Main's $0 is the hole")
    a.error("scopes", {"frameId": 302}, "no frame 302")
    a.request("setBreakpoints", {"source": {"path": str(d / "deep.qvs")}, "lines": []})
    a.request("continue", {"threadId": 1})
    a.end(0)
    a.close()


def session_no_pipes(a, d):
    """Too few file descriptors for the output pipes: the launch fails with
    the reason, the session goes on."""
    a.request("initialize", {"adapterID": "qvsim"})
    a.event("initialized")
    a.error("launch", {"program": str(d / "prog.qvo")}, "cannot make a pipe: Too many open files")
    a.request("threads")
    a.close()


def few_descriptors():
    import resource
    # 0-2, the run's done pipe, the program's stdin: one left, a pipe needs two.
    resource.setrlimit(resource.RLIMIT_NOFILE, (7, 7))


def session_client_gone(qvsim, d):
    """The client closes the adapter's output: the adapter stops on the
    first answer it cannot send, though its input is still open."""
    p = subprocess.Popen([qvsim, "--dap"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=d, restore_signals=False)  # SIGPIPE ignored
    try:
        p.stdout.close()
        body = b'{"seq":1,"type":"request","command":"initialize","arguments":{}}'
        p.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        p.stdin.flush()
        rc = p.wait(timeout=TIMEOUT)
        err = p.stderr.read()
        check(rc == 0 and err == b"", "status %r, stderr %r" % (rc, err))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdin.close()
        p.stderr.close()


SESSIONS = [
    session_line_breakpoints,
    session_entry_and_functions,
    session_next_over_call,
    session_breakpoints_before_launch,
    session_pause,
    session_error_stop,
    session_limit,
    session_bad_requests,
    session_huge_message,
    session_bad_framing,
    session_endless_header,
    session_end_of_input,
    session_requests_while_running,
    session_argument_checks,
    session_source_paths,
    session_source_missing,
    session_code_without_lines,
    session_deep_frames,
    session_no_pipes,
]

# Sessions run from another directory than the fixtures', or with limits.
ELSEWHERE = {session_source_paths, session_source_missing}
LIMITED = {session_no_pipes: few_descriptors}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qvasm", required=True)
    ap.add_argument("--qvsim", required=True)
    o = ap.parse_args()
    qvasm, qvsim = os.path.abspath(o.qvasm), os.path.abspath(o.qvsim)
    passed = failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp).resolve()
        for src in sorted(FIXTURES.glob("*.qvs")):
            shutil.copy(src, d)
            subprocess.run([qvasm, "-o", src.stem + ".qvo", src.name], cwd=d, check=True)
        (d / "in.txt").write_text("hello\n")
        (d / "elsewhere").mkdir()
        for session in SESSIONS:
            a = Adapter(qvsim, d / "elsewhere" if session in ELSEWHERE else d,
                        LIMITED.get(session))
            try:
                session(a, d)
                passed += 1
            except Exception as e:  # noqa: BLE001 - a failed session, told and counted
                failed += 1
                detail = str(e) if isinstance(e, Failure) else traceback.format_exc()
                print("FAIL %s: %s" % (session.__name__, detail))
            finally:
                if a.p.poll() is None:
                    a.p.kill()
                    a.p.wait()
        try:
            session_client_gone(qvsim, d)
            passed += 1
        except Failure as e:
            failed += 1
            print("FAIL session_client_gone: %s" % e)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
