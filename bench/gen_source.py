#!/usr/bin/env python3
"""Writes the benchmark's qvasm sources.

    python3 bench/gen_source.py [--shape S] [--lines N] [--seed S] -o big.qvs

Shapes:
  code    realistic code (the default). A concatenation of parts, each
          introduced by a line directive (so line numbers stay small), each
          with its own PREFIX, a data block in the data segment reached
          through a GREG, and functions that call each other forward and
          backward. Every line is shorter than the default line buffer, every
          relative address stays in range, and the source assembles with
          status 0 and no message.
  labels  N labels of random spelling, defined in random order, each line a
          jump to another of them (forward or backward). No symbol table
          format holds that many names: the run ends with the capacity error
          after every line has been assembled.
  refs    one label that N lines refer to before it is defined.
  long    lines of exactly 1000 characters (assemble them with -b 1024):
          long strings, data lists, expressions and comments.

The same arguments always give the same bytes.
"""

import argparse
import random
import sys

PART_LINES = 25000  # well below 65535 lines, and well below 64K tetras of code

THREE_OPS = ("MUL MULU DIV DIVU ADD ADDU SUB SUBU 2ADDU 4ADDU 8ADDU 16ADDU CMP CMPU "
             "SL SLU SR SRU CSN CSZ CSP CSOD CSNN CSNZ CSNP CSEV ZSN ZSZ ZSP ZSOD "
             "ZSNN ZSNZ ZSNP ZSEV OR ORN NOR XOR AND ANDN NAND NXOR BDIF WDIF "
             "TDIF ODIF MUX SADD MOR MXOR").split()
FLOAT_OPS = "FCMP FUN FEQL FADD FSUB FMUL FCMPE FUNE FEQLE FDIV FREM".split()
FIX_OPS = "FIX FIXU FSQRT FINT".split()
FLOT_OPS = "FLOT FLOTU SFLOT SFLOTU".split()
BRANCHES = ("BN BZ BP BOD BNN BNZ BNP BEV PBN PBZ PBP PBOD PBNN PBNZ PBNP "
            "PBEV").split()
LOADS = ("LDB LDBU LDW LDWU LDT LDTU LDO LDOU LDSF LDHT CSWAP LDUNC LDVTS GO "
         "STB STBU STW STWU STT STTU STO STOU STSF STHT STUNC LDA").split()
CACHE_OPS = "PRELD PREGO STCO SYNCD PREST SYNCID".split()
WYDE_OPS = ("SETH SETMH SETML SETL INCH INCMH INCML INCL ORH ORMH ORML ORL "
            "ANDNH ANDNMH ANDNML ANDNL").split()
SPECIALS = ":rA :rB :rD :rE :rH :rJ :rM :rR :rP :rW :rX :rY :rZ".split()
ROUNDING = ":ROUND_OFF :ROUND_UP :ROUND_DOWN :ROUND_NEAR".split()
WORDS = ("alpha beta gamma delta table count index value total limit next "
         "buffer start finish result error").split()

# Register aliases and constants that every part defines for itself.
ALIASES = [("acc", 3), ("ptr", 4), ("tmp", 5), ("arg", 6), ("ret", 7)]
CONSTS = [("size", 24), ("mask", 255), ("step", 8), ("base", 3), ("bias", 1000)]
DATA_LABELS = [("tab", 0, 40), ("msg", 40, 16), ("wtab", 56, 8), ("ttab", 64, 12),
               ("cnt", 80, 8)]  # name, offset from the part's GREG, size


