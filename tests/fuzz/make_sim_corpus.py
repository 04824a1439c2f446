#!/usr/bin/env python3
"""Writes the seed corpus of the simulator's fuzz target and its dictionary.

    python3 tests/fuzz/make_sim_corpus.py [--qvasm PATH]

The programs below are assembled with the built qvasm (by default the first
of build/*/qvasm found); each object becomes one or two seeds, the first
byte the target's settings (see fuzz_qvsim.cpp) and the rest the object.
Raw-code seeds are tetras encoded here. Everything in
tests/fuzz/corpus/qvsim/ is replaced, and tests/fuzz/qvsim.dict rewritten.
"""
import argparse
import pathlib
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = ROOT / "tests" / "fuzz"
OUT = HERE / "corpus" / "qvsim"

# Settings bits of the first byte.
RAW, TRACE, PROFILE, SLICED, SMALL_MEMORY = 1, 2, 4, 8, 16


def slices(k):
    return SLICED | (k << 5)


# name: (source, settings of its seeds)
PROGRAMS = {
    "arith": ("""\
        LOC   #100
Main    SETL  $2,7
        NEG   $3,0,1
        SRU   $4,$3,1         % 2^63 - 1
        ADD   $5,$4,1         % overflows: V in rA
        SUB   $6,$5,1
        MUL   $7,$4,2
        MULU  $8,$3,$3        % rH gets the high half
        GET   $9,rH
        SL    $10,$4,1
        SLU   $11,$3,63
        SR    $12,$5,70
        NEG   $13,0,$5
        CMP   $14,$3,$2
        CMPU  $15,$3,$2
        16ADDU $16,$2,$2
        GET   $17,rA
        TRAP  0,Halt,0
""", [0, TRACE]),
    "divide": ("""\
        LOC   #100
Main    SETL  $2,7
        NEG   $3,0,7
        DIV   $4,$3,2         % floor: -4, remainder 1
        GET   $5,rR
        DIV   $6,$2,0         % divide check
        SETH  $7,#8000
        NEG   $8,0,1
        DIV   $9,$7,$8        % overflow
        PUT   rD,1
        DIVU  $10,$2,3        % (2^64 + 7) / 3
        PUT   rD,5
        DIVU  $11,$2,3        % rD >= Z: the quotient is rD
        DIVU  $12,$2,0
        GET   $13,rA
        TRAP  0,Halt,0
""", [0, PROFILE]),
    "loadstore": ("""\
        LOC   Data_Segment
        GREG  @
Buf     OCTA  #0123456789abcdef,#fedcba9876543210
        LOC   #100
Main    LDB   $2,Buf
        LDBU  $3,Buf+8
        LDW   $4,Buf+10
        LDTU  $5,Buf+12
        LDO   $6,Buf+3        % the address is aligned down
        NEG   $7,0,200
        STB   $7,Buf          % overflows a byte: V
        STWU  $7,Buf+2
        STT   $6,Buf+4
        STO   $7,Buf+8
        STCO  9,Buf+8
        LDHT  $8,Buf
        STHT  $8,Buf+12
        SETH  $9,#3ff0
        STSF  $9,Buf
        LDSF  $10,Buf
        PUT   rP,$0
        LDO   $11,Buf+8
        PUT   rP,$11
        CSWAP $12,Buf+8
        CSWAP $13,Buf+8
        LDUNC $14,Buf
        STUNC $14,Buf+8
        PRELD 7,Buf
        SYNCD 7,Buf
        TRAP  0,Halt,0
""", [0, TRACE | PROFILE]),
    "branches": ("""\
        LOC   #100
Main    SETL  $2,10
        SETL  $3,0
1H      ADD   $3,$3,$2
        SUB   $2,$2,1
        PBP   $2,1B
        BZ    $2,2F
        SETL  $4,99
2H      CSN   $5,$3,$2
        CSZ   $6,$2,$3
        ZSNN  $7,$3,5
        ZSEV  $8,$3,$3
        BOD   $3,3F
        BEV   $3,3F
        JMP   Main
3H      GETA  $9,4F
        GO    $10,$9,0
4H      BNN   $3,5F
        SWYM
5H      TRAP  0,Halt,0
""", [0, slices(1)]),
    "recursion": ("""\
% Fibonacci by the double recursion: deep enough for the ring to spill.
        LOC   #100
Main    SETL  $1,12
        PUSHJ $0,Fib
        SETL  $1,120
        PUSHJ $0,Deep
        TRAP  0,Halt,0
Fib     CMP   $1,$0,2
        BN    $1,1F
        GET   $1,rJ
        SUB   $3,$0,1
        PUSHJ $2,Fib
        SUB   $4,$0,2
        PUSHJ $3,Fib
        ADD   $0,$2,$3
        PUT   rJ,$1
1H      POP   1,0
% Each level keeps three locals: 120 levels hold 480 octabytes.
Deep    BZ    $0,1F
        GET   $1,rJ
        SET   $2,$0
        SUB   $4,$0,1
        PUSHJ $3,Deep
        PUT   rJ,$1
1H      POP   0,0
""", [0, TRACE]),
    "saveunsave": ("""\
        LOC   #100
Main    SETL  $2,#22
        PUT   rB,1
        PUT   rM,6
        SETML $9,3            % round down
        PUT   rA,$9
        SETL  $254,#5678
        SAVE  $255,0
        SETL  $0,77
        SETL  $254,0
        PUT   rM,0
        UNSAVE $255
        GET   $3,rM
        PUSHJ $4,Sub
        TRAP  0,Halt,0
Sub     SETL  $5,5
        SAVE  $255,0
        SET   $254,$255
        UNSAVE $254
        POP   0,0
""", [0, TRACE]),
    "trips": ("""\
% Handlers for TRIP (#00) and V (#20); D has the default one.
        LOC   #00
        GET   $255,rB
        RESUME 0
        LOC   #20
        GET   $255,rB
        RESUME 0
        LOC   #100
Main    NEG   $2,0,1
        SRU   $2,$2,1
        SETL  $3,#C000        % D and V enabled
        PUT   rA,$3
        ADD   $4,$2,1
        GET   $5,rA
        TRIP  5,2,9
        DIV   $6,$2,0
        GET   $7,rA
        TRAP  0,Halt,0
""", [0, TRACE, PROFILE]),
    "resume": ("""\
% RESUME with resume code 0 (the instruction in rX runs, then rW) and
% code 2 ($X := rZ, then rA takes the events in bits 40..47 of rX).
        LOC   #100
Main    SETL  $16,0           % $16 local: RESUME may set it
        GETA  $2,1F
        PUT   rW,$2
        SETML $3,#e30e        % SETL $14,7
        INCL  $3,7
        PUT   rX,$3
        RESUME 0
1H      GETA  $2,2F
        PUT   rW,$2
        SETH  $3,#0200
        INCMH $3,#0040        % events: V
        INCML $3,#0010        % X = $16
        PUT   rX,$3
        PUT   rZ,99
        RESUME 0
2H      GET   $4,rA
        SETH  $3,#0100        % resume code 1
        INCML $3,#2003        % ADD $3,$6,$7 on rY and rZ
        INCL  $3,#0607
        PUT   rX,$3
        GETA  $2,3F
        PUT   rW,$2
        RESUME 0
3H      TRAP  0,Halt,0
""", [0, TRACE]),
    "float": ("""\
        LOC   #100
Main    FLOT  $2,3
        FLOT  $3,0,2
        FDIV  $4,$2,$3
        FMUL  $5,$4,$4
        FADD  $6,$5,$2
        FSUB  $7,$6,$6
        FSQRT $8,$2
        NEG   $9,0,1
        FLOT  $10,$9
        FSQRT $11,$10         % invalid
        FDIV  $12,$2,$7       % division by zero
        FIX   $13,$4
        FIXU  $14,1,$4
        FINT  $15,3,$4
        FREM  $16,$2,$3
        FCMP  $17,$2,$3
        FUN   $18,$11,$2
        FEQL  $19,$2,$2
        SETH  $20,#3f00
        PUT   rE,$20
        FCMPE $21,$2,$3
        FEQLE $22,$2,$3
        FUNE  $23,$2,$11
        SFLOT $24,$9
        SFLOTU $25,$9
        FLOTU $26,$9
        SETH  $27,#7fe0
        FMUL  $28,$27,$27     % overflow
        SETL  $29,1
        FMUL  $30,$29,$29     % underflow
        FIX   $31,$28         % float-to-fix overflow
        FSQRT $32,5,$2        % Y = 5: no rounding mode
        TRAP  0,Halt,0
""", [0, PROFILE]),
    "syscalls": ("""\
        LOC   Data_Segment
        GREG  @
Hello   BYTE  "hello",#a,0
Wide    WYDE  "wide",#a,0
Name    BYTE  "no-such-file",0
Buf     OCTA  0,0,0,0
Open    OCTA  Name,TextRead
Read    OCTA  Buf,16
Gets    OCTA  Buf,20
Write   OCTA  Hello,6
        LOC   #100
Main    LDA   $255,Hello
        TRAP  0,Fputs,StdOut
        LDA   $255,Wide
        TRAP  0,Fputws,StdErr
        LDA   $255,Write
        TRAP  0,Fwrite,StdErr
        LDA   $255,Read
        TRAP  0,Fread,StdIn
        LDA   $255,Gets
        TRAP  0,Fgets,StdIn
        TRAP  0,Fgetws,StdIn
        LDA   $255,Open
        TRAP  0,Fopen,3
        TRAP  0,Fclose,3
        SET   $255,0
        TRAP  0,Fseek,StdIn
        TRAP  0,Ftell,StdIn
        TRAP  0,Fclose,StdIn
        TRAP  0,Fgets,StdIn
        TRAP  0,Fputs,9
        TRAP  0,Halt,0
""", [0, TRACE]),
    "getput": ("""\
        LOC   #100
Main    GET   $2,rC
        GET   $3,rU
        GET   $4,rI
        GET   $5,rN
        GET   $6,rO
        GET   $7,rS
        GET   $8,rL
        GET   $9,rG
        GET   $10,rV
        GET   $11,rT
        PUT   rL,5
        PUT   rG,200
        SET   $201,9
        PUT   rG,250
        GET   $12,rG
        PUT   rM,#ff
        MUX   $13,$2,$3
        PUT   rC,0            % privileged
        TRAP  0,Halt,0
""", [0, TRACE]),
    "bytewise": ("""\
        LOC   #100
Main    SETH  $2,#0102
        INCMH $2,#0304
        INCML $2,#0506
        INCL  $2,#0708
        NEG   $3,0,1
        BDIF  $4,$2,$3
        WDIF  $5,$3,$2
        TDIF  $6,$3,$2
        ODIF  $7,$3,$2
        SADD  $8,$3,$2
        MOR   $9,$2,#01
        MXOR  $10,$2,$3
        AND   $11,$2,$3
        ORN   $12,$2,$3
        NAND  $13,$2,$3
        NXOR  $14,$2,$3
        ANDNH $3,#ffff
        ORML  $3,#1234
        SETMH $15,#beef
        TRAP  0,Halt,0
""", [0, PROFILE]),
    "deadloop": ("""\
        LOC   #100
Main    INCL  $2,1
        JMP   Main
""", [0, slices(4)]),
    "memory": ("""\
% Stores one octabyte in each of many pages: the memory limit stops it.
        LOC   #100
Main    SETH  $2,#2000
        SETL  $3,1
1H      STO   $3,$2,0
        INCL  $2,#1000
        SUB   $3,$3,1
        JMP   1B
""", [SMALL_MEMORY, 0]),
    "errors": ("""\
% An unknown trap ends the run with an error.
        LOC   #100
Main    SETL  $2,1
        TRAP  1,2,3
""", [0, TRACE]),
    "privileged": ("""\
% A load from a negative address is privileged.
        LOC   #100
Main    SETH  $2,#8000
        LDO   $3,$2,0
        TRAP  0,Halt,0
""", [0]),
}

