"""An independent model of the machine's integer, bitwise, byte-wise, wyde
and conditional-set operations, for checking the simulator.

Every operation is written from its definition on mathematical integers:
operands are read as unsigned (u) or two's-complement signed (s) numbers,
the true result is computed with Python's unbounded integers, and only then
reduced modulo 2^64 and compared with the representable range to decide the
events.  Nothing here copies the bit tricks a C implementation would use, so
that a shared misconception is unlikely.

Operands and results are octabytes given as integers 0 <= v < 2^64.  Each
operation returns an Outcome: the value of $X, the second result where the
operation has one (rH for MULU, rR for DIV and DIVU), and the event bits it
raises (bits of rA: V = #40, D = #80).
"""

from typing import NamedTuple, Optional

TWO64 = 1 << 64
TWO63 = 1 << 63
MASK = TWO64 - 1

V_BIT = 0x40  # integer overflow
D_BIT = 0x80  # integer divide check


def u(v):
    """The octabyte v as an unsigned number."""
    return v % TWO64


def s(v):
    """The octabyte v as a two's-complement signed number."""
    v %= TWO64
    return v - TWO64 if v >= TWO63 else v


def fits_signed(n):
    return -TWO63 <= n < TWO63


class Outcome(NamedTuple):
    x: int
    aux: Optional[int] = None  # rH (MULU) or rR (DIV, DIVU)
    events: int = 0


def signed_result(n):
    """A true signed result n: stored modulo 2^64, V if it does not fit."""
    return Outcome(u(n), None, 0 if fits_signed(n) else V_BIT)


# ---------------------------------------------------------------- arithmetic


def op_mul(y, z):
    return signed_result(s(y) * s(z))


