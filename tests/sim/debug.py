#!/usr/bin/env python3
"""qvsim -i, the interactive debugger, driven through its standard input.

    python3 tests/sim/debug.py --qvasm build/release/qvasm --qvsim build/release/qvsim

The programs are the sources of tests/sim/debug/, assembled once; each case
runs in a fresh directory holding their sources and objects, feeds the
commands one a line and compares the exit status, the standard output (the
program's) and the standard error (the dialogue) byte for byte. The last
line is "N passed, N failed"; the exit status is 1 if any failed.
"""

import argparse
import math
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FIXTURES = Path(__file__).resolve().parent / "debug"
SUM_SOURCE = (FIXTURES / "sum.qvs").read_text().splitlines()
PROMPT = "(qvsim) "

# sum.qvs as loaded: address -> (line, tetra, disassembly).
SUM = {
    0x100: (9, "e3000000", "SETL $0,0"),
    0x104: (10, "e3010003", "SETL $1,3"),
    0x108: (11, "20000001", "ADD $0,$0,$1"),
    0x10c: (12, "25010101", "SUB $1,$1,1"),
    0x110: (13, "5501fffe", "PBP $1,#108"),
    0x114: (14, "ad00fe00", "STO $0,$254,0"),
    0x118: (16, "e3030003", "SETL $3,3"),
    0x11c: (17, "f2020007", "PUSHJ $2,#138"),
    0x120: (18, "21040230", "ADD $4,$2,48"),
    0x124: (19, "2305fe08", "ADDU $5,$254,8"),
    0x128: (20, "a1040502", "STB $4,$5,2"),
    0x12c: (21, "23fffe08", "ADDU $255,$254,8"),
    0x130: (22, "00000701", "TRAP 0,Fputs,StdOut"),
    0x134: (23, "00000000", "TRAP 0,Halt,0"),
    0x138: (26, "4c000007", "BNP $0,#154"),
    0x13c: (27, "fe010004", "GET $1,rJ"),
    0x140: (28, "25030001", "SUB $3,$0,1"),
    0x144: (29, "f302fffd", "PUSHJ $2,#138"),
    0x148: (30, "18000002", "MUL $0,$0,$2"),
    0x14c: (31, "f6040001", "PUT rJ,$1"),
    0x150: (32, "f8010000", "POP 1,0"),
    0x154: (33, "e3000001", "SETL $0,1"),
    0x158: (34, "f8010000", "POP 1,0"),
}


def code(a, mark=None):
    """The instruction line of sum.qvs at `a`; `mark` prefixes it as disassemble does."""
    if a in SUM:
        line, tetra, text = SUM[a]
        pos = f"sum.qvs:{line}"
    else:  # never loaded: zero, TRAP 0,Halt,0
        pos, tetra, text = "?", "00000000", "TRAP 0,Halt,0"
    head = "" if mark is None else ("=> " if mark else "   ")
    return f"{head}#{a:016x} {pos}  {tetra}  {text}\n"


def at(a, source=True):
    """A stop at `a`: its instruction, then its source line."""
    out = code(a)
    if source:
        line = SUM[a][0]
        out += f"{line:5d}  {SUM_SOURCE[line - 1]}\n"
    return out


def listing(first, last, current=9):
    return "".join(("=>" if n == current else "  ") + f"{n:5d}" +
                   (f"  {SUM_SOURCE[n - 1]}" if SUM_SOURCE[n - 1] else "") + "\n"
                   for n in range(first, last + 1))


def value(v, width=8):
    """print's rendering of a value of `width` bytes."""
    import struct
    bits = 8 * width
    v &= (1 << bits) - 1
    signed = v - (1 << bits) if v >> (bits - 1) else v
    out = f"#{v:0{2 * width}x}  signed {signed}  unsigned {v}"
    if width == 8:
        out += "  float " + float_text(struct.unpack(">d", v.to_bytes(8, "big"))[0], 17)
    elif width == 4:
        out += "  float " + float_text(struct.unpack(">f", v.to_bytes(4, "big"))[0], 9)
    return out


def float_text(x, digits):
    if x != x:
        return "-nan" if math.copysign(1, x) < 0 else "nan"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    return f"{x:.{digits}g}"


def start(obj="sum.qvo", first=0x100, source=True):
    return f"qvsim: {obj}: stopped at the start; help lists the commands\n" + at(first, source)


def halted():
    return "The program halted (exit status 0).\n"


def gone(how="halted (exit status 0)"):
    return f"The program is not running: it {how}.\n"


REG_ROW = "{:<5} {}  {}\n"


def regs(name, v):
    signed = v - (1 << 64) if v >> 63 else v
    return REG_ROW.format(name, f"#{v:016x}", signed)