OPCODES = {
    "TRAP": 0x00, "FIX": 0x05, "FLOT": 0x08, "FDIV": 0x14, "FSQRT": 0x15, "MUL": 0x18,
    "DIV": 0x1C, "ADD": 0x20, "SUB": 0x24, "SL": 0x38, "BZ": 0x42, "BP": 0x44, "PBNZ": 0x5A,
    "LDO": 0x8C, "GO": 0x9E, "STO": 0xAC, "PUSHGO": 0xBE, "OR": 0xC0, "MOR": 0xDC,
    "SETH": 0xE0, "SETL": 0xE3, "INCL": 0xE7, "JMP": 0xF0, "PUSHJ": 0xF2, "GETA": 0xF4,
    "PUT": 0xF6, "POP": 0xF8, "RESUME": 0xF9, "SAVE": 0xFA, "UNSAVE": 0xFB, "SYNC": 0xFC,
    "SWYM": 0xFD, "GET": 0xFE, "TRIP": 0xFF,
}
RA, RW, RX, RG, RL = 21, 24, 25, 19, 20


def op(name, x=0, y=0, z=0, imm=False):
    """One tetra; imm picks the odd (immediate or backward) variant."""
    return struct.pack(">BBBB", OPCODES[name] + imm, x, y, z)


