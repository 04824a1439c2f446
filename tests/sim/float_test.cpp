// The integer floating point against the host's IEEE arithmetic (the one
// place where host floating point is used, as an oracle, under each rounding
// direction with its exception flags), then hand-worked tables of the cases
// where the machine's rules go beyond IEEE 754 or pick one of its options.
#include "sim/float.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;
using namespace fp;

// Copies the bytes, because reading a double through an integer pointer would break the aliasing
// rules. The result is the pattern, not the value: 1.0 gives 0x3FF0000000000000. Comparing
// patterns keeps -0 apart from +0 and lets NaN payloads be checked.
u64 bits(double d) {
  u64 b;
  std::memcpy(&b, &d, 8);
  return b;
}
// The inverse of bits, again a reinterpretation and not a conversion: dbl(1) is 2^-1074, the
// smallest denormal.
double dbl(u64 b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
u32 bits32(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return b;
}
float flt(u32 b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Serves in three roles below: the sign bit to flip, its complement as the absolute-value mask,
// and the integer 2^63.
constexpr u64 SIGN = u64{1} << 63;
constexpr u64 PINF = 0x7FF0000000000000, NINF = 0xFFF0000000000000;
constexpr u64 DNAN = 0x7FF8000000000000, NDNAN = 0xFFF8000000000000;
constexpr u64 MAXF = 0x7FEFFFFFFFFFFFFF;
constexpr u64 ONE = 0x3FF0000000000000, TWO = 0x4000000000000000;
constexpr u64 POS_ZERO = 0, NEG_ZERO = SIGN;
// A mode's value is itself the index into HOST_MODE and into the names of mode_name, so the MODE_
// constants must be 0 to 3 in the order near, zero, up, down. Reordering one table alone would
// compare results under different rounding directions.
constexpr int MODES[4] = {MODE_NEAR, fp::MODE_ZERO, MODE_UP, MODE_DOWN};
constexpr int HOST_MODE[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
const char* mode_name(int m) {
  static const char* const names[] = {"near", "zero", "up", "down"};
  return names[m];
}

// Host operations, kept out of line behind volatile so that neither folding
// nor motion across the flag and mode calls can happen.
[[gnu::noinline]] double h_add(double a, double b) {
  volatile double x = a, y = b;
  volatile double r = x + y;
  return r;
}
[[gnu::noinline]] double h_sub(double a, double b) {
  volatile double x = a, y = b;
  volatile double r = x - y;
  return r;
}
[[gnu::noinline]] double h_mul(double a, double b) {
  volatile double x = a, y = b;
  volatile double r = x * y;
  return r;
}
[[gnu::noinline]] double h_div(double a, double b) {
  volatile double x = a, y = b;
  volatile double r = x / y;
  return r;
}
// The unnamed second parameter only makes the signature fit Host2, so that binary_against_host can
// drive the square root too.
[[gnu::noinline]] double h_sqrt(double a, double) {
  volatile double x = a;
  volatile double r = std::sqrt(x);
  return r;
}
// nearbyint, not rint: the compiler expands rint inline in a way that is
// only right when rounding to nearest. Its inexact flag is set by hand.
[[gnu::noinline]] double h_rint(double a) {
  volatile double x = a;
  volatile double r = std::nearbyint(x);
  // nearbyint raises no inexact flag, so a changed value is the sign that rounding took place: 2.5
  // becomes 2 and raises it, 3 stays 3 and does not. A NaN compares unequal to itself and raises
  // it as well, but the callers skip NaN results before looking at the flags.
  if (r != x) std::feraiseexcept(FE_INEXACT);
  return r;
}
// The conversion rounds in the current host direction and raises the flags that store_short is
// compared with.
[[gnu::noinline]] float h_narrow(double a) {
  volatile double x = a;
  volatile float r = static_cast<float>(x);
  return r;
}
// Every binary32 value is exactly representable in binary64, so this needs no rounding direction.
[[gnu::noinline]] double h_widen(float a) {
  volatile float x = a;
  volatile double r = x;
  return r;
}
// One function per conversion: a compiler may compute both arms of a
// condition and select, raising the flags of the arm not taken.
[[gnu::noinline]] double h_flot_s(u64 v) {
  // The cast reads the register as two's complement, so ~0 is converted as -1; h_flot_u converts
  // the same pattern as 2^64 - 1.
  volatile std::int64_t x = static_cast<std::int64_t>(v);
  volatile double r = static_cast<double>(x);
  return r;
}
[[gnu::noinline]] double h_flot_u(u64 v) {
  volatile u64 x = v;
  volatile double r = static_cast<double>(x);
  return r;
}
// Rounds once, straight from the integer to binary32; the return then widens exactly. Going
// through a double first could round twice and give another result.
[[gnu::noinline]] double h_sflot_s(u64 v) {
  volatile std::int64_t x = static_cast<std::int64_t>(v);
  volatile float r = static_cast<float>(x);
  return r;
}
[[gnu::noinline]] double h_sflot_u(u64 v) {
  volatile u64 x = v;
  volatile float r = static_cast<float>(x);
  return r;
}
// Indexed by the variant of the IntegerToFloat test: bit 0 selects unsigned, bit 1 selects
// rounding to binary32. The order of the entries must follow that.
double (*const H_FLOT[4])(u64) = {h_flot_s, h_flot_u, h_sflot_s, h_sflot_u};

// Sets the host's rounding direction for a scope and restores nearest.
struct HostMode {
  // m is one of our modes, not an FE_ constant.
  explicit HostMode(int m) { std::fesetround(HOST_MODE[m]); }
  // Restoring in the destructor covers every way out of the scope, so later tests start in the
  // default direction.
  ~HostMode() { std::fesetround(FE_TONEAREST); }
};

// The five flags that check translates into events.
constexpr int HOST_FLAGS = FE_INEXACT | FE_UNDERFLOW | FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID;

// A destination format as the checker sees it.
struct Fmt {
  // For a pattern p, p & abs_mask drops the sign and p & exp_mask keeps the exponent field. Thus p
  // is a nonzero denormal when the second is zero and the first is not. min_normal is the pattern
  // of the smallest positive normal number.
  u64 abs_mask, exp_mask, min_normal;
};
constexpr Fmt D64{~SIGN, PINF, 0x0010000000000000};
// A binary32 pattern sits in the low half of a u64, with its sign at bit 31, so one checker can
// serve both formats. The smallest normal here is 2^-126.
constexpr Fmt S32{0x7FFFFFFF, 0x7F800000, 0x00800000};

// Collects mismatches; reports the first few in full.
struct Tally {
  // bad counts every mismatch, while first keeps the text of at most 12, so that a broken
  // operation does not flood the log. checked is raised by whoever makes the comparison, not by
  // fail.
  int bad = 0;
  int checked = 0;
  std::vector<std::string> first;
  void fail(const std::string& s) {
    ++bad;
    if (first.size() < 12) first.push_back(s);
  }
  // Mismatches become test failures only here, so each test must call this after its loops.
  void report(const char* what) const {
    for (const auto& s : first) ADD_FAILURE() << what << ": " << s;
    EXPECT_EQ(bad, 0) << what << ": mismatches out of " << checked;
  }
};

// Always 16 digits, so a binary32 pattern shows with eight leading zeros. The buffer has room for
// the 17 bytes needed.
std::string hex(u64 v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Compares our result and events with the host's. U: the host only reports
// an inexact underflow, and judges tininess on the unbounded-exponent
// rounding, which differs from the delivered-result rule only for results
// that come out as the smallest normal number; for an exact result we expect
// U exactly when it is a nonzero denormal (unless `no_exact_u`).
void check(Tally& t, const std::string& what, u64 got, unsigned ev, u64 want, int hf, const Fmt& f,
           bool no_exact_u = false) {
  ++t.checked;
  bool host_x = hf & FE_INEXACT;
  // Judged on the delivered result, after rounding: a value that rounds up to the smallest normal
  // is not denormal here.
  bool denormal = (got & f.exp_mask) == 0 && (got & f.abs_mask) != 0;
  // Two separate rules. With an inexact result the host's underflow flag counts, except at the
  // smallest normal: narrowing 2^-150 to 0 expects U and X, but a result of 0x00800000 expects X
  // alone. With an exact result the host stays silent, so U follows from the pattern: 2^-149
  // stored as 0x00000001 expects U without X. no_exact_u affects only the exact case.
  bool want_u =
      host_x ? (hf & FE_UNDERFLOW) && (got & f.abs_mask) != f.min_normal : denormal && !no_exact_u;
  // Each flag is translated on its own, since the FE_ values belong to the host and need not match
  // the bits of the FP_ events.
  unsigned want_ev = (host_x ? FP_X : 0) | (hf & FE_OVERFLOW ? FP_O : 0) |
                     (hf & FE_DIVBYZERO ? FP_Z : 0) | (hf & FE_INVALID ? FP_I : 0) |
                     (want_u ? FP_U : 0);
  // Both the pattern and the whole event set must agree; an extra event is as much a mismatch as a
  // missing one.
  if (got != want || ev != want_ev) {
    t.fail(what + " got " + hex(got) + " ev " + std::to_string(ev) + ", want " + hex(want) +
           " ev " + std::to_string(want_ev));
  }
}

// Works on the integer pattern: without its sign, a NaN is larger than infinity, and infinity
// itself is not. No host comparison is involved, so no flag can be raised.
bool is_nan64(u64 x) {
  return (x & ~SIGN) > PINF;
}

// Operands drawn to reach the interesting regions.
struct Gen {
  // The seed is fixed and each test makes its own Gen, so a build draws the same operands on every
  // run, whatever other tests are selected. A reported mismatch can therefore be repeated.
  std::mt19937_64 rng{12345};
  u64 r() { return rng(); }
  // Gives 0 to n - 1; n must not be zero.
  u64 below(u64 n) { return rng() % n; }
  u64 sparse() {  // few bits set: exact and halfway cases
    u64 f = 0;
    // Sets up to three bits; the same position may come up twice, which leaves fewer.
    for (u64 k = below(4); k > 0; --k) f |= u64{1} << below(52);
    return below(2) ? f : f | (u64{1} << 51);
  }
  u64 frac() {
    // One draw in five is sparse, one is its complement, one sits at an end of the range, and two
    // are uniform. The nearly full fractions matter because rounding them up carries into the
    // exponent.
    switch (below(5)) {
      case 0:
        return sparse();
      case 1:
        // The complement also sets the bits above the fraction; without the mask they would spill
        // into the exponent field and the sign.
        return ~sparse() & ((u64{1} << 52) - 1);
      case 2:
        // Zero in a third of the draws, which makes a power of two, otherwise one of the four
        // largest fractions.
        return below(3) == 0 ? 0 : (u64{1} << 52) - 1 - below(4);
      default:
        return r() & ((u64{1} << 52) - 1);
    }
  }
  u64 field() {
    // Biased exponents at which behaviour changes: 0 is the denormals, 1 the smallest normals,
    // 1023 the binade of 1.0, 1075 that of 2^52, from where every value is an integer, and 2046
    // the largest finite one. Repeated entries are drawn more often.
    static const int edges[] = {0,    0,    1,    2,    3,    52,   1000, 1021, 1022,
                                1023, 1024, 1075, 1076, 1100, 2000, 2045, 2046, 2046};
    switch (below(3)) {
      case 0:
        return u64(edges[below(sizeof edges / sizeof edges[0])]);
      default:
        // Stops at 2046, so field never gives the exponent of infinities and NaNs.
        return below(2047);
    }
  }
  // The sign is random. The parts are joined with OR, so field must be at most 2047 and frac below
  // 2^52, or they would overlap. Field 1023 with fraction 0 gives 1.0 or -1.0.
  u64 make(u64 field, u64 frac) { return (below(2) ? SIGN : 0) | (field << 52) | frac; }
  u64 value() {
    switch (below(10)) {
      case 0:
        // Any pattern at all; within value this is the only source of NaNs.
        return r();
      case 1:
        return below(2) ? (below(2) ? PINF : NINF) : (below(2) ? POS_ZERO : NEG_ZERO);
      case 2:
        // Denormals and the two lowest normal binades, where underflow is decided.
        return make(below(3), frac());
      case 3:
        // Multiples of 1/4 from -500 to 500: integers, ties at one half, and small equal values.
        // They are exact in binary64, so the host's rounding direction, which the caller may have
        // changed, does not alter them.
        return bits(static_cast<double>(static_cast<std::int64_t>(below(4001)) - 2000) / 4);
      default:
        return make(field(), frac());
    }
  }
  // Takes a signed value because the exponents computed by partner can fall below 0, and caps it
  // at 2046 so that the operand stays finite.
  u64 clamp_field(std::int64_t f) { return f < 0 ? 0 : f > 2046 ? 2046 : u64(f); }
  // A second operand related to the first: nearby (cancellation), shifted by
  // a few binades (alignment and halfway sums), or chosen so that a product
  // or quotient lands near the ends of the exponent range.
  u64 partner(u64 y, int kind) {
    u64 fy = (y >> 52) & 0x7FF;
    // From -60 to 60, wider than the 53-bit significand, so an underflowing result ranges from
    // barely denormal to lost altogether.
    std::int64_t jitter = static_cast<std::int64_t>(below(121)) - 60;
    switch (below(6)) {
      case 0:
        return value();
      case 1:
        // Neighbouring patterns are neighbouring values, so this moves y by up to three units in
        // the last place, possibly with the other sign. From 1.0 and an offset of +1 it makes 1 +
        // 2^-52. The arithmetic wraps and may step into a NaN or an infinity, which the callers
        // must handle.
        return (y ^ (below(2) ? SIGN : 0)) + below(7) - 3;
      case 2:
        // An exponent 0 to 69 below that of y. Past the 53 bits of the significand the smaller
        // operand can influence a sum only through rounding.
        return make(clamp_field(std::int64_t(fy) - std::int64_t(below(70))), frac());
      case 3:
        if (kind == 0) return make(fy, frac());
        // A product has the biased exponent fy + fz - 1023, give or take one. With fz = 2047 +
        // 1023 - fy that is 2047, just past the largest finite exponent, and the small jitter of
        // -15 to 15 puts results on both sides of overflow.
        if (kind == 1)
          return make(clamp_field(2047 + 1023 - std::int64_t(fy) + jitter / 4), frac());
        // The same edge for a quotient, whose biased exponent is about fy - fz + 1023: with fz =
        // fy - 1024 it is again 2047.
        return make(clamp_field(std::int64_t(fy) - 1024 + jitter / 4), frac());
      case 4:
        // Aims at the other end: fz = 1023 - fy puts the product at biased exponent 0, the border
        // of the denormals. The quotient below reaches it with fz = fy + 1023.
        if (kind == 1) return make(clamp_field(1023 - std::int64_t(fy) + jitter), frac());
        if (kind == 2) return make(clamp_field(std::int64_t(fy) + 1023 + jitter), frac());
        return make(fy, sparse());
      default:
        return make(field(), frac());
    }
  }
};

// Per rounding direction, so a test that loops over MODES draws 280000 times; tests without a
// direction use 4 * N instead.
constexpr int N = 70000;

using Ours2 = u64 (*)(u64, u64, int, unsigned&);
using Host2 = double (*)(double, double);

// kind: 0 additive, 1 product, 2 quotient (how partners are drawn).
void binary_against_host(const char* name, Ours2 ours, Host2 host, int kind, bool zero_passes) {
  Gen g;
  Tally t;
  for (int m : MODES) {
    // Lives for one pass of the mode loop. Our functions get the direction as an argument and must
    // not depend on this setting.
    HostMode hm(m);
    for (int i = 0; i < N; ++i) {
      u64 y = g.value(), z = g.partner(y, kind);
      // Puts the related operand on either side. For a quotient this also exchanges the two ends
      // of the range: a pair aimed at overflow aims at underflow when swapped. For the square
      // root, which ignores z, it lets partners be tested as operands.
      if (g.below(2)) std::swap(y, z);
      // Clearing must come right before the host operation and reading right after it, or flags
      // from other arithmetic would be charged to it.
      std::feclearexcept(FE_ALL_EXCEPT);
      double h = host(dbl(y), dbl(z));
      int hf = std::fetestexcept(HOST_FLAGS);
      // Which NaN is delivered, and with which sign, is the machine's own rule; the NaNs table
      // below tests it instead of the host.
      if (is_nan64(bits(h))) continue;
      unsigned ev = 0;
      u64 got = ours(y, z, m, ev);
      // The shift drops the sign, so it matches both zeros. Adding or subtracting a zero hands a
      // denormal through without U, where the checker would otherwise expect it for an exact
      // denormal result.
      bool passes = zero_passes && (((y << 1) == 0) || ((z << 1) == 0));
      check(t, std::string(name) + "(" + hex(y) + ", " + hex(z) + ") " + mode_name(m), got, ev,
            bits(h), hf, D64, passes);
    }
  }
  t.report(name);
}

TEST(FloatHost, Add) {
  binary_against_host("add", add, h_add, 0, true);
}
TEST(FloatHost, Sub) {
  binary_against_host("sub", sub, h_sub, 0, true);
}
// No exemption for zeros: a zero factor gives a zero, which is never a denormal, so the
// exact-underflow rule needs no exception.
TEST(FloatHost, Mul) {
  binary_against_host("mul", mul, h_mul, 1, false);
}
TEST(FloatHost, Div) {
  binary_against_host("div", div, h_div, 2, false);
}

TEST(FloatHost, Sqrt) {
  // The lambda drops the second operand to fit Ours2. Negative operands other than -0 give a NaN
  // and are skipped, which leaves them to the tables.
  binary_against_host(
      "sqrt", [](u64 y, u64, int m, unsigned& ev) { return fp::sqrt(y, m, ev); }, h_sqrt, 0, false);
}

TEST(FloatHost, RoundToIntegral) {
  Gen g;
  Tally t;
  for (int m : MODES) {
    HostMode hm(m);
    for (int i = 0; i < N; ++i) {
      u64 z = g.value();
      std::feclearexcept(FE_ALL_EXCEPT);
      // h_rint raises inexact by its own hand, so it too must run between the clearing and the
      // reading of the flags.
      double h = h_rint(dbl(z));
      int hf = std::fetestexcept(HOST_FLAGS);
      if (is_nan64(bits(h))) continue;
      unsigned ev = 0;
      u64 got = to_int(z, m, ev);
      check(t, "fint(" + hex(z) + ") " + mode_name(m), got, ev, bits(h), hf, D64);
    }
  }
  t.report("fint");
}

// FIX and FIXU against the host's rounding to an integral value, reduced
// modulo 2^64 with the exact fmod.
TEST(FloatHost, Fix) {
  Gen g;
  Tally t;
  // Powers of two, hence exact in binary64.
  const double two63 = 9223372036854775808.0, two64 = 2 * two63;
  for (int m : MODES) {
    HostMode hm(m);
    for (int i = 0; i < N; ++i) {
      u64 z = g.value();
      // Fields 1011 to 1090, that is 2^-12 to just under 2^68. This spans fractions, the signed
      // limit at field 1086 and the unsigned one at 1087.
      if (g.below(3) == 0) z = g.make(1075 - 64 + g.below(80), g.frac());  // around 2^63, 2^64
      std::feclearexcept(FE_ALL_EXCEPT);
      double h = h_rint(dbl(z));
      int hf = std::fetestexcept(HOST_FLAGS);
      // An infinity or a NaN has no value modulo 2^64; the FixAndFixu table covers them.
      if (std::isnan(h) || std::isinf(h)) continue;
      double a = std::fmod(std::fabs(h), two64);
      // Splitting at 2^63 keeps each conversion below that bound. The subtraction is exact: a =
      // 2^63 gives 0 + 2^63.
      u64 mag = a >= two63 ? u64(a - two63) + SIGN : u64(a);
      // Negates modulo 2^64: -1 has the magnitude 1 and becomes 0xFFFFFFFFFFFFFFFF.
      u64 want = h < 0 ? u64{0} - mag : mag;
      // The signed range is half open: -2^63 fits and 2^63 does not. The test is made on the
      // rounded value h, since rounding may carry an operand across a limit.
      bool w = !(h >= -two63 && h < two63);
      unsigned want_ev = (hf & FE_INEXACT ? FP_X : 0);
      // Both forms must deliver the same bits and the same X; only the signed one reports W. For
      // 2^64 both give 0, fix with W and fixu without an event.
      for (bool uns : {false, true}) {
        ++t.checked;
        unsigned ev = 0;
        u64 got = fix(z, m, uns, ev);
        unsigned we = want_ev | (w && !uns ? FP_W : 0);
        if (got != want || ev != we) {
          t.fail(std::string(uns ? "fixu(" : "fix(") + hex(z) + ") " + mode_name(m) + " got " +
                 hex(got) + " ev " + std::to_string(ev) + " want " + hex(want) + " ev " +
                 std::to_string(we));
        }
      }
    }
  }
  t.report("fix");
}

TEST(FloatHost, IntegerToFloat) {
  Gen g;
  Tally t;
  for (int m : MODES) {
    HostMode hm(m);
    for (int i = 0; i < N; ++i) {
      // Shifting by 0 to 63 makes short and long integers equally likely, where plain random words
      // would nearly all need more than 53 bits.
      u64 v = g.r() >> g.below(64);
      // Small magnitudes turn into small negative numbers for the signed forms and into values
      // just below 2^64 for the unsigned ones.
      if (g.below(4) == 0) v = u64{0} - v;
      // A word with its top bit set, moved down and up by at most 11 places each. The zeros this
      // leaves at the low end favour exact results: 64 bits with 11 trailing zeros fit in 53.
      if (g.below(4) == 0) v = (g.r() | (u64{1} << 63)) >> g.below(12) << g.below(12);
      for (int variant = 0; variant < 4; ++variant) {
        // The same bit assignment as the H_FLOT table.
        bool uns = variant & 1, as_short = variant & 2;
        std::feclearexcept(FE_ALL_EXCEPT);
        double h = H_FLOT[variant](v);
        int hf = std::fetestexcept(HOST_FLAGS);
        if (h == 0) h = 0;  // some hosts' unsigned sequence gives -0 when rounding down
        unsigned ev = 0;
        u64 got = flot(v, uns, as_short, m, ev);
        // D64 serves the short variants as well, because flot returns their rounded value as a
        // binary64 pattern.
        check(t,
              std::string("flot") + (uns ? "u" : "") + (as_short ? " short" : "") + "(" + hex(v) +
                  ") " + mode_name(m),
              got, ev, bits(h), hf, D64);
      }
    }
  }
  t.report("flot");
}

TEST(FloatHost, StoreShort) {
  Gen g;
  Tally t;
  for (int m : MODES) {
    HostMode hm(m);
    for (int i = 0; i < N; ++i) {
      u64 x = g.value();
      // Fields 868 to 1157, or 2^-155 to just under 2^135. That reaches below half the smallest
      // binary32 denormal, 2^-149, and above the overflow limit at 2^128.
      if (g.below(2)) x = g.make(1023 - 155 + g.below(290), g.frac());  // binary32's range
      std::feclearexcept(FE_ALL_EXCEPT);
      float h = h_narrow(dbl(x));
      int hf = std::fetestexcept(HOST_FLAGS);
      // How a NaN is shortened is left to the ShortFloats table.
      if (std::isnan(h)) continue;
      unsigned ev = 0;
      u32 got = store_short(x, m, ev);
      // With S32, underflow is judged in the destination format: 2^-149 is a normal binary64
      // operand but a denormal result.
      check(t, "stsf(" + hex(x) + ") " + mode_name(m), got, ev, bits32(h), hf, S32);
    }
  }
  t.report("stsf");
}

TEST(FloatHost, LoadShort) {
  Gen g;
  Tally t;
  // No loop over modes and no events, since widening is exact.
  for (int i = 0; i < 400000; ++i) {
    u32 s = static_cast<u32>(g.r());
    // Clears the eight exponent bits and keeps the sign and the fraction. Random words alone have
    // a zero exponent only once in 256.
    if (i % 4 == 0) s &= 0x807FFFFF;  // denormals
    // load_short leaves a signalling NaN signalling, while a host conversion quiets it, so the
    // host cannot judge NaNs here.
    if (std::isnan(flt(s))) continue;
    ++t.checked;
    u64 want = bits(h_widen(flt(s)));
    if (load_short(s) != want) t.fail(hex(s) + " got " + hex(load_short(s)) + " want " + hex(want));
  }
  t.report("ldsf");
}

// C's remainder() is the exact IEEE remainder: an oracle for every finite
// pair, whatever the exponent difference, except that the host's gives some
// zero remainders the wrong sign (a zero has the sign of y).
TEST(FloatHost, Remainder) {
  Gen g;
  Tally t;
  // The remainder is exact, so neither a rounding direction nor host flags are needed.
  for (int i = 0; i < 4 * N; ++i) {
    u64 y = g.value(), z = g.partner(y, 0);
    // Puts the exponent of z 0 to 59 below that of y, so the integer quotient varies in length
    // from about one bit to about 60.
    if (i % 3 == 0)
      z = g.make(g.clamp_field(std::int64_t((y >> 52) & 0x7FF) - g.below(60)), g.frac());
    // Infinite and NaN operands and zero divisors follow rules that the tables check.
    if (!std::isfinite(dbl(y)) || !std::isfinite(dbl(z)) || dbl(z) == 0) continue;
    double want = std::remainder(dbl(y), dbl(z));
    if (want == 0) want = std::copysign(0.0, dbl(y));
    unsigned ev = 0;
    u64 got = rem(y, z, ev);
    // U is expected for each nonzero denormal remainder, although nothing was rounded.
    bool tiny = (got & PINF) == 0 && (got & ~SIGN) != 0;
    ++t.checked;
    if (got != bits(want) || ev != (tiny ? FP_U : 0u)) {
      t.fail("rem(" + hex(y) + ", " + hex(z) + ") got " + hex(got) + " ev " + std::to_string(ev) +
             " want " + hex(bits(want)));
    }
  }
  t.report("rem");
}

TEST(FloatHost, OrdinaryComparisons) {
  Gen g;
  Tally t;
  for (int i = 0; i < 4 * N; ++i) {
    // A quarter of the pairs are a value with itself or with its negation. That makes equality, +0
    // against -0 and a NaN against its own pattern common enough to be tested.
    u64 y = g.value(), z = g.below(4) == 0 ? y ^ (g.below(2) ? SIGN : 0) : g.partner(y, 0);
    double a = dbl(y), b = dbl(z);
    bool un = std::isnan(a) || std::isnan(b);
    // cmp delivers -1, 0 or 1 as a 64-bit integer, so less is ~0. An unordered pair also gives 0
    // and can be told from equality only by FP_I.
    u64 want = un ? 0 : a < b ? ~u64{0} : a > b ? 1 : 0;
    unsigned ev = 0;
    ++t.checked;
    // cmp has to stay first: the || runs from left to right, and ev holds its events only after
    // the call.
    if (cmp(y, z, ev) != want || ev != (un ? FP_I : 0u) || eql(y, z) != u64(a == b) ||
        unordered(y, z) != u64(un)) {
      t.fail("compare(" + hex(y) + ", " + hex(z) + ")");
    }
  }
  t.report("cmp");
}

// ---------------------------------------------------------------------------
// Hand-worked cases.

struct Case2 {
  const char* name;
  u64 (*op)(u64, u64, int, unsigned&);
  // An operation with one operand takes it from y, whatever its adapter calls the parameter; its
  // rows write 0 for z.
  u64 y, z;
  int mode;
  u64 want;
  // The complete set of events, not just those that must be present.
  unsigned ev;
};

// Uses EXPECT, so one wrong row does not hide the others, and starts each row with no events.
void run_table(const std::vector<Case2>& cases) {
  for (const auto& c : cases) {
    unsigned ev = 0;
    u64 got = c.op(c.y, c.z, c.mode, ev);
    EXPECT_EQ(got, c.want) << c.name << "(" << hex(c.y) << ", " << hex(c.z) << ") "
                           << mode_name(c.mode) << " = " << hex(got);
    EXPECT_EQ(ev, c.ev) << c.name << "(" << hex(c.y) << ", " << hex(c.z) << ") "
                        << mode_name(c.mode) << " events";
  }
}

// Ignores the mode, as the remainder is never rounded.
u64 rem_op(u64 y, u64 z, int, unsigned& ev) {
  return rem(y, z, ev);
}
u64 sqrt_op(u64 z, u64, int m, unsigned& ev) {
  return fp::sqrt(z, m, ev);
}
u64 fint_op(u64 z, u64, int m, unsigned& ev) {
  return to_int(z, m, ev);
}
u64 fix_op(u64 z, u64, int m, unsigned& ev) {
  return fix(z, m, false, ev);
}
u64 fixu_op(u64 z, u64, int m, unsigned& ev) {
  return fix(z, m, true, ev);
}
// The 32-bit result is zero-extended, so the rows give plain binary32 patterns such as 0x7FC00000.
u64 stsf_op(u64 z, u64, int m, unsigned& ev) {
  return store_short(z, m, ev);
}

constexpr u64 QNAN = 0x7FF8000000000001;   // quiet, payload 1
constexpr u64 QNAN2 = 0xFFF8000000000005;  // quiet, negative, payload 5
// A NaN is quiet when the top fraction bit, bit 51, is set. Quieting SNAN1 therefore gives
// 0x7FF8000000000001, which is the same pattern as QNAN, and the payload survives.
constexpr u64 SNAN1 = 0x7FF0000000000001;  // signalling, payload 1
constexpr u64 SNAN2 = 0xFFF0000000000002;  // signalling, negative, payload 2
constexpr u64 HALF = 0x3FE0000000000000, THREE = 0x4008000000000000, FOUR = 0x4010000000000000;
constexpr u64 FIVE = 0x4014000000000000, SEVEN = 0x401C000000000000;
// Flips the sign bit without arithmetic, so it works on zeros, infinities and NaNs as well.
u64 neg(u64 x) {
  return x ^ SIGN;
}

// These are the results the host comparison skips. In the rows for default NaNs the sign follows
// the operation: positive for a sum or difference, the product of the operand signs for mul and
// div, the sign of y for rem, and negative for sqrt.
TEST(FloatRules, NaNs) {
  run_table({
      // One NaN: it comes back quieted; I only if it was signalling.
      {"add", add, ONE, SNAN1, MODE_NEAR, 0x7FF8000000000001, FP_I},
      {"add", add, SNAN1, ONE, MODE_NEAR, 0x7FF8000000000001, FP_I},
      {"add", add, QNAN, ONE, MODE_NEAR, QNAN, 0},
      {"mul", mul, POS_ZERO, SNAN2, MODE_NEAR, 0xFFF8000000000002, FP_I},
      {"div", div, PINF, QNAN2, MODE_NEAR, QNAN2, 0},
      // Two NaNs: Z's wins, I if either signals.
      {"add", add, SNAN1, QNAN2, MODE_NEAR, QNAN2, FP_I},
      {"add", add, QNAN, SNAN2, MODE_NEAR, 0xFFF8000000000002, FP_I},
      {"mul", mul, QNAN, QNAN2, MODE_NEAR, QNAN2, 0},
      {"div", div, SNAN1, QNAN, MODE_NEAR, QNAN, FP_I},
      {"rem", rem_op, QNAN, SNAN1, MODE_NEAR, 0x7FF8000000000001, FP_I},
      // FSUB passes a NaN Z with its sign unchanged.
      {"sub", sub, ONE, SNAN2, MODE_NEAR, 0xFFF8000000000002, FP_I},
      {"sub", sub, ONE, QNAN, MODE_NEAR, QNAN, 0},
      {"sub", sub, QNAN, QNAN2, MODE_NEAR, QNAN2, 0},
      // Default NaNs and their signs.
      {"add", add, PINF, NINF, MODE_NEAR, DNAN, FP_I},
      {"add", add, NINF, PINF, MODE_DOWN, DNAN, FP_I},
      {"sub", sub, NINF, NINF, MODE_NEAR, DNAN, FP_I},
      {"mul", mul, POS_ZERO, PINF, MODE_NEAR, DNAN, FP_I},
      {"mul", mul, NEG_ZERO, PINF, MODE_NEAR, NDNAN, FP_I},
      {"mul", mul, NINF, NEG_ZERO, MODE_NEAR, DNAN, FP_I},
      {"div", div, POS_ZERO, POS_ZERO, MODE_NEAR, DNAN, FP_I},
      {"div", div, NEG_ZERO, POS_ZERO, MODE_NEAR, NDNAN, FP_I},
      {"div", div, PINF, NINF, MODE_NEAR, NDNAN, FP_I},
      {"div", div, NINF, NINF, MODE_NEAR, DNAN, FP_I},
      {"rem", rem_op, PINF, ONE, MODE_NEAR, DNAN, FP_I},
      {"rem", rem_op, NINF, neg(ONE), MODE_NEAR, NDNAN, FP_I},
      {"rem", rem_op, neg(ONE), POS_ZERO, MODE_NEAR, NDNAN, FP_I},
      {"rem", rem_op, ONE, NEG_ZERO, MODE_NEAR, DNAN, FP_I},
      {"sqrt", sqrt_op, neg(ONE), 0, MODE_NEAR, NDNAN, FP_I},
      {"sqrt", sqrt_op, NINF, 0, MODE_NEAR, NDNAN, FP_I},
      // The NaN rule comes before the negative-operand rule.
      {"sqrt", sqrt_op, SNAN2, 0, MODE_NEAR, 0xFFF8000000000002, FP_I},
      {"sqrt", sqrt_op, QNAN2, 0, MODE_NEAR, QNAN2, 0},
      {"fint", fint_op, SNAN1, 0, MODE_NEAR, 0x7FF8000000000001, FP_I},
      {"fint", fint_op, QNAN2, 0, MODE_NEAR, QNAN2, 0},
  });
}

TEST(FloatRules, ZerosInfinitiesAndOverflow) {
  // Counted in units of 2^-1074, these are 1, -3 and the largest denormal.
  constexpr u64 DEN1 = 1, DEN3N = SIGN | 3, DENMAX = 0x000FFFFFFFFFFFFF;
  constexpr u64 NMAX = MAXF | SIGN;
  // The denormal product is 2^-1000 * 2^-60 = 2^-1060, which is 2^14 units of 2^-1074 and so the
  // pattern 0x4000. For max + 1, the last place of max is worth 2^971: the 1 is far less than half
  // of it and is lost when rounding to nearest, but still pushes the result to infinity when
  // rounding up.
  run_table({
      // Sign of a zero sum.
      {"add", add, NEG_ZERO, POS_ZERO, MODE_NEAR, POS_ZERO, 0},
      {"add", add, NEG_ZERO, POS_ZERO, fp::MODE_ZERO, POS_ZERO, 0},
      {"add", add, NEG_ZERO, POS_ZERO, MODE_UP, POS_ZERO, 0},
      {"add", add, NEG_ZERO, POS_ZERO, MODE_DOWN, NEG_ZERO, 0},
      {"add", add, NEG_ZERO, NEG_ZERO, MODE_UP, NEG_ZERO, 0},
      {"add", add, POS_ZERO, POS_ZERO, MODE_DOWN, POS_ZERO, 0},
      {"add", add, ONE, neg(ONE), MODE_NEAR, POS_ZERO, 0},
      {"add", add, ONE, neg(ONE), MODE_UP, POS_ZERO, 0},
      {"add", add, ONE, neg(ONE), MODE_DOWN, NEG_ZERO, 0},
      {"sub", sub, THREE, THREE, MODE_DOWN, NEG_ZERO, 0},
      {"sub", sub, NEG_ZERO, POS_ZERO, MODE_NEAR, NEG_ZERO, 0},
      {"sub", sub, POS_ZERO, POS_ZERO, MODE_DOWN, NEG_ZERO, 0},
      {"mul", mul, NEG_ZERO, FIVE, MODE_NEAR, NEG_ZERO, 0},
      {"mul", mul, neg(THREE), NEG_ZERO, MODE_NEAR, POS_ZERO, 0},
      {"div", div, POS_ZERO, neg(FIVE), MODE_NEAR, NEG_ZERO, 0},
      // x + 0 returns x untouched, a denormal too: no U.
      {"add", add, DEN1, POS_ZERO, MODE_NEAR, DEN1, 0},
      {"add", add, DEN3N, NEG_ZERO, MODE_DOWN, DEN3N, 0},
      {"add", add, POS_ZERO, DENMAX, MODE_UP, DENMAX, 0},
      {"sub", sub, DEN1, POS_ZERO, MODE_NEAR, DEN1, 0},
      // An exact denormal result otherwise raises U alone (the caller drops it
      // unless U is enabled).
      {"add", add, DEN1, DEN1, MODE_NEAR, 2, FP_U},
      {"mul", mul, 0x0170000000000000, 0x3C30000000000000, MODE_NEAR, 0x0000000000004000, FP_U},
      // Infinities.
      {"add", add, PINF, neg(MAXF), MODE_NEAR, PINF, 0},
      {"add", add, NINF, NINF, MODE_NEAR, NINF, 0},
      {"mul", mul, NINF, THREE, MODE_NEAR, NINF, 0},
      {"div", div, ONE, NEG_ZERO, MODE_NEAR, NINF, FP_Z},
      {"div", div, neg(ONE), POS_ZERO, MODE_UP, NINF, FP_Z},
      {"div", div, PINF, POS_ZERO, MODE_NEAR, PINF, 0},
      {"div", div, NINF, FIVE, MODE_NEAR, NINF, 0},
      {"div", div, FIVE, PINF, MODE_NEAR, POS_ZERO, 0},
      {"div", div, neg(FIVE), PINF, MODE_NEAR, NEG_ZERO, 0},
      // Overflow by rounding direction.
      {"mul", mul, MAXF, TWO, MODE_NEAR, PINF, FP_O | FP_X},
      {"mul", mul, MAXF, TWO, fp::MODE_ZERO, MAXF, FP_O | FP_X},
      {"mul", mul, MAXF, TWO, MODE_UP, PINF, FP_O | FP_X},
      {"mul", mul, MAXF, TWO, MODE_DOWN, MAXF, FP_O | FP_X},
      {"mul", mul, NMAX, TWO, MODE_NEAR, NINF, FP_O | FP_X},
      {"mul", mul, NMAX, TWO, fp::MODE_ZERO, NMAX, FP_O | FP_X},
      {"mul", mul, NMAX, TWO, MODE_UP, NMAX, FP_O | FP_X},
      {"mul", mul, NMAX, TWO, MODE_DOWN, NINF, FP_O | FP_X},
      {"add", add, MAXF, MAXF, fp::MODE_ZERO, MAXF, FP_O | FP_X},
      // max + 1: only rounding up crosses the top.
      {"add", add, MAXF, ONE, MODE_NEAR, MAXF, FP_X},
      {"add", add, MAXF, ONE, MODE_UP, PINF, FP_O | FP_X},
      {"add", add, MAXF, ONE, MODE_DOWN, MAXF, FP_X},
      {"sub", sub, NMAX, ONE, MODE_DOWN, NINF, FP_O | FP_X},
      {"div", div, MAXF, HALF, MODE_DOWN, MAXF, FP_O | FP_X},
  });
}

TEST(FloatRules, RoundToIntegral) {
  // Both are ties and both round to 2, the even neighbour.
  constexpr u64 ONE_HALF = 0x3FF8000000000000, TWO_HALF = 0x4004000000000000;
  constexpr u64 P03 = 0x3FD3333333333333;  // 0.3
  // From 2^52 on a binary64 has no fraction bits, so the value comes back unchanged and without X.
  constexpr u64 BIG = 0x4330000000000001;  // 2^52 + 1
  // A result that rounds to zero keeps the sign of its operand: -0.3 rounded up is -0, not +0.
  run_table({
      {"fint", fint_op, HALF, 0, MODE_NEAR, POS_ZERO, FP_X},
      {"fint", fint_op, ONE_HALF, 0, MODE_NEAR, TWO, FP_X},
      {"fint", fint_op, TWO_HALF, 0, MODE_NEAR, TWO, FP_X},
      {"fint", fint_op, neg(TWO_HALF), 0, MODE_NEAR, neg(TWO), FP_X},
      {"fint", fint_op, neg(HALF), 0, MODE_NEAR, NEG_ZERO, FP_X},
      {"fint", fint_op, neg(P03), 0, MODE_NEAR, NEG_ZERO, FP_X},
      {"fint", fint_op, neg(P03), 0, MODE_UP, NEG_ZERO, FP_X},
      {"fint", fint_op, neg(P03), 0, MODE_DOWN, neg(ONE), FP_X},
      {"fint", fint_op, neg(P03), 0, fp::MODE_ZERO, NEG_ZERO, FP_X},
      {"fint", fint_op, TWO_HALF, 0, MODE_UP, THREE, FP_X},
      {"fint", fint_op, TWO_HALF, 0, fp::MODE_ZERO, TWO, FP_X},
      {"fint", fint_op, THREE, 0, MODE_NEAR, THREE, 0},
      {"fint", fint_op, BIG, 0, MODE_DOWN, BIG, 0},
      {"fint", fint_op, NINF, 0, MODE_NEAR, NINF, 0},
      {"fint", fint_op, NEG_ZERO, 0, MODE_UP, NEG_ZERO, 0},
      {"fint", fint_op, 1, 0, MODE_UP, ONE, FP_X},
  });
}

TEST(FloatRules, FixAndFixu) {
  constexpr u64 TWO_HALF = 0x4004000000000000;
  constexpr u64 P2_63 = 0x43E0000000000000, P2_64 = 0x43F0000000000000;
  // The low bit of the significand is worth 2^47, so only its low 17 bits fall within a 64-bit
  // result.
  constexpr u64 E30 = 0x46293E5939A08CEA;  // 1e30 = 0x193E5939A08CEA * 2^47
  // An infinity or a NaN returns its own pattern with I, in the signed and the unsigned form
  // alike. W marks only values outside the signed range, so -2^63 has no event and 2^63 has one.
  run_table({
      {"fix", fix_op, TWO_HALF, 0, MODE_NEAR, 2, FP_X},
      {"fix", fix_op, neg(TWO_HALF), 0, MODE_NEAR, 0xFFFFFFFFFFFFFFFE, FP_X},
      {"fix", fix_op, P2_63, 0, MODE_NEAR, 0x8000000000000000, FP_W},
      {"fix", fix_op, neg(P2_63), 0, MODE_NEAR, 0x8000000000000000, 0},
      // (0x193E5939A08CEA << 47) mod 2^64 = 0x8CEA << 47.
      {"fix", fix_op, E30, 0, MODE_NEAR, 0x4675000000000000, FP_W},
      {"fix", fix_op, PINF, 0, MODE_NEAR, PINF, FP_I},
      {"fix", fix_op, SNAN1, 0, MODE_NEAR, SNAN1, FP_I},  // not quieted
      {"fix", fix_op, QNAN2, 0, MODE_NEAR, QNAN2, FP_I},
      {"fix", fix_op, P2_64, 0, MODE_NEAR, 0, FP_W},
      {"fix", fix_op, HALF, 0, MODE_UP, 1, FP_X},
      {"fix", fix_op, neg(HALF), 0, MODE_UP, 0, FP_X},
      {"fix", fix_op, NEG_ZERO, 0, MODE_NEAR, 0, 0},
      {"fixu", fixu_op, neg(ONE), 0, MODE_NEAR, 0xFFFFFFFFFFFFFFFF, 0},
      {"fixu", fixu_op, P2_64, 0, MODE_NEAR, 0, 0},
      {"fixu", fixu_op, P2_63, 0, MODE_NEAR, 0x8000000000000000, 0},
      {"fixu", fixu_op, neg(TWO_HALF), 0, MODE_DOWN, 0xFFFFFFFFFFFFFFFD, FP_X},
      {"fixu", fixu_op, NINF, 0, MODE_NEAR, NINF, FP_I},
  });
}

TEST(FloatRules, IntegerConversions) {
  struct C {
    // v is read as signed or unsigned according to uns: ~0 is -1 in one row and 2^64 - 1 in the
    // next.
    u64 v;
    bool uns, as_short;
    int mode;
    // A binary64 pattern even where as_short is set; only the precision of the rounding changes.
    // For 2^24 + 1 the binary32 neighbours are 2^24 and 2^24 + 2, hence the results for near and
    // up.
    u64 want;
    unsigned ev;
  };
  const C cases[] = {
      {0, false, false, MODE_DOWN, POS_ZERO, 0},
      {0, true, true, MODE_DOWN, POS_ZERO, 0},
      {~u64{0}, false, false, MODE_NEAR, neg(ONE), 0},
      {~u64{0}, true, false, MODE_NEAR, 0x43F0000000000000, FP_X},  // 2^64 - 1 -> 2^64
      {~u64{0}, true, false, fp::MODE_ZERO, 0x43EFFFFFFFFFFFFF, FP_X},
      {SIGN, false, false, MODE_NEAR, 0xC3E0000000000000, 0},                   // -2^63
      {(u64{1} << 53) + 1, false, false, MODE_NEAR, 0x4340000000000000, FP_X},  // tie to even
      {(u64{1} << 53) + 1, false, false, MODE_UP, 0x4340000000000001, FP_X},
      {(u64{1} << 24) + 1, false, true, MODE_NEAR, 0x4170000000000000, FP_X},  // 2^24
      {(u64{1} << 24) + 1, false, true, MODE_UP, 0x4170000020000000, FP_X},    // 2^24 + 2
      {~u64{0}, true, true, fp::MODE_ZERO, 0x43EFFFFFE0000000, FP_X},          // (2^24 - 1) * 2^40
      {u64{0} - 3, false, true, MODE_NEAR, 0xC008000000000000, 0},
  };
  for (const C& c : cases) {
    unsigned ev = 0;
    EXPECT_EQ(flot(c.v, c.uns, c.as_short, c.mode, ev), c.want) << hex(c.v);
    EXPECT_EQ(ev, c.ev) << hex(c.v);
  }
}

TEST(FloatRules, ShortFloats) {
  struct L {
    u32 s;
    u64 want;
  };
  // The fraction moves up by 29 places, the difference between 52 and 23 bits: NaN payload 1
  // becomes 0x20000000. A binary32 denormal has to be normalised, since its value is well inside
  // the normal binary64 range.
  const L loads[] = {
      {0x00000001, 0x36A0000000000000},  // 2^-149 becomes normal
      {0x00400000, 0x3800000000000000},  // 2^-127
      {0x80000000, NEG_ZERO},
      {0x3F800000, ONE},
      {0xFF800000, NINF},
      {0x7F800001, 0x7FF0000020000000},  // signalling stays signalling
      {0xFFC00000, NDNAN},
  };
  for (const L& l : loads) EXPECT_EQ(load_short(l.s), l.want) << hex(l.s);

  // In units of 2^-149, the smallest binary32 denormal, these are 0.5 and 1.5. Both are ties and
  // go to the even neighbour, 0 and 2.
  constexpr u64 P2_150 = 0x3690000000000000, P3_2_150 = 0x36A8000000000000;
  constexpr u64 P2_128 = 0x47F0000000000000;
  constexpr u64 MAX_HALF = 0x47EFFFFFF0000000;  // (2 - 2^-24) * 2^127, halfway to 2^128
  // 2^-126 * (1 - 2^-24 + 2^-40): rounds up to the smallest normal, not tiny.
  constexpr u64 UNDER_MIN = 0x380FFFFFE0002000;
  // Storing a NaN keeps the sign and the upper payload bits and drops the low 29, so payload 1
  // vanishes while 0x20000000 becomes 1. Overflow depends on the rounded value: MAX_HALF toward
  // zero gives the largest finite number with X alone, but 2^128 gives the same pattern with O as
  // well.
  run_table({
      {"stsf", stsf_op, P2_150, 0, MODE_NEAR, 0x00000000, FP_U | FP_X},
      {"stsf", stsf_op, P2_150, 0, MODE_UP, 0x00000001, FP_U | FP_X},
      {"stsf", stsf_op, P3_2_150, 0, MODE_NEAR, 0x00000002, FP_U | FP_X},
      {"stsf", stsf_op, 0x36A0000000000000, 0, MODE_NEAR, 0x00000001, FP_U},
      {"stsf", stsf_op, UNDER_MIN, 0, MODE_NEAR, 0x00800000, FP_X},
      {"stsf", stsf_op, 1, 0, MODE_DOWN, 0x00000000, FP_U | FP_X},
      {"stsf", stsf_op, SNAN1, 0, MODE_NEAR, 0x7FC00000, FP_I},
      {"stsf", stsf_op, 0xFFF4000000000000, 0, MODE_NEAR, 0xFFE00000, FP_I},
      {"stsf", stsf_op, 0x7FF8000020000000, 0, MODE_NEAR, 0x7FC00001, 0},
      {"stsf", stsf_op, NINF, 0, MODE_NEAR, 0xFF800000, 0},
      {"stsf", stsf_op, NEG_ZERO, 0, MODE_UP, 0x80000000, 0},
      {"stsf", stsf_op, P2_128, 0, MODE_NEAR, 0x7F800000, FP_O | FP_X},
      {"stsf", stsf_op, P2_128, 0, fp::MODE_ZERO, 0x7F7FFFFF, FP_O | FP_X},
      {"stsf", stsf_op, P2_128, 0, MODE_UP, 0x7F800000, FP_O | FP_X},
      {"stsf", stsf_op, P2_128, 0, MODE_DOWN, 0x7F7FFFFF, FP_O | FP_X},
      {"stsf", stsf_op, neg(P2_128), 0, MODE_UP, 0xFF7FFFFF, FP_O | FP_X},
      {"stsf", stsf_op, neg(P2_128), 0, MODE_DOWN, 0xFF800000, FP_O | FP_X},
      {"stsf", stsf_op, MAX_HALF, 0, MODE_NEAR, 0x7F800000, FP_O | FP_X},
      {"stsf", stsf_op, MAX_HALF, 0, fp::MODE_ZERO, 0x7F7FFFFF, FP_X},
      {"stsf", stsf_op, MAXF, 0, fp::MODE_ZERO, 0x7F7FFFFF, FP_O | FP_X},
  });
}

TEST(FloatRules, Remainder) {
  constexpr u64 SIX = 0x4018000000000000, TEN = 0x4024000000000000;
  // The result is y - n * z, with n the integer nearest to y / z and ties going to the even one.
  // It can therefore have the opposite sign to y: 7 rem 2 takes n = 4 and gives -1. An infinite z
  // returns y itself, with U if y is denormal.
  run_table({
      {"rem", rem_op, FIVE, TWO, MODE_NEAR, ONE, 0},        // 2.5 -> n = 2
      {"rem", rem_op, SEVEN, TWO, MODE_NEAR, neg(ONE), 0},  // 3.5 -> n = 4
      {"rem", rem_op, neg(FIVE), TWO, MODE_NEAR, neg(ONE), 0},
      {"rem", rem_op, neg(SEVEN), neg(TWO), MODE_NEAR, ONE, 0},
      {"rem", rem_op, THREE, TWO, MODE_NEAR, neg(ONE), 0},  // 1.5 -> n = 2
      {"rem", rem_op, ONE, TWO, MODE_NEAR, ONE, 0},         // 0.5 -> n = 0
      {"rem", rem_op, SIX, FOUR, MODE_NEAR, neg(TWO), 0},   // 1.5 -> n = 2
      {"rem", rem_op, TEN, FOUR, MODE_NEAR, TWO, 0},        // 2.5 -> n = 2
      {"rem", rem_op, FOUR, TWO, MODE_NEAR, POS_ZERO, 0},
      {"rem", rem_op, neg(FOUR), TWO, MODE_NEAR, NEG_ZERO, 0},
      {"rem", rem_op, neg(FOUR), neg(TWO), MODE_NEAR, NEG_ZERO, 0},
      {"rem", rem_op, FOUR, neg(TWO), MODE_NEAR, POS_ZERO, 0},
      {"rem", rem_op, FIVE, PINF, MODE_NEAR, FIVE, 0},
      {"rem", rem_op, ONE, NINF, MODE_NEAR, ONE, 0},
      {"rem", rem_op, NEG_ZERO, THREE, MODE_NEAR, NEG_ZERO, 0},
      // 3 ulp rem 2 ulp: quotient 1.5 -> n = 2, r = -1 ulp, exact but tiny.
      {"rem", rem_op, 3, 2, MODE_NEAR, SIGN | 1, FP_U},
      {"rem", rem_op, 3, PINF, MODE_NEAR, 3, FP_U},
      // 2^1000 rem 3: 2^1000 = 1 (mod 3) as 2^2 = 1 (mod 3).
      {"rem", rem_op, 0x7E70000000000000, THREE, MODE_NEAR, ONE, 0},
  });
}

TEST(FloatRules, SquareRoot) {
  // The root of 2 lies between the patterns ending in BCC and BCD and nearer to the second, so
  // near and up agree. The root of the smallest denormal is an exact normal number and raises
  // nothing.
  run_table({
      {"sqrt", sqrt_op, NEG_ZERO, 0, MODE_NEAR, NEG_ZERO, 0},
      {"sqrt", sqrt_op, POS_ZERO, 0, MODE_DOWN, POS_ZERO, 0},
      {"sqrt", sqrt_op, PINF, 0, MODE_NEAR, PINF, 0},
      {"sqrt", sqrt_op, FOUR, 0, MODE_UP, TWO, 0},
      {"sqrt", sqrt_op, TWO, 0, MODE_NEAR, 0x3FF6A09E667F3BCD, FP_X},
      {"sqrt", sqrt_op, TWO, 0, MODE_UP, 0x3FF6A09E667F3BCD, FP_X},
      {"sqrt", sqrt_op, TWO, 0, MODE_DOWN, 0x3FF6A09E667F3BCC, FP_X},
      {"sqrt", sqrt_op, 1, 0, MODE_NEAR, 0x1E60000000000000, 0},  // sqrt(2^-1074) = 2^-537
  });
}

TEST(FloatRules, OrdinaryComparisons) {
  unsigned ev = 0;
  EXPECT_EQ(cmp(ONE, TWO, ev), ~u64{0});
  EXPECT_EQ(cmp(NEG_ZERO, POS_ZERO, ev), 0u);
  EXPECT_EQ(cmp(NINF, neg(MAXF), ev), ~u64{0});
  EXPECT_EQ(cmp(PINF, MAXF, ev), 1u);
  // Has to stand before the NaN comparison: it shows that the four ordered comparisons raised
  // nothing, and the next one sets ev.
  EXPECT_EQ(ev, 0u);
  EXPECT_EQ(cmp(QNAN, ONE, ev), 0u);
  EXPECT_EQ(ev, FP_I);  // even for a quiet NaN
  EXPECT_EQ(eql(NEG_ZERO, POS_ZERO), 1u);
  // Identical patterns are still unequal when they are NaNs.
  EXPECT_EQ(eql(SNAN1, SNAN1), 0u);
  EXPECT_EQ(eql(QNAN, QNAN), 0u);
  EXPECT_EQ(unordered(ONE, QNAN), 1u);
  EXPECT_EQ(unordered(PINF, NINF), 0u);
}

// Epsilon comparisons: each row gives FCMPE, FEQLE and their events.
struct EpsCase {
  // e is the tolerance. Each operand u has a width w(u) = e * 2^k, where 2^(k-1) <= |u| < 2^k.
  u64 y, z, e;
  // Zero when |y - z| is within the larger of the two widths, otherwise -1 or 1 by order.
  u64 similar_cmp;  // FCMPE's result
  // One when |y - z| is within the smaller width as well, which is the stricter test.
  u64 equivalent;   // FEQLE's result
  // When set, both comparisons must give 0 and raise FP_I, and unordered_eps must give 1.
  bool unordered;
};

TEST(FloatRules, EpsilonComparisons) {
  constexpr u64 M1 = ~u64{0};
  constexpr u64 NEXT1 = 0x3FF0000000000001;        // 1 + 2^-52
  constexpr u64 E_10 = 0x3F50000000000000;         // 2^-10
  constexpr u64 P1_2_9 = 0x3FF0080000000000;       // 1 + 2^-9
  constexpr u64 P1_2_9_PLUS = 0x3FF0080000000001;  // 1 + 2^-9 + 2^-52
  constexpr u64 QUARTER = 0x3FD0000000000000;
  // With eps = 2^-53 the width of 1.0 is 2^-52, exactly the distance to NEXT1. E_53_LESS is the
  // next smaller number and just misses it.
  constexpr u64 E_53 = 0x3CA0000000000000, E_53_LESS = 0x3C9FFFFFFFFFFFFF;
  constexpr u64 E_54 = 0x3C90000000000000;
  // Neighbours, 2^-1074 apart, on the two sides of the denormal border.
  constexpr u64 MIN_NORMAL = 0x0010000000000000, DEN_MAX = 0x000FFFFFFFFFFFFF;
  constexpr u64 HALF_LESS = 0x3FDFFFFFFFFFFFFF;
  // The second constant is -2^-1000. No binary64 difference can hold both terms, so a rounded
  // subtraction would decide the rows that use them wrongly.
  constexpr u64 P2_1000 = 0x7E70000000000000, N2_M1000 = 0x8170000000000000;
  constexpr u64 HALF_MORE = 0x3FE0000000000001;  // 0.5 + 2^-53
  // The largest values below 2 and below 1, used to show that the limits for infinities are exact.
  constexpr u64 ALMOST2 = 0x3FFFFFFFFFFFFFFF, ALMOST1 = 0x3FEFFFFFFFFFFFFF;
  const EpsCase cases[] = {
      // eps = 0: plain equality.
      {ONE, ONE, POS_ZERO, 0, 1, false},
      {ONE, NEXT1, POS_ZERO, M1, 0, false},
      {POS_ZERO, NEG_ZERO, POS_ZERO, 0, 1, false},
      // w(1.0) = 2 eps: 1 and 1 + 2^-9 lie in each other's width 2^-9.
      {ONE, P1_2_9, E_10, 0, 1, false},
      {P1_2_9_PLUS, ONE, E_10, 1, 0, false},
      // Exactly at the width, and one ulp of eps below it.
      {ONE, NEXT1, E_53, 0, 1, false},
      {ONE, NEXT1, E_53_LESS, M1, 0, false},
      // Widths differ: w(1) = 0.5, w(2) = 1 with eps = 1/4; |1 - 2| = 1.
      {ONE, TWO, QUARTER, 0, 0, false},
      {ONE, TWO, HALF, 0, 1, false},
      // Denormals count as exponent field 1, like the smallest normal:
      // width eps * 2^-1021, i.e. 2^-1074 for eps = 2^-53.
      {1, 2, E_53, 0, 1, false},
      {1, 2, E_54, M1, 0, false},
      {MIN_NORMAL, DEN_MAX, E_53, 0, 1, false},
      {MIN_NORMAL, DEN_MAX, E_54, 1, 0, false},
      // Zero against u: similar iff |u| <= w(u); never equivalent.
      {POS_ZERO, ONE, HALF, 0, 0, false},
      {POS_ZERO, ONE, HALF_LESS, M1, 0, false},
      {neg(ONE), NEG_ZERO, QUARTER, M1, 0, false},
      {POS_ZERO, neg(ONE), QUARTER, 1, 0, false},
      {1, POS_ZERO, HALF, 0, 0, false},  // w(2^-1074) = 2^-1022 >= it
      // Exact over a span of 2000 bits: |2^1000 + 2^-1000| > w(2^1000) = 2^1000.
      {P2_1000, N2_M1000, HALF, 1, 0, false},
      {P2_1000, N2_M1000, HALF_MORE, 0, 0, false},
      // ... and decided by that 2^-1000 alone: w = 2^1000 + 2^948 with y = w.
      {P2_1000 + 1, N2_M1000, HALF_MORE, 1, 0, false},
      {P2_1000 + 1, neg(N2_M1000), HALF_MORE, 0, 0, false},
      // Widths beyond the binary64 range: w(max) = eps * 2^1024.
      {MAXF, neg(MAXF), ONE, 1, 0, false},
      {MAXF, neg(MAXF), TWO, 0, 1, false},
      // Infinities.
      {PINF, PINF, POS_ZERO, 0, 1, false},
      {NINF, NINF, POS_ZERO, 0, 1, false},
      {PINF, NINF, ALMOST2, 1, 0, false},
      {PINF, NINF, TWO, 0, 1, false},
      {NINF, PINF, TWO, 0, 1, false},
      {PINF, FIVE, ONE, 0, 0, false},
      {PINF, FIVE, ALMOST1, 1, 0, false},
      {NINF, POS_ZERO, ONE, 0, 0, false},
      {FIVE, NINF, HALF, 1, 0, false},
      {PINF, FIVE, MAXF, 0, 0, false},
      // eps = +inf: every ordered pair similar, every finite pair equivalent.
      {0x7E37E43C8800759C, 0xFE37E43C8800759C, PINF, 0, 1, false},  // 1e300, -1e300
      {PINF, NINF, PINF, 0, 1, false},
      {MAXF, neg(MAXF), PINF, 0, 1, false},
      {PINF, ONE, PINF, 0, 0, false},
      {POS_ZERO, ONE, PINF, 0, 1, false},
      // Unordered in the eps sense: a NaN anywhere, or eps with its sign set.
      {ONE, ONE, NEG_ZERO, 0, 0, true},
      {ONE, ONE, neg(ONE), 0, 0, true},
      {ONE, ONE, QNAN, 0, 0, true},
      {QNAN, ONE, ONE, 0, 0, true},
      {ONE, SNAN1, POS_ZERO, 0, 0, true},
  };
  for (const EpsCase& c : cases) {
    std::string id = hex(c.y) + " " + hex(c.z) + " eps " + hex(c.e);
    unsigned ev = 0;
    EXPECT_EQ(cmp_eps(c.y, c.z, c.e, ev), c.similar_cmp) << "fcmpe " << id;
    EXPECT_EQ(ev, c.unordered ? FP_I : 0u) << "fcmpe " << id;
    // Without the reset, an event left over from cmp_eps could stand in for one that eql_eps
    // failed to raise.
    ev = 0;
    EXPECT_EQ(eql_eps(c.y, c.z, c.e, ev), c.equivalent) << "feqle " << id;
    EXPECT_EQ(ev, c.unordered ? FP_I : 0u) << "feqle " << id;
    EXPECT_EQ(unordered_eps(c.y, c.z, c.e), u64(c.unordered)) << "fune " << id;
  }
}

// The exact epsilon rule against a direct check on operands where the host
// computes |y - z| and eps * 2^k exactly: small integers times powers of two.
TEST(FloatRules, EpsilonAgainstExactHostArithmetic) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Keeps the two scales within a factor of four of each other, so that the difference is often
    // close to the widths.
    int ey = static_cast<int>(rng() % 40) - 20, ez = ey + static_cast<int>(rng() % 5) - 2;
    double y = std::ldexp(static_cast<double>(static_cast<int>(rng() % 2001) - 1000), ey);
    double z = std::ldexp(static_cast<double>(static_cast<int>(rng() % 2001) - 1000), ez);
    // An integer from 0 to 63 divided by up to 2^15. Zero is included and demands equality; the
    // tolerance is never negative, so every pair here is ordered.
    double e = std::ldexp(static_cast<double>(rng() % 64), -static_cast<int>(rng() % 16));
    // A zero has no binary exponent for ilogb to return, and the table above covers it.
    if (y == 0 || z == 0) continue;
    // w(u) = eps * 2^k with 2^(k-1) <= |u| < 2^k, all exact in binary64.
    double wy = std::ldexp(e, std::ilogb(y) + 1), wz = std::ldexp(e, std::ilogb(z) + 1);
    double d = std::fabs(y - z);  // exact: both are multiples of a common 2^j with few bits
    // For y = 3, z = 4 and e = 1/8 the widths are 0.5 and 1 and the difference is 1: similar, but
    // not equivalent.
    bool similar = d <= std::fmax(wy, wz), equivalent = d <= std::fmin(wy, wz);
    u64 want_cmp = similar ? 0 : y < z ? ~u64{0} : 1;
    unsigned ev = 0;
    // ASSERT ends the test at the first mismatch, so one wrong rule does not print thousands of
    // lines.
    ASSERT_EQ(cmp_eps(bits(y), bits(z), bits(e), ev), want_cmp) << y << " " << z << " " << e;
    ASSERT_EQ(eql_eps(bits(y), bits(z), bits(e), ev), u64(equivalent)) << y << " " << z << " " << e;
    // Covers both calls above, which share ev without a reset.
    ASSERT_EQ(ev, 0u);
  }
}

}  // namespace