HELP = """\
break [LOCATION]      stop before the instruction there (default @)
delete [N...]         the breakpoints or watchpoints N (default all)
info breakpoints      (i b) the breakpoints and watchpoints
info registers        (i r) locals, globals, special registers
info frame [N]        (i f) the local registers of frame N of where
watch Mn[ADDRESS]     stop after an instruction that changes it
step [N]              run N instructions (default 1)
next                  one instruction, a PUSHJ or PUSHGO to its return
finish                until the current subroutine has returned
continue              until a breakpoint, a watchpoint or the end
print EXPRESSION      its value in hex, decimal and as a float
set TARGET = VALUE    TARGET: $k, rX or Mn[ADDRESS]
where [N]             the (innermost N) frames of the register stack
list [LOCATION]       source lines around @ (again: the next ones)
disassemble [LOCATION] instructions around @, or from LOCATION
help                  this text
quit                  end the session
LOCATION: SYMBOL, FILE:LINE, LINE, #HEX or *EXPRESSION (an address).
EXPRESSION: $k, rX, Mn[EXPRESSION], SYMBOL, @, a number, #HEX, (..), + and -.
"""

# deep.qvs: each level of Down hides n, its rJ and the hole: 24 bytes.
DEEP_POP = ("#0000000000000120 deep.qvs:11  f8000000  POP 0,0\n"
            "   11  1H      POP   0,0\n")


def deep_frame(k, o, n, rj):
    return (f"Frame {k}, #0000000000000118 deep.qvs:9  Down+12, rO = #{o:016x}:\n" +
            regs("$0", n) + regs("$1", rj))


TOTAL = 0x2000000000000000  # Total, at the GREG base $254; Msg at +8
MSG = TOTAL + 8
POOL = 0x4000000000000000
STACK = 0x6000000000000000