class Gen:
    def __init__(self, rng, out):
        self.rng = rng
        self.out = out
        self.lines = 0
        self.strings = 0  # numbers the string labels of a part

    def emit(self, text):
        assert len(text) < 72, text
        self.out.write(text)
        self.out.write("\n")
        self.lines += 1

    def stmt(self, label, op, operands=""):
        return f"{label:<8}{op:<7}{operands}".rstrip()

    def line(self, label, op, operands=""):
        self.emit(self.stmt(label, op, operands))

    def reg(self):
        return f"${self.rng.randrange(16)}"

    def alias(self):
        return self.rng.choice(ALIASES)[0]

    def any_reg(self):
        return self.alias() if self.rng.random() < 0.3 else self.reg()

    def small(self):
        r = self.rng.random()
        if r < 0.5:
            return str(self.rng.randrange(256))
        if r < 0.7:
            return f"#{self.rng.randrange(256):x}"
        if r < 0.8:
            return f"'{self.rng.choice('abcxyz09')}'"
        name = self.rng.choice(["size", "step", "base"])  # small enough for +1
        return self.rng.choice([name, f"{name}+1", "(mask*2)&#ff", "mask>>1", "bias/7",
                                "size^#f", "-1&#ff", "~mask&#7f", "(3//4)>>56", "bias%251"])

    def wyde(self):
        r = self.rng.random()
        if r < 0.6:
            return f"#{self.rng.randrange(65536):x}"
        if r < 0.8:
            return str(self.rng.randrange(65536))
        return self.rng.choice(["bias*3", "size<<4|mask", "(bias+size)%500", "-1&#ffff"])

    def data_addr(self):
        name, _, size = self.rng.choice(DATA_LABELS)
        off = self.rng.randrange(0, size, 4 if size % 4 == 0 else 1)
        return name if off == 0 else f"{name}+{off}"

    def instruction(self, part, nfunc):
        """One machine instruction of a randomly chosen operand form."""
        rng = self.rng
        k = rng.randrange(100)
        if k < 30:
            op = rng.choice(THREE_OPS)
            z = self.any_reg() if rng.random() < 0.5 else self.small()
            return op, f"{self.any_reg()},{self.any_reg()},{z}"
        if k < 34:
            return rng.choice(FLOAT_OPS), f"{self.reg()},{self.reg()},{self.reg()}"
        if k < 36:
            op = rng.choice(FIX_OPS)
            if rng.random() < 0.5:
                return op, f"{self.reg()},{self.reg()}"
            return op, f"{self.reg()},{rng.choice(ROUNDING)},{self.reg()}"
        if k < 38:
            op = rng.choice(FLOT_OPS)
            r = rng.random()
            if r < 0.4:
                return op, f"{self.reg()},{self.reg()}"
            if r < 0.7:
                return op, f"{self.reg()},{rng.randrange(1000)}"
            return op, f"{self.reg()},{rng.choice(ROUNDING)},{self.reg()}"
        if k < 40:
            op = rng.choice(["NEG", "NEGU"])
            return op, rng.choice([f"{self.reg()},{self.reg()}", f"{self.reg()},0,{self.small()}",
                                   f"{self.reg()},{rng.randrange(256)}"])
        if k < 55:
            op = rng.choice(LOADS)
            r = rng.random()
            if r < 0.45:
                return op, f"{self.any_reg()},{self.data_addr()}"  # through the GREG
            if r < 0.75:
                return op, f"{self.any_reg()},{self.any_reg()},{self.small()}"
            if r < 0.9:
                return op, f"{self.any_reg()},{self.reg()},{self.reg()}"
            return op, f"{self.any_reg()},{self.reg()}"
        if k < 57:
            op = rng.choice(CACHE_OPS)
            if rng.random() < 0.5:
                return op, f"{rng.randrange(64)},{self.data_addr()}"
            return op, f"{rng.randrange(64)},{self.reg()},{self.small()}"
        if k < 67:
            return rng.choice(WYDE_OPS), f"{self.any_reg()},{self.wyde()}"
        if k < 75:
            r = rng.random()
            if r < 0.4:
                return "SET", f"{self.any_reg()},{self.any_reg()}"
            if r < 0.8:
                return "SET", f"{self.any_reg()},{self.wyde()}"
            k = rng.randrange(4)
            return "SET", f"{rng.choice([f'$(base+{k})', f'base+${k}'])},{self.small()}"
        if k < 79:
            return "GETA", f"{self.reg()},fn{rng.randrange(nfunc)}"
        if k < 82:
            return "GET", f"{self.reg()},{rng.choice(SPECIALS)}"
        if k < 84:
            if rng.random() < 0.5:
                return "PUT", f"{rng.choice(SPECIALS)},{self.reg()}"
            return "PUT", f"{rng.choice(SPECIALS)},{rng.randrange(256)}"
        if k < 86:
            return "PUSHGO", f"{self.reg()},{self.reg()},0"
        if k < 88:
            return "TRAP", rng.choice(["0,:Fputs,:StdOut", "0,:Fgets,:StdIn", "0,:Ftell,3",
                                       "0,:Fwrite,:StdErr", "#10203"])
        if k < 90:
            return rng.choice(["SWYM", "TRIP"]), rng.choice(["", "1,2,3", "0"])
        if k < 92:
            return "LDA", f"{self.reg()},{self.reg()},{self.small()}"
        if k < 94:
            return rng.choice([("SYNC", "0"), ("RESUME", "0"), ("SAVE", "$255,0"),
                               ("UNSAVE", "$255"), ("UNSAVE", "0,$255"), ("POP", "")])
        if k < 96:
            return "JMP", "@+4"
        return "ADD", f"{self.alias()},{self.alias()},size"

    def comment_text(self):
        return " ".join(self.rng.choice(WORDS) for _ in range(self.rng.randrange(1, 5)))

    def plain_line(self, part, nfunc, label=""):
        """A line holding one instruction, maybe several, maybe a comment."""
        rng = self.rng
        r = rng.random()
        if not label and r < 0.05:
            self.emit("")
            return
        if not label and r < 0.12:
            self.emit(f"{rng.choice('%*')} {self.comment_text()}")
            return
        op, operands = self.instruction(part, nfunc)
        text = self.stmt(label, op, operands)
        if r < 0.22:
            last = operands
            for _ in range(rng.randrange(1, 3)):
                mop, mopd = self.instruction(part, nfunc)
                sep = "; " if last else " ; "  # an operation field ends in white space
                cand = f"{text}{sep}{mop} {mopd}".rstrip()
                if len(cand) < 60:
                    text, last = cand, mopd
        elif r < 0.34 and operands:  # a comment needs an operand before it
            cand = f"{text:<30} {self.comment_text()}"
            if len(cand) < 72:
                text = cand
        self.emit(text)

    def function(self, part, index, nfunc, length):
        rng = self.rng
        self.line(f"fn{index}", "GET", "ret,:rJ")
        end = self.lines + length
        while self.lines < end:
            k = rng.random()
            if k < 0.12:  # a loop back to a local label
                body = rng.randrange(1, 8)
                self.plain_line(part, nfunc, "1H")
                for _ in range(body):
                    self.plain_line(part, nfunc)
                self.line("", rng.choice(["PBNZ", "BP", "PBNN"]), f"{self.reg()},1B")
            elif k < 0.22:  # a branch forward to a local label
                digit = rng.choice("2345")
                if rng.random() < 0.7:
                    self.line("", rng.choice(BRANCHES), f"{self.reg()},{digit}F")
                else:
                    self.line("", "JMP", f"{digit}F")
                for _ in range(rng.randrange(1, 6)):
                    self.plain_line(part, nfunc)
                self.plain_line(part, nfunc, f"{digit}H")
            elif k < 0.27:  # a call, forward or backward
                self.line("", "PUSHJ", f"{self.reg()},fn{rng.randrange(nfunc)}")
            elif k < 0.28 and part > 0:  # far back into an earlier part
                self.line("", "JMP", f":p{rng.randrange(part)}:fn0")
            elif k < 0.29:  # a string among the code
                self.line("", "JMP", "6F")
                self.strings += 1
                self.line(f"str{self.strings}" if rng.random() < 0.2 else "", "BYTE",
                          f"\"{self.comment_text()[:30]}\",10,0")
                self.line("6H", "SWYM")
            else:
                self.plain_line(part, nfunc)
        self.line("", "PUT", ":rJ,ret")
        self.line("", "POP", f"{rng.randrange(3)},0")

    def data_block(self, part, nfunc):
        """The part's data, reached through a GREG; sizes as DATA_LABELS says."""
        rng = self.rng
        self.line("", "GREG", "@")
        self.line("tab", "OCTA", ",".join(str(rng.randrange(-9, 10**6)) for _ in range(5)))
        msg = f"part {part} msg"[:13].ljust(13)
        self.line("msg", "BYTE", f"\"{msg}\",10,0,0")
        self.line("wtab", "WYDE", f"1,#ffff,'a',{rng.randrange(65536)}")
        self.line("ttab", "TETRA", f"#{rng.randrange(1 << 32):x},size*step,1<<20")
        self.line("cnt", "OCTA", "0")
        self.line("ptrs", "OCTA", ",".join(f"fn{rng.randrange(nfunc)}" for _ in range(3)))
        for _ in range(rng.randrange(4, 12)):
            r = rng.random()
            if r < 0.4:
                self.line("", "BYTE", f"\"{self.comment_text()[:40]}\",0")
            elif r < 0.6:
                self.line("", "WYDE", ",".join(str(rng.randrange(65536)) for _ in range(4)))
            elif r < 0.8:
                self.line("", "TETRA", ",".join(f"#{rng.randrange(1 << 32):x}" for _ in range(3)))
            else:
                self.line("", "OCTA", f"#{rng.randrange(1 << 64):x},-{rng.randrange(1000)}")
        self.line("", "BSPEC", str(rng.randrange(1, 9)))
        self.line("", "TETRA", f"{part},#{rng.randrange(1 << 32):x}")
        self.line("", "ESPEC")

    def part(self, index, lines):
        rng = self.rng
        self.strings = 0
        self.emit(f"# 1 \"part{index}.qvs\"")
        self.emit(f"% part {index}: data, then code")
        self.line("", "PREFIX", f":p{index}:")
        prev = ":Data_Segment" if index == 0 else f":p{index - 1}:dpos"
        self.line("tpos", "LOC", prev)
        lengths = []
        left = max(lines - 30, 40)
        while left > 0:
            n = min(left, rng.randrange(40, 400))
            lengths.append(n)
            left -= n + 3
        for name, reg in ALIASES:
            self.line(name, "IS", f"${reg}")
        for name, value in CONSTS:
            self.line(name, "IS", str(value))
        self.data_block(index, len(lengths))
        self.line("dpos", "LOC", "tpos")
        if index == 0:
            self.line(":Main", "SETL", "$0,0")
        for f, n in enumerate(lengths):
            self.emit("")
            self.emit(f"% function {f} of part {index}")
            self.function(index, f, len(lengths), n)