def wide(name, x, yz, back=False):
    return op(name, x, yz >> 8, yz & 0xFF, back)


HALT = op("TRAP")

# name: (settings, code at #100)
RAW_SEEDS = {
    "raw-halt": (0, HALT),
    "raw-loop": (TRACE, op("SETL", 2, 0, 50) + op("SUB", 2, 2, 1, True)
                 + wide("PBNZ", 2, 0xFFFF, True) + HALT),
    "raw-overflow-trip": (TRACE, op("SETL", 3, 0x40, 0) + op("PUT", RA, 0, 3)
                          + op("SETH", 2, 0x7F, 0xFF) + op("ADD", 4, 2, 2) + HALT),
    "raw-divide": (PROFILE, op("SETL", 2, 0, 9) + op("DIV", 3, 2, 0, True)
                   + op("DIV", 4, 2, 2) + HALT),
    "raw-push-pop": (TRACE, op("SETL", 5, 0, 3) + wide("PUSHJ", 4, 2) + HALT
                     + op("ADD", 0, 0, 1, True) + op("POP", 1, 0, 0)),
    "raw-push-deep": (slices(3), wide("PUSHJ", 200, 0)),
    "raw-save-unsave": (TRACE, op("SETL", 3, 0, 7) + op("SAVE", 255) + op("SETL", 0, 0, 1)
                        + op("UNSAVE", 0, 0, 255) + HALT),
    "raw-store-load": (0, op("SETH", 1, 0x20, 0) + op("SETL", 2, 0x12, 0x34)
                       + op("STO", 2, 1, 8, True) + op("LDO", 3, 1, 8, True) + HALT),
    "raw-memory": (SMALL_MEMORY, op("SETH", 1, 0x20, 0) + op("STO", 1, 1, 0, True)
                   + op("INCL", 1, 0x10, 0) + wide("JMP", 0xFF, 0xFFFE, True)),
    "raw-fputs": (0, wide("GETA", 255, 3) + op("TRAP", 0, 7, 1) + HALT + b"hi\n\0"),
    "raw-float": (PROFILE, op("FLOT", 2, 0, 2, True) + op("FSQRT", 3, 0, 2)
                  + op("FDIV", 4, 2, 0) + op("FIX", 5, 0, 4) + HALT),
    "raw-resume": (TRACE, op("GETA", 2, 0, 3) + op("PUT", RW, 0, 2) + op("RESUME") + HALT),
    "raw-trip": (0, op("TRIP", 1, 2, 3) + HALT),
    "raw-illegal": (0, op("SYNC", 0, 0, 9)),
    "raw-put-rg": (TRACE, op("PUT", RG, 0, 40, True) + op("SETL", 41, 0, 1)
                   + op("PUT", RL, 0, 1, True) + op("PUT", RG, 0, 0xFF, True) + HALT),
    "raw-jump-negative": (0, op("SETH", 2, 0x80, 0) + op("GO", 3, 2, 0, True)),
    "raw-quoted": (0, op("SETL", 2, 0, 1) + b"\x98\x00\x00\x01" + HALT),
    "raw-limit": (slices(7), wide("JMP", 0, 0)),
}