# Each case: (name, qvsim arguments after -i, [(command, its answer)], exit
# status, standard output, preparation of the directory or None, the
# dialogue before the first prompt or None for sum.qvo's). The standard
# input is the commands; the expected standard error the dialogue, a prompt
# before each answer, and a prompt and a newline at the end of the input
# unless the last command is quit.
CASES = [
    ("help, and short forms of it", ["sum.qvo"], [
        ("help", HELP),
        ("h", HELP),
    ], 0, "", None, None),

    ("breakpoints: every kind of location, the listing, delete", ["sum.qvo"], [
        ("break Fact", "Breakpoint 1 at #0000000000000138 sum.qvs:26\n"),
        ("b 7", "line 7 has no code; using line 9\nBreakpoint 2 at #0000000000000100 sum.qvs:9\n"),
        ("br sum.qvs:14", "Breakpoint 3 at #0000000000000114 sum.qvs:14\n"),
        ("b *Main+8", "Breakpoint 4 at #0000000000000108 sum.qvs:11\n"),
        ("b #11d", "Breakpoint 5 at #000000000000011c sum.qvs:17\n"),
        ("b *256", "Breakpoint 6 at #0000000000000100 sum.qvs:9\n"),
        ("b", "Breakpoint 7 at #0000000000000100 sum.qvs:9\n"),
        ("b :Fact", "Breakpoint 8 at #0000000000000138 sum.qvs:26\n"),
        ("b 15", "line 15 has no code; using line 16\n"
                 "Breakpoint 9 at #0000000000000118 sum.qvs:16\n"),
        ("b 35", "no code at or after line 35 of sum.qvs\n"),
        ("b 99", "line 99 is past the end of sum.qvs (35 lines)\n"),
        ("b sum.qvs:0", "line numbers start at 1\n"),
        ("b 99999999999999999999999", "line number too large: 99999999999999999999999\n"),
        ("b other.qvs:3", "no source file other.qvs in the object\n"),
        ("b Nowhere", "unknown symbol Nowhere\n"),
        ("b *1+", "an operand is missing\n"),
        ("i b", "Num  What\n"
                "1    breakpoint at #0000000000000138 sum.qvs:26 (Fact)\n"
                "2    breakpoint at #0000000000000100 sum.qvs:9\n"
                "3    breakpoint at #0000000000000114 sum.qvs:14\n"
                "4    breakpoint at #0000000000000108 sum.qvs:11\n"
                "5    breakpoint at #000000000000011c sum.qvs:17\n"
                "6    breakpoint at #0000000000000100 sum.qvs:9\n"
                "7    breakpoint at #0000000000000100 sum.qvs:9\n"
                "8    breakpoint at #0000000000000138 sum.qvs:26 (:Fact)\n"
                "9    breakpoint at #0000000000000118 sum.qvs:16\n"),
        ("delete 2 4 6 7 8 9", "Deleted 2.\nDeleted 4.\nDeleted 6.\nDeleted 7.\nDeleted 8.\n"
                               "Deleted 9.\n"),
        # 4294967297 is 1 modulo 2^32: it must not delete breakpoint 1.
        ("delete 99 x -1 4294967297", "no breakpoint or watchpoint 99\n"
                                      "no breakpoint or watchpoint x\n"
                                      "no breakpoint or watchpoint -1\n"
                                      "no breakpoint or watchpoint 4294967297\n"),
        ("watch M2[Msg+1]", "Watchpoint 10: M2[#2000000000000008] = " + value(0x6e3d, 2) + "\n"),
        ("info breakpoints", "Num  What\n"
                             "1    breakpoint at #0000000000000138 sum.qvs:26 (Fact)\n"
                             "3    breakpoint at #0000000000000114 sum.qvs:14\n"
                             "5    breakpoint at #000000000000011c sum.qvs:17\n"
                             "10   watchpoint M2[#2000000000000008] = #6e3d\n"),
        # The breakpoints left stop the run in address order of reaching them.
        ("c", "Breakpoint 3, sum.qvs:14\n" + at(0x114)),
        ("c", "Breakpoint 5, sum.qvs:17\n" + at(0x11c)),
        ("c", "Breakpoint 1, Fact\n" + at(0x138)),
        ("d", "Deleted all breakpoints and watchpoints.\n"),
        ("info watchpoints", "No breakpoints or watchpoints.\n"),
        ("c", halted()),
    ], 0, "n=6\n", None, None),

    ("a watchpoint stops after the store that changed it; set $k changes the output",
     ["sum.qvo"], [
        ("watch M8[Total]", "Watchpoint 1: M8[#2000000000000000] = " + value(0) + "\n"),
        ("watch M1[Msg+2]", "Watchpoint 2: M1[#200000000000000a] = " + value(0x3f, 1) + "\n"),
        ("c", "Watchpoint 1: M8[#2000000000000000] changed by the instruction at "
              "#0000000000000114 (sum.qvs:14)\n"
              "Old value = " + value(0) + "\nNew value = " + value(6) + "\n" + at(0x118)),
        ("n", at(0x11c)),
        # next over the PUSHJ: 3! comes back in $2.
        ("n", at(0x120)),
        ("p $2", "$2 = " + value(6) + "\n"),
        ("set $2 = 2", "$2 = " + value(2) + "\n"),
        ("c", "Watchpoint 2: M1[#200000000000000a] changed by the instruction at "
              "#0000000000000128 (sum.qvs:20)\n"
              "Old value = " + value(0x3f, 1) + "\nNew value = " + value(0x32, 1) + "\n" +
              at(0x12c)),
        ("c", halted()),
    ], 0, "n=2\n", None, None),

    ("next over a recursive call stops in the same frame", ["sum.qvo"], [
        ("b Fact", "Breakpoint 1 at #0000000000000138 sum.qvs:26\n"),
        ("c", "Breakpoint 1, Fact\n" + at(0x138)),
        ("bt", "#0   #0000000000000138 sum.qvs:26  Fact\n"
               "#1   #000000000000011c sum.qvs:17  Loop+20\n"),
        ("delete 1", "Deleted 1.\n"),
        ("s 3", at(0x144)),
        # Fact(2) and the calls below it return to #148 too, in deeper frames.
        ("next", at(0x148)),
        ("p $2", "$2 = " + value(2) + "\n"),
        ("p $0", "$0 = " + value(3) + "\n"),
        ("where", "#0   #0000000000000148 sum.qvs:30  Fact+16\n"
                  "#1   #000000000000011c sum.qvs:17  Loop+20\n"),
        ("n", at(0x14c)),
        ("n", at(0x150)),
        # next on the POP itself: one step, out to the caller.
        ("nexti", at(0x120)),
        ("p $2", "$2 = " + value(6) + "\n"),
        ("q", ""),
    ], 0, "", None, None),

    ("next and finish stop at breakpoints inside the call", ["sum.qvo"], [
        ("b 17", "Breakpoint 1 at #000000000000011c sum.qvs:17\n"),
        ("c", "Breakpoint 1, sum.qvs:17\n" + at(0x11c)),
        # At the first instruction of the subroutine called.
        ("b Fact", "Breakpoint 2 at #0000000000000138 sum.qvs:26\n"),
        ("ni", "Breakpoint 2, Fact\n" + at(0x138)),
        ("p $0", "$0 = " + value(3) + "\n"),
        ("b 30", "Breakpoint 3 at #0000000000000148 sum.qvs:30\n"),
        # Fact(3) calls Fact(2) before it returns.
        ("finish", "Breakpoint 2, Fact\n" + at(0x138)),
        ("p $0", "$0 = " + value(2) + "\n"),
        ("d 2", "Deleted 2.\n"),
        # Fact(1) gets back from Fact(0) before Fact(2) returns.
        ("finish", "Breakpoint 3, sum.qvs:30\n" + at(0x148)),
        ("p $0", "$0 = " + value(1) + "\n"),
    ], 0, "", None, None),

    ("finish from the innermost call, frame by frame", ["sum.qvo"], [
        ("b 33", "Breakpoint 1 at #0000000000000154 sum.qvs:33\n"),
        ("c", "Breakpoint 1, sum.qvs:33\n" + at(0x154)),
        ("where", "#0   #0000000000000154 sum.qvs:33  Fact+28\n"
                  "#1   #0000000000000144 sum.qvs:29  Fact+12\n"
                  "#2   #0000000000000144 sum.qvs:29  Fact+12\n"
                  "#3   #0000000000000144 sum.qvs:29  Fact+12\n"
                  "#4   #000000000000011c sum.qvs:17  Loop+20\n"),
        # Each caller's registers below its hole: n and the rJ it keeps.
        ("info frame", "Frame 0, #0000000000000154 sum.qvs:33  Fact+28, rO = #6000000000000060:\n" +
                       regs("$0", 0)),
        ("i f 1", "Frame 1, #0000000000000144 sum.qvs:29  Fact+12, rO = #6000000000000048:\n" +
                  regs("$0", 1) + regs("$1", 0x148)),
        ("i f 3", "Frame 3, #0000000000000144 sum.qvs:29  Fact+12, rO = #6000000000000018:\n" +
                  regs("$0", 3) + regs("$1", 0x120)),
        ("info frame 4", "Frame 4, #000000000000011c sum.qvs:17  Loop+20, rO = #6000000000000000:\n" +
                         regs("$0", 6) + regs("$1", 0)),
        ("info frame 5", "no frame 5; where lists them\n"),
        ("info frame x", "info frame takes a frame number\n"),
        ("finish", at(0x148)),
        ("p $2", "$2 = " + value(1) + "\n"),
        ("bt", "#0   #0000000000000148 sum.qvs:30  Fact+16\n"
               "#1   #0000000000000144 sum.qvs:29  Fact+12\n"
               "#2   #0000000000000144 sum.qvs:29  Fact+12\n"
               "#3   #000000000000011c sum.qvs:17  Loop+20\n"),
        ("where 2", "#0   #0000000000000148 sum.qvs:30  Fact+16\n"
                    "#1   #0000000000000144 sum.qvs:29  Fact+12\n"),
        ("fin", at(0x148)),
        ("p $0", "$0 = " + value(2) + "\n"),
        ("finish", at(0x148)),
        ("p $2", "$2 = " + value(2) + "\n"),
        ("finish", at(0x120)),
        ("p $2", "$2 = " + value(6) + "\n"),
        ("backtrace", "#0   #0000000000000120 sum.qvs:18  Loop+24\n"),
        ("where x", "where takes a count of frames\n"),
        ("finish", "finish: @ is not inside a subroutine\n"),
        ("cont", halted()),
    ], 0, "n=6\n", None, None),

    ("frames 300 deep: the callers' registers from the ring and from memory", ["deep.qvo"], [
        ("b 11", "Breakpoint 1 at #0000000000000120 deep.qvs:11\n"),
        ("c", "Breakpoint 1, deep.qvs:11\n" + DEEP_POP),
        ("where 3", "#0   #0000000000000120 deep.qvs:11  Down+20\n"
                    "#1   #0000000000000118 deep.qvs:9  Down+12\n"
                    "#2   #0000000000000118 deep.qvs:9  Down+12\n"),
        ("i f 1", deep_frame(1, 0x6000000000001c10, 1, 0x11c)),
        ("i f 299", deep_frame(299, 0x6000000000000020, 299, 0x11c)),
        ("i f 300", deep_frame(300, 0x6000000000000008, 300, 0x108)),
        ("i f 301", "Frame 301, #0000000000000104 deep.qvs:4  Main+4, rO = #6000000000000000:\n"),
        ("i f 302", "no frame 302; where lists them\n"),
        ("d", "Deleted all breakpoints and watchpoints.\n"),
        ("finish", "#000000000000011c deep.qvs:10  f6040001  PUT rJ,$1\n"
                   "   10          PUT   rJ,$1\n"),
        ("i f 1", deep_frame(1, 0x6000000000001bf8, 2, 0x11c)),
        ("c", halted()),
    ], 0, "", None,
     "qvsim: deep.qvo: stopped at the start; help lists the commands\n"
     "#0000000000000100 deep.qvs:3  e301012c  SETL $1,#12c\n"
     "    3  Main    SET   $1,300\n"),

    ("step, to the end and past it", ["sum.qvo"], [
        ("s", at(0x104)),
        ("step 2", at(0x10c)),
        ("si", at(0x110)),
        ("step 0", "step takes a count of 1 or more\n"),
        ("step -1", "step takes a count of 1 or more\n"),
        ("step x", "step takes a count of 1 or more\n"),
        ("stepi 1000", halted()),
        ("s", gone()),
        ("n", gone()),
        ("finish", gone()),
        ("c", gone()),
        # What the halted machine holds can still be read.
        ("p $0", "$0 = " + value(6) + "\n"),
        ("p @", "@ = " + value(0x134) + "\n"),
        ("quit", ""),
    ], 0, "n=6\n", None, None),

    ("print: every kind of expression and its errors", ["sum.qvo"], [
        ("p $0", "$0 = " + value(1) + "\n"),
        ("print $1", "$1 = " + value(POOL + 8) + "\n"),
        ("p $2", "$2 = " + value(0) + "\n"),
        ("p $254", "$254 = " + value(TOTAL) + "\n"),
        ("p rG", "rG = " + value(254) + "\n"),
        ("p rO", "rO = " + value(STACK) + "\n"),
        ("p rN", "rN = " + value(0x0100000000000000) + "\n"),
        ("p @", "@ = " + value(0x100) + "\n"),
        ("p @+4*2", "unexpected * in the expression\n"),
        ("p @ + 8", "@ + 8 = " + value(0x108) + "\n"),
        ("p Answer", "Answer = " + value(42) + "\n"),
        ("p -Answer", "-Answer = " + value(-42) + "\n"),
        ("p (Answer-2)-(1+#10)", "(Answer-2)-(1+#10) = " + value(23) + "\n"),
        # A label: its value, then the octabyte there.
        ("p Msg", "Msg = " + value(MSG) + "\nM8[Msg] = " + value(0x6e3d3f0a00000000) + "\n"),
        ("p Main", "Main = " + value(0x100) + "\nM8[Main] = " + value(0xe3000000e3010003) + "\n"),
        ("p :Main", ":Main = " + value(0x100) + "\nM8[:Main] = " + value(0xe3000000e3010003) + "\n"),
        ("p Main+4", "Main+4 = " + value(0x104) + "\n"),
        ("p M1[Msg]", "M1[Msg] = " + value(0x6e, 1) + "\n"),
        ("p M2[Msg+1]", "M2[Msg+1] = " + value(0x6e3d, 2) + "\n"),
        ("p M4[Msg+3]", "M4[Msg+3] = " + value(0x6e3d3f0a, 4) + "\n"),
        ("p M8[Msg+7]", "M8[Msg+7] = " + value(0x6e3d3f0a00000000) + "\n"),
        ("p M8[$254]", "M8[$254] = " + value(0) + "\n"),
        ("p M1[M8[Msg-8]+Msg+2]", "M1[M8[Msg-8]+Msg+2] = " + value(0x3f, 1) + "\n"),
        ("p M1[Msg]+1", "M1[Msg]+1 = " + value(0x6f) + "\n"),
        ("p M4[Main]", "M4[Main] = " + value(0xe3000000, 4) + "\n"),
        ("p -1", "-1 = #ffffffffffffffff  signed -1  unsigned 18446744073709551615  float -nan\n"),
        ("p #3ff8000000000000", "#3ff8000000000000 = " + value(0x3ff8000000000000) + "\n"),
        ("p #7ff0000000000000", "#7ff0000000000000 = " + value(0x7ff0000000000000) + "\n"),
        ("p #7ff8000000000000", "#7ff8000000000000 = " + value(0x7ff8000000000000) + "\n"),
        ("p 18446744073709551615", "18446744073709551615 = #ffffffffffffffff  signed -1  "
                                   "unsigned 18446744073709551615  float -nan\n"),
        ("p 18446744073709551616", "number too large: 18446744073709551616\n"),
        ("p #10000000000000000", "number too large: #10000000000000000\n"),
        ("p Nosuch", "unknown symbol Nosuch\n"),
        ("p M3[1]", "unknown symbol M3\n"),
        ("p $256", "no register $256: they are $0 to $255\n"),
        ("p $", "$ needs a register number\n"),
        ("p #", "# needs hexadecimal digits\n"),
        ("p", "no expression\n"),
        ("p 1+", "an operand is missing\n"),
        ("p (1", "missing )\n"),
        ("p 1)", "unexpected ) in the expression\n"),
        ("p M8[1", "missing ] after M8[\n"),
        ("p 1 2", "unexpected 2 in the expression\n"),
        ("p ,", "unexpected , in the expression\n"),
        ("p " + "(" * 100000 + "1" + ")" * 100000, "the expression is nested too deeply\n"),
        ("p " + "-" * 100000 + "1", "the expression is nested too deeply\n"),
        ("p " + "-" * 100 + "1", "-" * 100 + "1 = " + value(1) + "\n"),
    ], 0, "", None, None),

    ("set: registers, special registers by PUT's rules, memory", ["sum.qvo"], [
        ("set rA = 1", "rA = " + value(1) + "\n"),
        ("set rA = #40000", "rA has 18 bits: #0000000000040000 does not fit\n"),
        ("set rN = 0", "rN cannot be set: a PUT to it is illegal\n"),
        ("set rO = 0", "rO cannot be set: a PUT to it is illegal\n"),
        ("set rC = 0", "rC cannot be set: a PUT to it is privileged\n"),
        ("set rL = 5", "rL can only be lowered (it is 2)\n"),
        ("set rL = 1", "rL = " + value(1) + "\n"),
        ("p $1", "$1 = " + value(0) + "\n"),
        ("set rG = 20", "rG must be 32 to 255 and at least rL (1)\n"),
        ("set rG = 250", "rG = " + value(250) + "\n"),
        ("p $250", "$250 = " + value(0) + "\n"),
        # A marginal register becomes local, as an instruction's write makes it.
        ("set $10 = 7", "$10 = " + value(7) + "\n"),
        ("p rL", "rL = " + value(11) + "\n"),
        ("set rZZ = Msg", "rZZ = " + value(MSG) + "\n"),
        ("set M8[Total] = #123", "M8[Total] = " + value(0x123) + "\n"),
        ("set M1[Msg] = #4142", "M1[Msg] = " + value(0x42, 1) + "\n"),
        # Narrower stores change only their bytes (big-endian): #ffffffff0000abcd.
        ("set M4[Total] = -1", "M4[Total] = " + value(0xffffffff, 4) + "\n"),
        ("set M2[Total+7] = #abcd", "M2[Total+7] = " + value(0xabcd, 2) + "\n"),
        ("p M8[Total]", "M8[Total] = " + value(0xffffffff0000abcd) + "\n"),
        ("set M9[1] = 2", "not M1[...], M2[...], M4[...] or M8[...]: M9[1]\n"),
        ("set M8 Total = 2", "not M1[...], M2[...], M4[...] or M8[...]: M8 Total\n"),
        ("set M8[nosuch] = 2", "unknown symbol nosuch\n"),
        ("set foo = 1", "set needs $k, rX or M1..M8[address] before =\n"),
        ("set $1", "set needs TARGET = VALUE\n"),
        ("set $1 = nosuch", "unknown symbol nosuch\n"),
        ("set $300 = 1", "no register $300: they are $0 to $255\n"),
        ("c", halted()),
    ], 0, "B=6\n", None, None),

    ("list, disassemble, info registers", ["sum.qvo"], [
        ("l", listing(4, 13)),
        ("l", listing(14, 23)),
        ("list", listing(24, 33)),
        ("list", listing(34, 35)),
        ("list", "line 36 is past the end of sum.qvs (35 lines)\n"),
        ("list Fact", listing(21, 30)),
        ("list sum.qvs:2", listing(1, 10)),
        ("l 35", listing(30, 35)),
        ("l 99", "line 99 is past the end of sum.qvs (35 lines)\n"),
        ("list Nosuch", "unknown symbol Nosuch\n"),
        ("list Answer", "no source line for #0000000000000028\n"),
        ("disas", "".join(code(a, a == 0x100) for a in range(0xf0, 0x118, 4))),
        ("disassemble Fact", "".join(code(a, False) for a in range(0x138, 0x160, 4))),
        ("disas Nosuch", "unknown symbol Nosuch\n"),
        ("s", at(0x104)),
        # A new @ centres a bare list on it again.
        ("l", listing(5, 14, 10)),
        ("i r", "Local registers (rL = 2):\n" + regs("$0", 0) + regs("$1", POOL + 8) +
                "Global registers (rG = 254):\n" + regs("$254", TOTAL) + regs("$255", 0x100) +
                "Special registers:\n" + regs("rA", 0) + regs("rL", 2) + regs("rG", 254) +
                "".join(regs(n, v) for n, v in [
                    ("rB", 0), ("rD", 0), ("rE", 0), ("rH", 0), ("rJ", 0), ("rM", 0),
                    ("rR", 0), ("rBB", 0), ("rC", 1), ("rN", 0x0100000000000000),
                    ("rO", STACK), ("rS", STACK), ("rI", (1 << 64) - 1), ("rT", 0x8000000500000000),
                    ("rTT", 0x8000000600000000), ("rK", 0), ("rQ", 0), ("rU", 1),
                    ("rV", 0x369C200400000000), ("rF", 0), ("rP", 0), ("rW", 0), ("rX", 0),
                    ("rY", 0), ("rZ", 0), ("rWW", 0), ("rXX", 0), ("rYY", 0), ("rZZ", 0)])),
        ("info", "info takes breakpoints (b), registers (r) or frame (f)\n"),
        ("info frobs", "info takes breakpoints (b), registers (r) or frame (f)\n"),
    ], 0, "", None, None),

    ("a store to a new page past the memory limit is refused; the run goes on",
     ["--memory-limit", "16K", "sum.qvo"], [
        ("set M8[#3000000000000000] = 1", "the memory limit leaves no room for a new page at "
                                          "#3000000000000000\n"),
        ("p M8[#3000000000000000]", "M8[#3000000000000000] = " + value(0) + "\n"),
        ("c", halted()),
    ], 0, "n=6\n", None, None),

    ("a watchpoint deleted by its number no longer stops the run", ["sum.qvo"], [
        ("watch M8[Total]", "Watchpoint 1: M8[#2000000000000000] = " + value(0) + "\n"),
        ("b Fact", "Breakpoint 2 at #0000000000000138 sum.qvs:26\n"),
        ("delete 1", "Deleted 1.\n"),
        ("i b", "Num  What\n2    breakpoint at #0000000000000138 sum.qvs:26 (Fact)\n"),
        ("c", "Breakpoint 2, Fact\n" + at(0x138)),
    ], 0, "", None, None),

    ("a file recorded with its directory is found by its last component", ["nested.qvo"], [
        ("b sum.qvs:14", "Breakpoint 1 at #0000000000000114 nest/sum.qvs:14\n"),
        ("c", "Breakpoint 1, nest/sum.qvs:14\n" + at(0x114).replace("sum.qvs:", "nest/sum.qvs:")),
        ("c", halted()),
    ], 0, "n=6\n", lambda d: ((d / "nest").mkdir(), shutil.copy(d / "sum.qvs", d / "nest")),
     start("nested.qvo").replace("sum.qvs:", "nest/sum.qvs:")),

    ("a start in code without lines: a bare line number has no file", ["data.qvo"], [
        ("b 3", "no current source file: give file:line\n"),
        ("l", "no source line for #2000000000000000\n"),
        ("c", halted()),
    ], 0, "", None,
     "qvsim: data.qvo: stopped at the start; help lists the commands\n"
     "#2000000000000000 ?  fd000000  SWYM 0,0,0\n"),

    ("mistyped commands get a line each; blank lines nothing", ["sum.qvo"], [
        ("frobnicate", "unknown command frobnicate; help lists the commands\n"),
        ("", ""),
        ("   ", ""),
        ("B Fact", "unknown command B; help lists the commands\n"),
        ("watch Total", "not M1[...], M2[...], M4[...] or M8[...]: Total\n"),
        ("watch M8[nosuch]", "unknown symbol nosuch\n"),
        ("watch", "watch needs Mn[ADDRESS]\n"),
        ("p $0", "$0 = " + value(1) + "\n"),
    ], 0, "", None, None),

    ("an error stops the run with status 4; reading goes on", ["err.qvo"], [
        ("s", "#0000000000000104 err.qvs:4  00010000  TRAP 1,0,0\n"
              "    4          TRAP  1,0,0             not a trap of this machine\n"),
        ("c", "qvsim: err.qvo: #0000000000000104 (err.qvs:4): 00010000 TRAP 1,0,0: unknown trap\n"
              "The program stopped with an error (exit status 4).\n"),
        ("n", gone("stopped with an error (exit status 4)")),
        ("p $0", "$0 = " + value(1) + "\n"),
    ], 4, "", None,
     "qvsim: err.qvo: stopped at the start; help lists the commands\n"
     "#0000000000000100 err.qvs:3  e3000001  SETL $0,1\n"
     "    3  Main    SET   $0,1\n"),

    ("the instruction limit ends the run with status 3", ["--limit", "5", "sum.qvo"], [
        ("c", "qvsim: sum.qvo: #0000000000000108 (sum.qvs:11): stopped after 5 instructions"
              " (the limit)\nThe program stopped at the instruction limit (exit status 3).\n"),
        ("s", gone("stopped at the instruction limit (exit status 3)")),
    ], 3, "", None, None),

    ("quitting before the end: status 0, the program's output so far", ["sum.qvo"], [
        ("b 23", "Breakpoint 1 at #0000000000000134 sum.qvs:23\n"),
        ("c", "Breakpoint 1, sum.qvs:23\n" + at(0x134)),
        ("q", ""),
        ("c", None),  # never read
    ], 0, "n=6\n", None, None),

    ("the program reads --stdin's file, not the commands", ["--stdin", "line.txt", "read.qvo"], [
        ("c", halted()),
    ], 0, "a line\n", lambda d: (d / "line.txt").write_text("a line\nand more\n"),
     "qvsim: read.qvo: stopped at the start; help lists the commands\n"
     "#0000000000000100 read.qvs:7  23fffe00  ADDU $255,$254,0\n"
     "    7  Main    LDA   $255,Params\n"),

    ("without --stdin the program's input is empty", ["read.qvo"], [
        ("b 9", "Breakpoint 1 at #0000000000000108 read.qvs:9\n"),
        ("c", "Breakpoint 1, read.qvs:9\n"
              "#0000000000000108 read.qvs:9  40ff0003  BN $255,#114\n"
              "    9          BN    $255,1F           nothing to read\n"),
        ("p $255", "$255 = " + value(-1) + "\n"),
        ("c", halted()),
    ], 0, "", None,
     "qvsim: read.qvo: stopped at the start; help lists the commands\n"
     "#0000000000000100 read.qvs:7  23fffe00  ADDU $255,$254,0\n"
     "    7  Main    LDA   $255,Params\n"),

    ("the source is found beside the object", ["sub/sum.qvo"], [
        ("list 9", listing(4, 13)),
    ], 0, "", lambda d: ((d / "sub").mkdir(), (d / "sum.qvo").rename(d / "sub/sum.qvo"),
                         (d / "sum.qvs").rename(d / "sub/sum.qvs")),
     start("sub/sum.qvo")),

    ("without the source: positions, no lines", ["sum.qvo"], [
        ("l", "cannot read sum.qvs\n"),
        ("b 14", "Breakpoint 1 at #0000000000000114 sum.qvs:14\n"),
        ("c", "Breakpoint 1, sum.qvs:14\n" + at(0x114, False)),
    ], 0, "", lambda d: (d / "sum.qvs").unlink(), start(source=False)),
]


