// qvsim's floating point in integer arithmetic only, so that every host
// (WebAssembly included, which has neither rounding modes nor exception
// flags) delivers the same bits and the same events.
//
// Every finite operation reduces to one exact integer step (sum, product,
// quotient or root of the significands with a sticky flag for what was cut
// off) followed by the one rounding routine, round_pack, which knows the two
// destination formats, the four directions, overflow and tininess.
#include "sim/float.h"

#include <bit>
#include <utility>

namespace fp {
namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

constexpr u64 SIGN = u64{1} << 63;
constexpr u64 EXP_MASK = 0x7FF0000000000000;
constexpr u64 FRAC_MASK = (u64{1} << 52) - 1;
constexpr u64 QUIET = u64{1} << 51;
constexpr u64 INF = EXP_MASK;
constexpr u64 DEFAULT_NAN = 0x7FF8000000000000;

// A destination format: fraction width, the all-ones exponent field, bias,
// and where the sign goes.
struct Format {
  int frac_bits;
  int max_field;
  int bias;
  int sign_shift;
};
constexpr Format F64{52, 2047, 1023, 63};
constexpr Format F32{23, 255, 127, 31};

bool is_nan(u64 x) {
  return (x & ~SIGN) > EXP_MASK;
}
bool is_inf(u64 x) {
  return (x & ~SIGN) == EXP_MASK;
}
bool is_zero(u64 x) {
  return (x & ~SIGN) == 0;
}
bool is_snan(u64 x) {
  return is_nan(x) && !(x & QUIET);
}
bool sign_of(u64 x) {
  return x >> 63;
}
int field_of(u64 x) {
  return static_cast<int>((x >> 52) & 0x7FF);
}

// A finite nonzero magnitude man * 2^exp.
struct Num {
  bool neg;
  int exp;
  u64 man;
};

Num unpack(u64 x) {
  int f = field_of(x);
  u64 frac = x & FRAC_MASK;
  if (f == 0) return {sign_of(x), -1074, frac};
  return {sign_of(x), f - 1075, frac | (u64{1} << 52)};
}

// Shifts the significand so that its leading bit is bit `top`.
Num normalized(Num n, int top) {
  int s = std::countl_zero(n.man) - (63 - top);
  n.man <<= s;
  n.exp -= s;
  return n;
}

u64 overflowed(bool neg, const Format& f, int mode, unsigned& ev) {
  ev |= FP_O | FP_X;
  u64 inf = u64(f.max_field) << f.frac_bits;
  u64 largest = inf - 1;
  bool to_inf = mode == MODE_NEAR || (mode == MODE_UP && !neg) || (mode == MODE_DOWN && neg);
  return (to_inf ? inf : largest) | (u64(neg) << f.sign_shift);
}

// Whether a magnitude truncated to `odd`'s last kept bit goes one unit up:
// round_bit is the first bit dropped, low any bit after it.
bool rounds_away(int mode, bool neg, bool round_bit, bool low, bool odd) {
  switch (mode) {
    case MODE_NEAR:
      return round_bit && (low || odd);
    case MODE_UP:
      return !neg && (round_bit || low);
    case MODE_DOWN:
      return neg && (round_bit || low);
    default:
      return false;
  }
}

// Rounds the magnitude (m + t) * 2^e to format f, where m != 0 and t = 0 if
// !sticky, 0 < t < 1 otherwise. With sticky set, m must carry at least one
// bit below the rounding position (callers keep two or more guard bits).
// Tininess is judged on the delivered result: U when it is denormal or zero.
u64 round_pack(bool neg, int e, u64 m, bool sticky, const Format& f, int mode, unsigned& ev) {
  int lz = std::countl_zero(m);
  m <<= lz;
  e -= lz;
  int field = e + 63 + f.bias;  // biased exponent of the leading bit
  if (field >= f.max_field) return overflowed(neg, f, mode, ev);
  int sh = 63 - f.frac_bits;
  if (field < 1) {  // denormal range: minimum exponent, fewer bits kept
    sh += 1 - field;
    field = 1;
  }
  u64 kept;
  bool round_bit, low;
  if (sh < 64) {
    kept = m >> sh;
    round_bit = (m >> (sh - 1)) & 1;
    low = (m & ((u64{1} << (sh - 1)) - 1)) != 0 || sticky;
  } else if (sh == 64) {
    kept = 0;
    round_bit = true;
    low = (m << 1) != 0 || sticky;
  } else {
    kept = 0;
    round_bit = false;
    low = true;
  }
  bool inexact = round_bit || low;
  bool inc = rounds_away(mode, neg, round_bit, low, kept & 1);
  // The hidden bit adds itself to the field; a carry out of the fraction
  // moves to the next binade (or from denormal to normal) by itself.
  u64 bits = (u64(field - 1) << f.frac_bits) + kept + inc;
  u64 out_field = bits >> f.frac_bits;
  if (out_field >= u64(f.max_field)) return overflowed(neg, f, mode, ev);
  if (inexact) ev |= FP_X;
  if (out_field == 0) ev |= FP_U;
  return bits | (u64(neg) << f.sign_shift);
}

u64 round64(const Num& n, bool sticky, int mode, unsigned& ev) {
  return round_pack(n.neg, n.exp, n.man, sticky, F64, mode, ev);
}

u64 quiet(u64 x, unsigned& ev) {
  if (is_snan(x)) ev |= FP_I;
  return x | QUIET;
}

// Two operands, at least one a NaN: Z's NaN wins when both are.
u64 nan_result(u64 y, u64 z, unsigned& ev) {
  if (is_snan(y) || is_snan(z)) ev |= FP_I;
  return (is_nan(z) ? z : y) | QUIET;
}

// An exact result that is delivered unchanged: U if it is a denormal.
u64 exact(u64 x, unsigned& ev) {
  if (field_of(x) == 0 && !is_zero(x)) ev |= FP_U;
  return x;
}

u64 invalid(u64 sign, unsigned& ev) {
  ev |= FP_I;
  return DEFAULT_NAN | sign;
}

// 64 x 64 -> 128 bits.
void mul_wide(u64 a, u64 b, u64& hi, u64& lo) {
  u64 a0 = a & 0xFFFFFFFF, a1 = a >> 32, b0 = b & 0xFFFFFFFF, b1 = b >> 32;
  u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  u64 mid = (p00 >> 32) + (p01 & 0xFFFFFFFF) + (p10 & 0xFFFFFFFF);
  lo = (mid << 32) | (p00 & 0xFFFFFFFF);
  hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

// Both finite nonzero. Significands sit at bit 62 with ten zero bits below
// them, so an alignment shift of up to ten bits is exact, and a longer one
// leaves the result's leading bit at 61 or higher: the bits shifted out can
// be jammed into bit 0, far below the rounding position.
u64 add_finite(u64 y, u64 z, int mode, unsigned& ev) {
  Num a = normalized(unpack(y), 62), b = normalized(unpack(z), 62);
  if (a.exp < b.exp || (a.exp == b.exp && a.man < b.man)) std::swap(a, b);
  int d = a.exp - b.exp;
  u64 bm = b.man;
  if (d >= 63) {
    bm = 1;
  } else if (d > 0) {
    bm = (b.man >> d) | ((b.man << (64 - d)) != 0);
  }
  if (a.neg == b.neg) {
    a.man += bm;
  } else {
    a.man -= bm;
    if (a.man == 0) return mode == MODE_DOWN ? SIGN : 0;
  }
  return round64(a, false, mode, ev);
}

u64 mul_finite(u64 y, u64 z, int mode, unsigned& ev) {
  Num a = normalized(unpack(y), 63), b = normalized(unpack(z), 63);
  u64 hi, lo;
  mul_wide(a.man, b.man, hi, lo);
  return round_pack(a.neg != b.neg, a.exp + b.exp + 64, hi, lo != 0, F64, mode, ev);
}

// Quotient of 53-bit significands to 55 fraction bits, 11 bits per step.
u64 div_finite(u64 y, u64 z, int mode, unsigned& ev) {
  Num a = normalized(unpack(y), 52), b = normalized(unpack(z), 52);
  u64 q = a.man / b.man, r = a.man % b.man;
  for (int i = 0; i < 5; ++i) {
    r <<= 11;
    q = (q << 11) | (r / b.man);
    r %= b.man;
  }
  return round_pack(a.neg != b.neg, a.exp - b.exp - 55, q, r != 0, F64, mode, ev);
}

// z finite positive: digit-by-digit integer square root of the significand
// scaled to 112 bits (an even exponent), giving a 56-bit root; the remainder
// is the sticky bit.
u64 sqrt_finite(u64 z, int mode, unsigned& ev) {
  Num a = normalized(unpack(z), 52);
  if (a.exp & 1) {
    a.man <<= 1;
    a.exp -= 1;
  }
  u64 hi = a.man >> 6, lo = a.man << 58;
  u64 root = 0, rem = 0;
  for (int pos = 110; pos >= 0; pos -= 2) {
    u64 pair = pos >= 64 ? (hi >> (pos - 64)) & 3 : (lo >> pos) & 3;
    rem = (rem << 2) | pair;
    u64 trial = (root << 2) | 1;
    u64 take = rem >= trial;  // branch-free: the outcome is a coin toss
    rem -= trial & (u64{0} - take);
    root = (root << 1) | take;
  }
  return round_pack(false, (a.exp - 58) / 2, root, rem != 0, F64, mode, ev);
}

// Both finite nonzero. Long division of |y| by |z| keeping only the
// remainder and the quotient's parity, 11 bits of quotient per step.
u64 rem_finite(u64 y, u64 z, unsigned& ev) {
  Num a = normalized(unpack(y), 52), b = normalized(unpack(z), 52);
  if (a.exp <= b.exp - 2) return exact(y, ev);  // |y| < |z|/2
  u64 d = b.man, r, q;
  int e0 = b.exp;
  if (a.exp < b.exp) {  // one binade apart: divide at y's scale
    d <<= 1;
    e0 = a.exp;
    r = a.man;
    q = 0;
  } else {
    q = a.man / d;
    r = a.man % d;
    for (int left = a.exp - b.exp; left > 0;) {
      int s = left < 11 ? left : 11;
      r <<= s;
      q = r / d;
      r %= d;
      left -= s;
    }
  }
  bool neg = a.neg;
  if (2 * r > d || (2 * r == d && (q & 1))) {
    r = d - r;
    neg = !neg;
  }
  if (r == 0) return y & SIGN;
  return round_pack(neg, e0, r, false, F64, MODE_NEAR, ev);  // exact; U if denormal
}

// z finite, rounded to an integer in `mode`: the magnitude modulo 2^64,
// whether it is 2^64 or more, and whether rounding changed the value.
struct Integral {
  bool neg;
  u64 mag;
  bool wide;
  bool inexact;
};

Integral round_integral(u64 z, int mode) {
  Integral out{sign_of(z), 0, false, false};
  if (is_zero(z)) return out;
  Num n = unpack(z);
  if (n.exp >= 0) {
    out.mag = n.exp >= 64 ? 0 : n.man << n.exp;
    out.wide = n.exp >= 12;  // a 53-bit significand times 2^12 needs 65 bits
    return out;
  }
  int sh = -n.exp;
  u64 ip = 0;
  bool round_bit = false, low = true;
  if (sh < 64) {
    ip = n.man >> sh;
    round_bit = (n.man >> (sh - 1)) & 1;
    low = (n.man & ((u64{1} << (sh - 1)) - 1)) != 0;
  }
  out.inexact = round_bit || low;
  bool inc = rounds_away(mode, out.neg, round_bit, low, ip & 1);
  out.mag = ip + inc;
  return out;
}

// Ordering key of a non-NaN value as a signed integer (+0 and -0 equal).
std::int64_t order_key(u64 x) {
  std::int64_t m = static_cast<std::int64_t>(x & ~SIGN);
  return sign_of(x) ? -m : m;
}

std::uint64_t from_sign(int c) {
  return static_cast<u64>(static_cast<std::int64_t>(c));
}

// --- Exact comparison for the epsilon operations ---------------------------
// |y - z| against eps * 2^k, all as integers over a common lowest power of
// two in a little multiword number: the exponents span at most ~4200 bits.

constexpr int BIG_WORDS = 70;
struct Big {
  u64 w[BIG_WORDS];
};

void big_place(Big& b, u64 m, int off) {
  int word = off / 64, bit = off % 64;
  b.w[word] |= m << bit;
  if (bit != 0) b.w[word + 1] |= m >> (64 - bit);
}

int big_cmp(const Big& a, const Big& b, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  }
  return 0;
}

void big_add(Big& a, const Big& b, int n) {
  u64 carry = 0;
  for (int i = 0; i < n; ++i) {
    u64 s = a.w[i] + b.w[i];
    u64 c1 = s < a.w[i];
    a.w[i] = s + carry;
    carry = c1 | (a.w[i] < s);
  }
}

void big_sub(Big& a, const Big& b, int n) {  // a >= b
  u64 borrow = 0;
  for (int i = 0; i < n; ++i) {
    u64 d = a.w[i] - b.w[i];
    u64 b1 = a.w[i] < b.w[i];
    a.w[i] = d - borrow;
    borrow = b1 | (d < borrow);
  }
}

// A nonnegative term m * 2^e of the comparison (m = 0 for zero).
struct Term {
  u64 m;
  int e;
};

// Sign of |y - z| - eps * 2^k; y, z finite (z may be zero), eps finite >= 0.
int cmp_distance(u64 y, u64 z, u64 eps, int k) {
  Term t[3] = {{0, 0}, {0, 0}, {0, 0}};
  if (!is_zero(y)) t[0] = {unpack(y).man, unpack(y).exp};
  if (!is_zero(z)) t[1] = {unpack(z).man, unpack(z).exp};
  if (!is_zero(eps)) t[2] = {unpack(eps).man, unpack(eps).exp + k};
  int base = 1 << 20, top = -(1 << 20);
  for (const Term& x : t) {
    if (x.m == 0) continue;
    base = x.e < base ? x.e : base;
    top = x.e > top ? x.e : top;
  }
  int n = (top - base + 55) / 64 + 2;
  Big v[3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < n; ++j) v[i].w[j] = 0;
    if (t[i].m != 0) big_place(v[i], t[i].m, t[i].e - base);
  }
  int d = 0;  // which of v[0], v[1] receives |y - z|
  if (sign_of(y) != sign_of(z)) {
    big_add(v[0], v[1], n);
  } else if (big_cmp(v[0], v[1], n) >= 0) {
    big_sub(v[0], v[1], n);
  } else {
    big_sub(v[1], v[0], n);
    d = 1;
  }
  return big_cmp(v[d], v[2], n);
}