def random_names(rng, n):
    """n distinct names of 4 to 10 characters, in random order."""
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789"
    seen = set()
    while len(seen) < n:
        k = rng.randrange(4, 11)
        seen.add(rng.choice(alphabet[:53]) + "".join(rng.choice(alphabet) for _ in range(k - 1)))
    names = sorted(seen)
    rng.shuffle(names)
    return names


def labels_source(rng, out, lines):
    names = random_names(rng, lines)
    out.write("% labels of random spelling in random order\n\tLOC\t#100\nMain\tSWYM\n")
    for name in names:
        out.write(f"{name}\tJMP\t{rng.choice(names)}\n")
    out.write("\tTRAP\t0,Halt,0\n")


# Line numbers above 65535 cannot be recorded: the long sources restart the
# count with a line directive every LINES_PER_FILE lines.
LINES_PER_FILE = 50000


def refs_source(out, lines):
    out.write("% one label waits for every line\n\tLOC\t#100\nMain\tSWYM\n")
    chunk = "\tJMP\tFar\n" * 7 + "\tOCTA\tFar\n"
    for k in range(0, lines, 8):
        if k % LINES_PER_FILE == 0:
            out.write(f'# 1 "refs{k // LINES_PER_FILE}.qvs"\n')
        out.write(chunk if lines - k >= 8 else "\tJMP\tFar\n" * (lines - k))
    out.write("Far\tTRAP\t0,Halt,0\n")