def dialogue(steps, head):
    """The standard input and the expected dialogue of a case."""
    out, quit = head, False
    for command, answer in steps:
        if not quit:
            out += PROMPT + answer
        quit = quit or command.split()[:1] in (["q"], ["quit"])
    if not quit:
        out += PROMPT + "\n"  # the end of the input ends the session
    return "".join(c + "\n" for c, _ in steps), out


def run_case(qvsim, objects, case):
    name, args, steps, status, stdout, prepare, head = case
    commands, expected = dialogue(steps, head if head is not None else start())
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        for f in objects.iterdir():
            shutil.copy(f, d / f.name)
        if prepare:
            prepare(d)
        r = subprocess.run([qvsim, "-i", *args], cwd=d, input=commands.encode(),
                           capture_output=True, timeout=60)
    failures = []
    if r.returncode != status:
        failures.append(f"status {r.returncode}, expected {status}")
    if r.stdout.decode(errors="replace") != stdout:
        failures.append(f"stdout {r.stdout!r}, expected {stdout!r}")
    got = r.stderr.decode(errors="replace")
    if got != expected:
        g, e = got.splitlines(keepends=True), expected.splitlines(keepends=True)
        k = next((i for i, (a, b) in enumerate(zip(g, e)) if a != b), min(len(g), len(e)))
        failures.append(f"dialogue differs at line {k + 1}:\n  got      "
                        f"{g[k] if k < len(g) else '(end)'!r}\n  expected "
                        f"{e[k] if k < len(e) else '(end)'!r}")
    return failures