int width_exp(u64 u) {  // e(u): denormals count as exponent field 1
  int f = field_of(u);
  return f < 1 ? 1 : f;
}

bool eps_unordered(u64 y, u64 z, u64 e) {
  return is_nan(y) || is_nan(z) || is_nan(e) || sign_of(e);
}

// eps >= c for a small integer c, eps not NaN and not negative.
bool eps_at_least(u64 e, int c) {
  return e >= (c == 1 ? 0x3FF0000000000000 : 0x4000000000000000);
}

// The cases with an infinity: 1 yes, 0 no, -1 none infinite. `similar` picks
// the weaker relation.
int infinite_case(u64 y, u64 z, u64 e, bool similar) {
  bool iy = is_inf(y), iz = is_inf(z);
  if (!iy && !iz) return -1;
  if (iy && iz) return y == z || eps_at_least(e, 2);
  return similar && eps_at_least(e, 1);
}

// y ~ z (similar) or y = z (equivalent) for an eps-ordered triple.
bool near(u64 y, u64 z, u64 e, bool similar) {
  int inf = infinite_case(y, z, e, similar);
  if (inf >= 0) return inf;
  if (is_zero(y) && is_zero(z)) return true;
  if (is_inf(e)) return true;  // every finite pair, zero against nonzero included
  if (is_zero(y) || is_zero(z)) {
    if (!similar) return false;
    u64 u = is_zero(y) ? z : y;
    return cmp_distance(u, 0, e, width_exp(u) - 1022) <= 0;
  }
  int wy = width_exp(y), wz = width_exp(z);
  int w = similar ? (wy > wz ? wy : wz) : (wy < wz ? wy : wz);
  return cmp_distance(y, z, e, w - 1022) <= 0;
}

}  // namespace