LONG_WIDTH = 1000


def long_source(rng, out, lines):
    """Lines of LONG_WIDTH characters; five kinds in turn."""
    out.write("% lines of 1000 characters\n\tLOC\tData_Segment\nx\tIS\t12345\n")
    out.write("\tGREG\t@\nbuf\tOCTA\t0\n")
    words = "alpha beta gamma delta table count index value total limit".split()
    exprs = ["x&#ffff", "(x+1)*3&#fff", "x>>4", "x%1000", "(buf-@)&#ff", "#ff^x&#ff", "~x&#fff"]

    def items(head, make):  # as many whole items as fit, then a comment
        text = head + make()
        while True:
            item = make()
            if len(text) + 1 + len(item) > LONG_WIDTH - 2:
                return text
            text += "," + item

    for k in range(lines):
        if k % LINES_PER_FILE == 0:
            out.write(f'# 1 "long{k // LINES_PER_FILE}.qvs"\n')
        kind = k % 5
        if kind == 0:  # a long string
            head = "\tBYTE\t\""
            body = "".join(rng.choice("abcdefghij klmnop;,%") for _ in range(LONG_WIDTH - len(head) - 3))
            text = f'{head}{body}",0'
        elif kind == 1:
            text = items("\tOCTA\t", lambda: str(rng.randrange(10**12)))
        elif kind == 2:
            text = items("\tTETRA\t", lambda: f"#{rng.randrange(1 << 32):x}")
        elif kind == 3:
            text = items("\tWYDE\t", lambda: rng.choice(exprs))
        else:  # one instruction and a long comment
            text = "\tADD\t$1,$2,3\t"
            while len(text) < LONG_WIDTH - 12:
                text += rng.choice(words) + " "
        if len(text) < LONG_WIDTH:
            text += " " + "z" * (LONG_WIDTH - len(text) - 1)
        assert len(text) == LONG_WIDTH
        out.write(text + "\n")
    out.write("\tLOC\t#100\nMain\tTRAP\t0,Halt,0\n")