DICTIONARY = [
    # records
    b"\x98\x00\x00\x01", b"\x98\x01\x00\x01", b"\x98\x01\x20\x01", b"\x98\x01\x00\x02",
    b"\x98\x02\x01\x00", b"\x98\x03\x00\x01", b"\x98\x04\x00\x01", b"\x98\x05\x00\x18",
    b"\x98\x06\x00\x01", b"\x98\x07\x00\x01", b"\x98\x08\x00\x00", b"\x98\x09\x01\x01",
    b"\x98\x0a\x00\xff", b"\x98\x0a\x00\x20", b"\x98\x0b\x00\x00", b"\x98\x0c\x00\x05",
    # addresses
    b"\x00\x00\x01\x00", b"\x20\x00\x00\x00", b"\x40\x00\x00\x00", b"\x60\x00\x00\x00",
    b"\x80\x00\x00\x00",
    # common instructions
    HALT, op("TRAP", 0, 0, 1), op("TRAP", 0, 7, 1), op("TRAP", 0, 3, 0), op("TRAP", 0, 1, 3),
    op("SETL", 1, 0, 1), op("SETH", 1, 0x20, 0), op("SETH", 1, 0x60, 0),
    op("INCL", 1, 0, 8), op("ADD", 1, 1, 1), op("SUB", 1, 1, 1, True), op("MUL", 1, 1, 1),
    op("DIV", 1, 1, 0, True), op("STO", 1, 1, 0, True), op("LDO", 1, 1, 0, True),
    op("PUT", RA, 0, 0xFF, True), op("GET", 1, 0, RA), op("PUT", RG, 0, 32, True),
    op("PUT", RL, 0, 0, True), op("PUT", RX, 0, 1), op("PUT", RW, 0, 1),
    wide("PUSHJ", 4, 2), op("POP", 1, 0, 0), op("SAVE", 255), op("UNSAVE", 0, 0, 255),
    op("RESUME"), op("TRIP"), wide("JMP", 0xFF, 0xFFFF, True), wide("BP", 1, 0xFFFF, True),
    op("GO", 1, 1, 0, True), op("PUSHGO", 4, 1, 0, True), op("FLOT", 1, 0, 1), op("FDIV", 1, 1, 1),
    op("SWYM"), op("SYNC", 0, 0, 8),
    # rX with resume codes 0, 1 and 2
    b"\x00\x00\x00\x00", b"\x01\x00\x00\x00", b"\x02\x00\x00\x00", b"\x80\x00\x00\x00",
]
# the special registers' numbers, as the byte of a PUT or GET
DICTIONARY += [bytes([k]) for k in range(32)]