std::uint64_t add(std::uint64_t y, std::uint64_t z, int mode, unsigned& ev) {
  mode &= 3;
  if (is_nan(y) || is_nan(z)) return nan_result(y, z, ev);
  if (is_inf(y)) return is_inf(z) && y != z ? invalid(0, ev) : y;
  if (is_inf(z)) return z;
  if (is_zero(y) && is_zero(z)) return y == z ? y : (mode == MODE_DOWN ? SIGN : 0);
  if (is_zero(z)) return y;
  if (is_zero(y)) return z;
  return add_finite(y, z, mode, ev);
}

std::uint64_t sub(std::uint64_t y, std::uint64_t z, int mode, unsigned& ev) {
  return add(y, is_nan(z) ? z : z ^ SIGN, mode, ev);
}

std::uint64_t mul(std::uint64_t y, std::uint64_t z, int mode, unsigned& ev) {
  mode &= 3;
  if (is_nan(y) || is_nan(z)) return nan_result(y, z, ev);
  u64 sign = (y ^ z) & SIGN;
  if (is_inf(y) || is_inf(z)) return is_zero(y) || is_zero(z) ? invalid(sign, ev) : INF | sign;
  if (is_zero(y) || is_zero(z)) return sign;
  return mul_finite(y, z, mode, ev);
}