FOREVER_AT = ("#0000000000000100 forever.qvs:3  f0000000  JMP #100\n"
              "    3  Main    JMP   Main\n")

# An interrupt during a run pauses it at full speed and one instruction at
# a time (with a watchpoint); the session goes on. (name, commands before
# the run, their answers)
PAUSES = [
    ("an interrupt pauses continue", [], ""),
    ("an interrupt pauses continue under a watchpoint", ["watch M8[Main]"],
     PROMPT + "Watchpoint 1: M8[#0000000000000100] = " + value(0xf0000000_00000000) + "\n"),
]


def run_pause(qvsim, objects, case):
    name, before, answers = case
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        for f in objects.iterdir():
            shutil.copy(f, d / f.name)
        p = subprocess.Popen([qvsim, "-i", "forever.qvo"], cwd=d, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for c in before + ["c"]:
            p.stdin.write((c + "\n").encode())
        p.stdin.flush()
        time.sleep(0.5)  # the run is under way
        p.send_signal(signal.SIGINT)
        try:
            out, err = p.communicate(b"p @\nquit\n", timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            return ["no pause"]
    expected = ("qvsim: forever.qvo: stopped at the start; help lists the commands\n" + FOREVER_AT +
                answers + PROMPT + "Paused.\n" + FOREVER_AT + PROMPT + "@ = " + value(0x100) + "\n" +
                PROMPT)
    failures = []
    if p.returncode != 0:
        failures.append(f"status {p.returncode}, expected 0")
    if out or err.decode(errors="replace") != expected:
        failures.append(f"stdout {out!r}, dialogue {err!r}, expected {expected!r}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qvasm", required=True)
    parser.add_argument("--qvsim", required=True)
    args = parser.parse_args()
    args.qvasm, args.qvsim = (str(Path(p).resolve()) for p in (args.qvasm, args.qvsim))
    passed = failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        objects = Path(tmp)
        for src in sorted(FIXTURES.glob("*.qvs")):
            shutil.copy(src, objects / src.name)
            r = subprocess.run([args.qvasm, src.name], cwd=objects, capture_output=True)
            if r.returncode != 0:
                print(f"FAIL: cannot assemble {src.name}: {r.stderr.decode()}")
                return 1
        # sum.qvs assembled under a directory: the object records nest/sum.qvs.
        with tempfile.TemporaryDirectory() as src:
            (Path(src) / "nest").mkdir()
            shutil.copy(FIXTURES / "sum.qvs", Path(src) / "nest")
            r = subprocess.run([args.qvasm, "-o", str(objects / "nested.qvo"), "nest/sum.qvs"],
                               cwd=src, capture_output=True)
        if r.returncode != 0:
            print(f"FAIL: cannot assemble nest/sum.qvs: {r.stderr.decode()}")
            return 1
        for run, case in [(run_case, c) for c in CASES] + [(run_pause, c) for c in PAUSES]:
            failures = run(args.qvsim, objects, case)
            if failures:
                failed += 1
                print(f"FAIL: {case[0]}")
                for f in failures:
                    print("  " + f)
            else:
                passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