def find_qvasm():
    for p in sorted((ROOT / "build").glob("*/qvasm")):
        if p.is_file():
            return p
    sys.exit("make_sim_corpus.py: no build/*/qvasm; give --qvasm PATH")


def assemble(qvasm, name, source):
    with tempfile.TemporaryDirectory() as d:
        src = pathlib.Path(d) / (name + ".qvs")
        src.write_text(source)
        r = subprocess.run([str(qvasm), src.name], cwd=d, capture_output=True, text=True)
        if r.returncode != 0 or r.stderr:
            sys.exit("make_sim_corpus.py: %s did not assemble cleanly:\n%s" % (name, r.stderr))
        return (pathlib.Path(d) / (name + ".qvo")).read_bytes()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--qvasm", type=pathlib.Path)
    qvasm = (ap.parse_args().qvasm or find_qvasm()).resolve()
    OUT.mkdir(parents=True, exist_ok=True)
    for old in OUT.iterdir():
        old.unlink()
    for name, (source, settings) in PROGRAMS.items():
        obj = assemble(qvasm, name, source)
        obj = obj[:4] + b"\0\0\0\0" + obj[8:]  # no time stamp: the same bytes each time
        for k, flags in enumerate(settings):
            (OUT / ("%s-%d" % (name, k))).write_bytes(bytes([flags]) + obj)
    for name, (flags, code) in RAW_SEEDS.items():
        (OUT / name).write_bytes(bytes([flags | RAW]) + code)
    lines = ['"' + "".join("\\x%02x" % b for b in t) + '"' for t in dict.fromkeys(DICTIONARY)]
    (HERE / "qvsim.dict").write_text("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