std::uint64_t div(std::uint64_t y, std::uint64_t z, int mode, unsigned& ev) {
  mode &= 3;
  if (is_nan(y) || is_nan(z)) return nan_result(y, z, ev);
  u64 sign = (y ^ z) & SIGN;
  if (is_inf(y)) return is_inf(z) ? invalid(sign, ev) : INF | sign;
  if (is_inf(z)) return sign;
  if (is_zero(z)) {
    if (is_zero(y)) return invalid(sign, ev);
    ev |= FP_Z;
    return INF | sign;
  }
  if (is_zero(y)) return sign;
  return div_finite(y, z, mode, ev);
}

std::uint64_t rem(std::uint64_t y, std::uint64_t z, unsigned& ev) {
  if (is_nan(y) || is_nan(z)) return nan_result(y, z, ev);
  if (is_inf(y) || is_zero(z)) return invalid(y & SIGN, ev);
  if (is_zero(y)) return y;
  if (is_inf(z)) return exact(y, ev);  // the exact remainder: tiny like any other
  return rem_finite(y, z, ev);
}

std::uint64_t sqrt(std::uint64_t z, int mode, unsigned& ev) {
  mode &= 3;
  if (is_nan(z)) return quiet(z, ev);
  if (is_zero(z)) return z;
  if (sign_of(z)) return invalid(SIGN, ev);
  if (is_inf(z)) return z;
  return sqrt_finite(z, mode, ev);
}