def code_source(rng, out, lines):
    g = Gen(rng, out)
    g.emit("% benchmark source, generated; every part assembles on its own terms")
    g.line("", "LOC", "#100")
    g.line("", "LOCAL", "$40")
    g.line("Big", "GREG", "#123456789abcdef")
    parts = max(1, (lines + PART_LINES - 1) // PART_LINES)
    for p in range(parts):
        g.part(p, min(PART_LINES, lines - p * PART_LINES) if p == parts - 1 else PART_LINES)
    g.line("", "PREFIX", ":")
    g.line("", "TRAP", "0,Halt,0")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--shape", choices=("code", "labels", "refs", "long"), default="code")
    ap.add_argument("--lines", type=int, default=1_000_000, help="about this many lines")
    ap.add_argument("--seed", type=int, default=20240601)
    ap.add_argument("-o", "--output", default="-")
    args = ap.parse_args()
    out = sys.stdout if args.output == "-" else open(args.output, "w", encoding="ascii",
                                                     newline="\n")
    rng = random.Random(args.seed)
    if args.shape == "code":
        code_source(rng, out, args.lines)
    elif args.shape == "labels":
        labels_source(rng, out, args.lines)
    elif args.shape == "refs":
        refs_source(out, args.lines)
    else:
        long_source(rng, out, args.lines)
    out.flush()


if __name__ == "__main__":
    main()