def op_mulu(y, z):
    p = u(y) * u(z)
    return Outcome(p % TWO64, p // TWO64)


def op_div(y, z):
    yv, zv = s(y), s(z)
    if zv == 0:
        return Outcome(0, u(yv), D_BIT)
    if yv == -TWO63 and zv == -1:  # the one quotient that does not fit
        return Outcome(u(-TWO63), 0, V_BIT)
    q = yv // zv  # Python's // rounds toward minus infinity
    return Outcome(u(q), u(yv - q * zv))


def op_divu(d, y, z):
    """DIVU with rD = d: the dividend is d*2^64 + y."""
    d, y, z = u(d), u(y), u(z)
    if d >= z:
        return Outcome(d, y)
    n = d * TWO64 + y
    return Outcome(n // z, n % z)


def op_add(y, z):
    return signed_result(s(y) + s(z))


def op_sub(y, z):
    return signed_result(s(y) - s(z))


def scaled_addu(k):
    def op(y, z):
        return Outcome(u(k * u(y) + u(z)))
    return op


def op_addu(y, z):
    return Outcome(u(u(y) + u(z)))


def op_subu(y, z):
    return Outcome(u(u(y) - u(z)))


def compare(a, b):
    return Outcome(u((a > b) - (a < b)))


def op_cmp(y, z):
    return compare(s(y), s(z))


def op_cmpu(y, z):
    return compare(u(y), u(z))


def op_neg(ybyte, z):
    """NEG: Y is the byte of the instruction, never a register."""
    return signed_result(ybyte - s(z))


def op_negu(ybyte, z):
    return Outcome(u(ybyte - u(z)))


def op_sl(y, z):
    amount = u(z)
    if amount >= 64:
        # The true product of a nonzero value by 2^amount is beyond any
        # octabyte; avoid building 2^(2^63).
        return Outcome(0, None, V_BIT if s(y) != 0 else 0)
    n = s(y) * 2 ** amount
    return Outcome(u(n), None, 0 if fits_signed(n) else V_BIT)


def op_slu(y, z):
    amount = u(z)
    return Outcome(0 if amount >= 64 else u(u(y) * 2 ** amount))


def op_sr(y, z):
    # For amounts of 64 and more the floor is 0 or -1, as for 64 itself.
    return Outcome(u(s(y) // 2 ** min(u(z), 64)))


def op_sru(y, z):
    return Outcome(u(y) // 2 ** min(u(z), 64))


# ---------------------------------------------------------------- bitwise


def bitwise(f):
    """f(a, b) on non-negative integers; NOT is the complement within 64 bits."""
    def op(y, z):
        return Outcome(f(u(y), u(z)) & MASK)
    return op


def bit_not(a):
    return MASK - a


BITWISE = {
    "OR": lambda a, b: a | b,
    "ORN": lambda a, b: a | bit_not(b),
    "NOR": lambda a, b: bit_not(a | b),
    "XOR": lambda a, b: a ^ b,
    "AND": lambda a, b: a & b,
    "ANDN": lambda a, b: a & bit_not(b),
    "NAND": lambda a, b: bit_not(a & b),
    "NXOR": lambda a, b: bit_not(a ^ b),
}


# ---------------------------------------------------------------- byte-wise


def pieces(v, width):
    """The unsigned fields of `width` bits, least significant first."""
    return [(v >> (width * i)) % (1 << width) for i in range(64 // width)]


def join(fields, width):
    return sum(f << (width * i) for i, f in enumerate(fields))


def saturating_difference(width):
    def op(y, z):
        diffs = [max(0, a - b) for a, b in zip(pieces(u(y), width), pieces(u(z), width))]
        return Outcome(join(diffs, width))
    return op


def op_mux(m, y, z):
    """Each bit from $Y where rM has a one, from Z where it has a zero."""
    bits = [(yb if mb else zb) for mb, yb, zb in
            zip(pieces(u(m), 1), pieces(u(y), 1), pieces(u(z), 1))]
    return Outcome(join(bits, 1))


def op_sadd(y, z):
    return Outcome(sum(1 for yb, zb in zip(pieces(u(y), 1), pieces(u(z), 1)) if yb and not zb))


def matrix_product(combine):
    """Byte j of the result combines the bytes y_k for which bit k of z_j is 1."""
    def op(y, z):
        ybytes = pieces(u(y), 8)
        result = []
        for zj in pieces(u(z), 8):
            acc = 0
            for k in range(8):
                if (zj >> k) & 1:
                    acc = combine(acc, ybytes[k])
            result.append(acc)
        return Outcome(join(result, 8))
    return op


# ---------------------------------------------------------------- wyde immediates


WYDE_SHIFT = {"H": 48, "MH": 32, "ML": 16, "L": 0}


def wyde_op(kind, shift):
    def op(old, yz):
        w = yz * 2 ** shift
        if kind == "SET":
            return Outcome(w)
        if kind == "INC":
            return Outcome(u(u(old) + w))
        if kind == "OR":
            return Outcome(u(old) | w)
        return Outcome(u(old) & bit_not(w))  # ANDN
    return op


# ---------------------------------------------------------------- conditional sets


CONDITIONS = {
    "N": lambda v: s(v) < 0,
    "Z": lambda v: v == 0,
    "P": lambda v: s(v) > 0,
    "OD": lambda v: u(v) % 2 == 1,
    "NN": lambda v: s(v) >= 0,
    "NZ": lambda v: v != 0,
    "NP": lambda v: s(v) <= 0,
    "EV": lambda v: u(v) % 2 == 0,
}


def conditional_set(zero_otherwise, cond):
    def op(old, y, z):
        if cond(u(y)):
            return Outcome(u(z))
        return Outcome(0 if zero_otherwise else u(old))
    return op


# ---------------------------------------------------------------- the table

# Kinds of operands:
#   bin   f(y, z)        $Y and <Z> (a register, or the byte Z in the odd code)
#   neg   f(ybyte, z)    NEG, NEGU: Y is a byte of the instruction
#   divu  f(d, y, z)     DIVU with rD = d
#   mux   f(m, y, z)     MUX with rM = m
#   cs    f(old, y, z)   CSx, ZSx: old is $X before the operation
#   wyde  f(old, yz)     16-bit YZ; old is $X before the operation
# `aux` names the special register holding the second result, if any.


class Op(NamedTuple):
    name: str
    kind: str
    fn: object
    aux: Optional[str] = None


def _table():
    ops = [
        Op("MUL", "bin", op_mul),
        Op("MULU", "bin", op_mulu, "rH"),
        Op("DIV", "bin", op_div, "rR"),
        Op("DIVU", "divu", op_divu, "rR"),
        Op("ADD", "bin", op_add),
        Op("ADDU", "bin", op_addu),
        Op("SUB", "bin", op_sub),
        Op("SUBU", "bin", op_subu),
        Op("2ADDU", "bin", scaled_addu(2)),
        Op("4ADDU", "bin", scaled_addu(4)),
        Op("8ADDU", "bin", scaled_addu(8)),
        Op("16ADDU", "bin", scaled_addu(16)),
        Op("CMP", "bin", op_cmp),
        Op("CMPU", "bin", op_cmpu),
        Op("NEG", "neg", op_neg),
        Op("NEGU", "neg", op_negu),
        Op("SL", "bin", op_sl),
        Op("SLU", "bin", op_slu),
        Op("SR", "bin", op_sr),
        Op("SRU", "bin", op_sru),
    ]
    ops += [Op(name, "bin", bitwise(f)) for name, f in BITWISE.items()]
    ops += [
        Op("BDIF", "bin", saturating_difference(8)),
        Op("WDIF", "bin", saturating_difference(16)),
        Op("TDIF", "bin", saturating_difference(32)),
        Op("ODIF", "bin", saturating_difference(64)),
        Op("MUX", "mux", op_mux),
        Op("SADD", "bin", op_sadd),
        Op("MOR", "bin", matrix_product(lambda a, b: a | b)),
        Op("MXOR", "bin", matrix_product(lambda a, b: a ^ b)),
    ]
    for kind in ("SET", "INC", "OR", "ANDN"):
        for pos, shift in WYDE_SHIFT.items():
            ops.append(Op(kind + pos, "wyde", wyde_op(kind, shift)))
    for prefix, zero in (("CS", False), ("ZS", True)):
        for cname, cond in CONDITIONS.items():
            ops.append(Op(prefix + cname, "cs", conditional_set(zero, cond)))
    return {op.name: op for op in ops}


OPS = _table()


def evaluate(name, *operands):
    return OPS[name].fn(*operands)


# ---------------------------------------------------------------- self-check

# Worked examples of the machine's definition; a model that disagrees with
# any of them is wrong before the simulator is ever consulted.


def _reverse_bytes(v):
    return join(list(reversed(pieces(v, 8))), 8)


def _reverse_bits_in_bytes(v):
    return join([int(format(b, "08b")[::-1], 2) for b in pieces(v, 8)], 8)


def self_check():
    """Returns a list of failures (empty when the model agrees)."""
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s: got %r, want %r" % (what, got, want))

    check("7 DIV 2", op_div(7, 2), Outcome(3, 1))
    check("-7 DIV 2", op_div(u(-7), 2), Outcome(u(-4), 1))
    check("7 DIV -2", op_div(7, u(-2)), Outcome(u(-4), u(-1)))
    check("-7 DIV -2", op_div(u(-7), u(-2)), Outcome(3, u(-1)))
    check("-2^63 DIV -1", op_div(TWO63, MASK), Outcome(TWO63, 0, V_BIT))
    check("5 DIV 0", op_div(5, 0), Outcome(0, 5, D_BIT))
    check("DIVU rD=5 by 3", op_divu(5, 77, 3), Outcome(5, 77))
    check("DIVU by 0", op_divu(0, 77, 0), Outcome(0, 77))
    check("DIVU 128-bit", op_divu(1, 0, 2), Outcome(TWO63, 0))
    check("1 SL 63", op_sl(1, 63), Outcome(TWO63, None, V_BIT))
    check("-1 SL 63", op_sl(MASK, 63), Outcome(TWO63))
    check("3 SL 64", op_sl(3, 64), Outcome(0, None, V_BIT))
    check("0 SL 2^63", op_sl(0, TWO63), Outcome(0))
    check("-8 SR 100", op_sr(u(-8), 100), Outcome(MASK))
    check("NEG 0,-2^63", op_neg(0, TWO63), Outcome(TWO63, None, V_BIT))
    check("NEG 1,-2^63+1", op_neg(1, TWO63 + 1), Outcome(TWO63, None, V_BIT))
    check("NEG 255,255", op_neg(255, 255), Outcome(0))
    check("MULU", op_mulu(MASK, MASK), Outcome(1, MASK - 1))
    check("MUL -2^63 * 1", op_mul(TWO63, 1), Outcome(TWO63))
    check("MUL -2^63 * -1", op_mul(TWO63, MASK), Outcome(TWO63, None, V_BIT))
    check("ORN $Y,0", evaluate("ORN", 0, 0), Outcome(MASK))
    check("SADD", op_sadd(0xF0F0, 0x00FF), Outcome(4))
    check("BDIF", evaluate("BDIF", 0x0102FF00, 0x0201FF01), Outcome(0x00010000))

    identity = 0x8040201008040201
    reverser = 0x0102040810204080
    mor, mxor = OPS["MOR"].fn, OPS["MXOR"].fn
    for v in (0, MASK, 0x0123456789ABCDEF, 0xFEDCBA9876543210, 0x8000000000000001):
        check("MOR v,I", mor(v, identity), Outcome(v))
        check("MOR I,v", mor(identity, v), Outcome(v))
        check("MOR v,R", mor(v, reverser), Outcome(_reverse_bytes(v)))
        check("MOR R,v", mor(reverser, v), Outcome(_reverse_bits_in_bytes(v)))
        check("MOR v,1", mor(v, 1), Outcome(v & 0xFF))
        all_or = 0
        all_xor = 0
        for b in pieces(v, 8):
            all_or |= b
            all_xor ^= b
        check("MOR v,#FF", mor(v, 0xFF), Outcome(all_or))
        check("MXOR v,#FF", mxor(v, 0xFF), Outcome(all_xor))

    check("INCH wraps", evaluate("INCH", MASK, 1), Outcome((1 << 48) - 1))
    check("ANDNL", evaluate("ANDNL", MASK, 0xFFFF), Outcome(MASK - 0xFFFF))
    check("SETMH", evaluate("SETMH", MASK, 0x1234), Outcome(0x1234 << 32))
    check("CSOD false", evaluate("CSOD", 9, 2, 5), Outcome(9))
    check("ZSOD false", evaluate("ZSOD", 9, 2, 5), Outcome(0))
    check("CSN true", evaluate("CSN", 9, MASK, 5), Outcome(5))
    return failures