std::uint64_t to_int(std::uint64_t z, int mode, unsigned& ev) {
  mode &= 3;
  if (is_nan(z)) return quiet(z, ev);
  if (is_inf(z) || is_zero(z) || field_of(z) >= 1075) return z;
  Integral n = round_integral(z, mode);
  if (n.inexact) ev |= FP_X;
  if (n.mag == 0) return z & SIGN;
  unsigned none = 0;  // an integer of at most 2^53 converts exactly
  return round_pack(n.neg, 0, n.mag, false, F64, MODE_NEAR, none);
}

std::uint64_t fix(std::uint64_t z, int mode, bool is_unsigned, unsigned& ev) {
  mode &= 3;
  if (is_nan(z) || is_inf(z)) {
    ev |= FP_I;
    return z;
  }
  Integral n = round_integral(z, mode);
  if (n.inexact) ev |= FP_X;
  bool fits = !n.wide && (n.neg ? n.mag <= SIGN : n.mag < SIGN);
  if (!is_unsigned && !fits) ev |= FP_W;
  return n.neg ? u64{0} - n.mag : n.mag;
}

std::uint64_t flot(std::uint64_t z, bool is_unsigned, bool as_short, int mode, unsigned& ev) {
  mode &= 3;
  bool neg = !is_unsigned && sign_of(z);
  u64 mag = neg ? u64{0} - z : z;
  if (mag == 0) return 0;
  if (as_short) return load_short(static_cast<u32>(round_pack(neg, 0, mag, false, F32, mode, ev)));
  return round_pack(neg, 0, mag, false, F64, mode, ev);
}

std::uint64_t load_short(std::uint32_t s) {
  u64 sign = u64(s >> 31) << 63;
  int f = (s >> 23) & 0xFF;
  u64 frac = s & 0x7FFFFF;
  if (f == 0xFF) return sign | INF | (frac << 29);
  if (f == 0) {
    if (frac == 0) return sign;
    int top = 63 - std::countl_zero(frac);  // value = frac * 2^-149
    return sign | (u64(top - 149 + 1023) << 52) | ((frac << (52 - top)) & FRAC_MASK);
  }
  return sign | (u64(f - 127 + 1023) << 52) | (frac << 29);
}

std::uint32_t store_short(std::uint64_t x, int mode, unsigned& ev) {
  mode &= 3;
  u32 sign = static_cast<u32>(x >> 63) << 31;
  if (is_nan(x)) {
    if (is_snan(x)) ev |= FP_I;
    return sign | 0x7FC00000 | static_cast<u32>((x & FRAC_MASK) >> 29);
  }
  if (is_inf(x)) return sign | 0x7F800000;
  if (is_zero(x)) return sign;
  Num n = unpack(x);
  return static_cast<u32>(round_pack(n.neg, n.exp, n.man, false, F32, mode, ev));
}

std::uint64_t cmp(std::uint64_t y, std::uint64_t z, unsigned& ev) {
  if (is_nan(y) || is_nan(z)) {
    ev |= FP_I;
    return 0;
  }
  std::int64_t a = order_key(y), b = order_key(z);
  return from_sign((a > b) - (a < b));
}

std::uint64_t eql(std::uint64_t y, std::uint64_t z) {
  return !is_nan(y) && !is_nan(z) && order_key(y) == order_key(z);
}

std::uint64_t unordered(std::uint64_t y, std::uint64_t z) {
  return is_nan(y) || is_nan(z);
}

std::uint64_t cmp_eps(std::uint64_t y, std::uint64_t z, std::uint64_t e, unsigned& ev) {
  if (eps_unordered(y, z, e)) {
    ev |= FP_I;
    return 0;
  }
  if (near(y, z, e, true)) return 0;
  return from_sign(order_key(y) < order_key(z) ? -1 : 1);
}

std::uint64_t eql_eps(std::uint64_t y, std::uint64_t z, std::uint64_t e, unsigned& ev) {
  if (eps_unordered(y, z, e)) {
    ev |= FP_I;
    return 0;
  }
  return near(y, z, e, false);
}

std::uint64_t unordered_eps(std::uint64_t y, std::uint64_t z, std::uint64_t e) {
  return eps_unordered(y, z, e);
}

}  // namespace fp
