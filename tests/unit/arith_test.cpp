// Octabyte arithmetic against native 64- and 128-bit reference arithmetic.
#include "arith/arith.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <random>
#include <string>

namespace {

// The __extension__ mark lets the non-standard 128-bit type through pedantic builds. It is wide
// enough for a full 64 by 64 bit product and for the dividend x:y of a division.
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};
constexpr tetra T_ONES = 0xffffffffu;
// A stray write to arith_aux replaces this value, and a missing write leaves it in place, so both
// kinds of mistake show up in the comparison after the call.
const Octa SENTINEL = {0x5eed5eed, 0xa0a0a0a0};  // stored in arith_aux before each call

// The shift keeps the upper 32 bits and the cast alone drops them, so 0x100000002 becomes {1, 2}.
Octa to_octa(std::uint64_t v) { return Octa{tetra(v >> 32), tetra(v)}; }

std::string hex(std::uint64_t v) {
  // The longest text is 0x, 16 digits and the terminating zero, 19 bytes in all.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// Lets failures show octas as {hi, lo} in hex.
static void PrintTo(const Octa& o, std::ostream* os) {
  // Two halves of at most 10 characters, the braces, the comma, the space and the terminating zero
  // come to 25 bytes.
  char buf[32];
  std::snprintf(buf, sizeof buf, "{%#x, %#x}", o.hi, o.lo);
  *os << buf;
}

namespace {

// ---- Listed edge cases ------------------------------------------------------

struct EdgeCase {
  const char* what;
  // A lambda without captures converts to this plain function pointer. Keeping the call
  // unevaluated in the table lets the test store SENTINEL before the operation runs.
  Octa (*call)();
  Octa want;
  bool sets_aux;  // false: arith_aux must be left alone
  // Compared only when sets_aux is true, so rows that leave arith_aux alone can give {} here.
  Octa want_aux;
};

// octa_mul returns the low 64 bits and leaves the high 64 in arith_aux: (2^64-1)^2 is 2^128 - 2^65
// + 1, so the low half is 1 and the high half 2^64-2. octa_div(x, y, z) divides x:y by z and
// leaves the remainder in arith_aux. If x >= z the quotient would not fit 64 bits, and the rows
// expect x back with y in arith_aux; a zero divisor falls under the same rule.
const EdgeCase EDGE_CASES[] = {
    {"add carries into hi", [] { return octa_add({0, T_ONES}, {0, 1}); }, {1, 0}, false, {}},
    {"add wraps", [] { return octa_add({T_ONES, T_ONES}, {0, 1}); }, {0, 0}, false, {}},
    {"sub 0-1", [] { return octa_sub({0, 0}, {0, 1}); }, {T_ONES, T_ONES}, false, {}},
    {"sub borrows from hi", [] { return octa_sub({1, 0}, {0, 1}); }, {0, T_ONES}, false, {}},
    {"incr -1 borrows", [] { return octa_incr({1, 0}, -1); }, {0, T_ONES}, false, {}},
    {"incr +1 carries", [] { return octa_incr({0, T_ONES}, 1); }, {1, 0}, false, {}},
    {"incr 0-1", [] { return octa_incr({0, 0}, -1); }, {T_ONES, T_ONES}, false, {}},
    {"incr most negative", [] { return octa_incr({0, 0}, INT32_MIN); },
     {T_ONES, 0x80000000u}, false, {}},
    {"incr -1 without borrow", [] { return octa_incr({7, 5}, -1); }, {7, 4}, false, {}},
    {"shl all ones by 1", [] { return octa_shl({T_ONES, T_ONES}, 1); }, {T_ONES, 0xfffffffeu},
     false, {}},
    {"shl 32", [] { return octa_shl({0x12345678, 0x9abcdef0}, 32); }, {0x9abcdef0, 0}, false, {}},
    {"shl 64", [] { return octa_shl({0x12345678, 0x9abcdef0}, 64); }, {0, 0}, false, {}},
    {"shr arith 2^63 by 4", [] { return octa_shr({0x80000000u, 0}, 4, 0); }, {0xf8000000u, 0},
     false, {}},
    {"shr logical 2^63 by 4", [] { return octa_shr({0x80000000u, 0}, 4, 1); }, {0x08000000u, 0},
     false, {}},
    {"shr arith 2^63 by 64", [] { return octa_shr({0x80000000u, 0}, 64, 0); }, {T_ONES, T_ONES},
     false, {}},
    {"shr logical by 64", [] { return octa_shr({T_ONES, T_ONES}, 64, 1); }, {0, 0}, false, {}},
    {"shr logical by 32", [] { return octa_shr({0x12345678, 0x9abcdef0}, 32, 1); },
     {0, 0x12345678}, false, {}},
    {"and per half", [] { return octa_and({0xff00ff00u, 0x0f0f0f0f}, {0x0ff00ff0, 0xffff0000u}); },
     {0x0f000f00, 0x0f0f0000}, false, {}},
    {"mul 2^32 * 2^32", [] { return octa_mul({1, 0}, {1, 0}); }, {0, 0}, true, {0, 1}},
    {"mul all ones squared", [] { return octa_mul({T_ONES, T_ONES}, {T_ONES, T_ONES}); }, {0, 1},
     true, {T_ONES, 0xfffffffeu}},
    {"mul by zero", [] { return octa_mul({T_ONES, T_ONES}, {0, 0}); }, {0, 0}, true, {0, 0}},
    {"div 2^64 / 3", [] { return octa_div({0, 1}, {0, 0}, {0, 3}); }, {0x55555555, 0x55555555},
     true, {0, 1}},
    {"div 7 / 2", [] { return octa_div({0, 0}, {0, 7}, {0, 2}); }, {0, 3}, true, {0, 1}},
    {"div x = z does not divide", [] { return octa_div({0, 5}, {0, 9}, {0, 5}); }, {0, 5}, true,
     {0, 9}},
    {"div x > z by hi", [] { return octa_div({2, 0}, {3, 4}, {1, T_ONES}); }, {2, 0}, true,
     {3, 4}},
    {"div by zero", [] { return octa_div({0, 0}, {0, 9}, {0, 0}); }, {0, 0}, true, {0, 9}},
    {"div largest quotient",
     [] { return octa_div({T_ONES, 0xfffffffeu}, {T_ONES, T_ONES}, {T_ONES, T_ONES}); },
     {T_ONES, T_ONES}, true, {T_ONES, 0xfffffffeu}},
};

TEST(OctaArith, ListedEdgeCases) {
  for (const EdgeCase& c : EDGE_CASES) {
    SCOPED_TRACE(c.what);
    // Stored again for each row, because the multiply and divide rows overwrite it and the next
    // row would otherwise start from their result.
    arith_aux = SENTINEL;
    EXPECT_EQ(c.call(), c.want);
    EXPECT_EQ(arith_aux, c.sets_aux ? c.want_aux : SENTINEL);
  }
}

// ---- Operand generation -----------------------------------------------------

// A 16-bit digit, mostly from the values where carries and estimates go wrong.
tetra pick_digit(std::mt19937_64& g) {
  static constexpr tetra DIGITS[] = {0, 1, 2, 0x7fff, 0x8000, 0x8001, 0xfffe, 0xffff};
  // About one digit in four is uniformly random; the others come from the table.
  return g() % 4 == 0 ? tetra(g() & 0xffff) : DIGITS[g() % 8];
}

// Digits are placed from the low end, and bits from 16 * count upwards stay zero. The count must
// not exceed 4, or the shift would reach the width of the type. With count 2, the digits 1 and
// 0x8000 give 0x80000001.
std::uint64_t pick_digits(std::mt19937_64& g, int count) {
  std::uint64_t v = 0;
  for (int i = 0; i < count; i++) v |= std::uint64_t{pick_digit(g)} << (16 * i);
  return v;
}

// A 64-bit operand biased to boundaries: 0, 1, all ones, powers of two and
// their neighbours, values near 2^32, 2^48 and 2^63, and boundary digits.
std::uint64_t pick(std::mt19937_64& g) {
  static constexpr std::uint64_t ANCHORS[] = {0, 1ull << 32, 1ull << 48, 1ull << 63};
  // Adds an offset from -3 to +3 modulo 2^64, so anchor 0 also yields values just below 2^64, such
  // as all ones.
  auto near = [&g](std::uint64_t v) { return v + (g() % 7) - 3; };
  switch (g() % 8) {
    case 0: return g() % 2 ? 0 : (g() % 2 ? 1 : ALL_ONES);
    case 1: return near(std::uint64_t{1} << (g() % 64));
    case 2: return near(ANCHORS[g() % 4]);
    // The random shift varies the bit length, which plain 64-bit draws would almost always leave
    // close to 64.
    case 3: return g() >> (g() % 64);
    case 4: return pick_digits(g, 4);
    default: return g();
  }
}

std::int32_t pick_delta(std::mt19937_64& g) {
  // INT32_MIN is listed because its magnitude does not fit in a signed 32-bit value, so code that
  // negates the delta first is put to the test.
  static constexpr std::int32_t DELTAS[] = {0, 1, -1, 2, -2, INT32_MAX, INT32_MIN, INT32_MIN + 1};
  if (g() % 3 == 0) return DELTAS[g() % 8];
  return static_cast<std::int32_t>(static_cast<tetra>(g()));
}

// Each random test seeds its own generator with a constant, so a failing round comes up again on
// the next run and does not depend on which other tests ran.
constexpr int RANDOM_ROUNDS = 200000;

// ---- Random tables ----------------------------------------------------------

TEST(OctaArith, AddSubAndMatchReference) {
  std::mt19937_64 g(0x0c7a);
  arith_aux = SENTINEL;
  for (int i = 0; i < RANDOM_ROUNDS; i++) {
    std::uint64_t y = pick(g), z = pick(g);
    SCOPED_TRACE("y=" + hex(y) + " z=" + hex(z));
    ASSERT_EQ(octa_add(to_octa(y), to_octa(z)), to_octa(y + z));
    ASSERT_EQ(octa_sub(to_octa(y), to_octa(z)), to_octa(y - z));
    ASSERT_EQ(octa_and(to_octa(y), to_octa(z)), to_octa(y & z));
  }
  // One check after the loop is enough: nothing in the loop stores SENTINEL again, so a stray
  // write in an earlier round would still be visible here.
  EXPECT_EQ(arith_aux, SENTINEL);
}

TEST(OctaArith, IncrMatchesReferenceForBothSigns) {
  std::mt19937_64 g(0x19c5);
  arith_aux = SENTINEL;
  for (int i = 0; i < RANDOM_ROUNDS; i++) {
    std::uint64_t y = pick(g);
    std::int32_t delta = pick_delta(g);
    // Going through int64_t extends the sign: delta -1 becomes 2^64-1, and adding that modulo 2^64
    // subtracts one. From y = 0x100000000 this gives 0xffffffff.
    std::uint64_t want = y + static_cast<std::uint64_t>(std::int64_t{delta});
    ASSERT_EQ(octa_incr(to_octa(y), delta), to_octa(want)) << "y=" << hex(y) << " delta=" << delta;
  }
  EXPECT_EQ(arith_aux, SENTINEL);
}

// C++ leaves a shift by 64 or more undefined for a 64-bit operand, so the reference handles those
// counts itself; every bit has then been shifted out.
std::uint64_t ref_shl(std::uint64_t y, int s) { return s >= 64 ? 0 : y << s; }

std::uint64_t ref_shr(std::uint64_t y, int s, bool logical) {
  std::int64_t sy = static_cast<std::int64_t>(y);
  // Past the width an arithmetic shift leaves only copies of the sign bit, which sy >> 63
  // produces: 0 for a clear top bit, all ones for 2^63.
  if (s >= 64) return logical ? 0 : static_cast<std::uint64_t>(sy >> 63);
  return logical ? y >> s : static_cast<std::uint64_t>(sy >> s);
}

TEST(OctaArith, ShiftsMatchReference) {
  // Counts on both sides of 32 and 64 are where bits cross between the halves or leave the octa
  // altogether; the larger ones must behave just like 64.
  static constexpr int COUNTS[] = {0,  1,  15, 16,  31,  32,  33,  47,  48,  63,
                                   64, 65, 95, 96, 127, 128, 129, 200, 1000};
  static constexpr int FLAGS[] = {0, 1, 2, -1};  // any nonzero flag means logical
  std::mt19937_64 g(0x5f1f);
  arith_aux = SENTINEL;
  for (int i = 0; i < RANDOM_ROUNDS; i++) {
    std::uint64_t y = pick(g);
    // Half the rounds use a listed count and the others one from 0 to 139, so in-range and
    // oversized shifts both occur often.
    int s = g() % 2 ? COUNTS[g() % std::size(COUNTS)] : int(g() % 140);
    int u = FLAGS[g() % 4];
    SCOPED_TRACE("y=" + hex(y) + " s=" + std::to_string(s) + " u=" + std::to_string(u));
    ASSERT_EQ(octa_shl(to_octa(y), s), to_octa(ref_shl(y, s)));
    ASSERT_EQ(octa_shr(to_octa(y), s, u), to_octa(ref_shr(y, s, u != 0)));
  }
  EXPECT_EQ(arith_aux, SENTINEL);
}

TEST(OctaArith, MulMatchesReference) {
  std::mt19937_64 g(0x3a11);
  for (int i = 0; i < RANDOM_ROUNDS; i++) {
    std::uint64_t y = pick(g), z = pick(g);
    // One factor is widened before the multiplication; a plain y * z would already have lost the
    // high 64 bits that arith_aux is checked against.
    u128 p = u128{y} * z;
    SCOPED_TRACE("y=" + hex(y) + " z=" + hex(z));
    // Reset in every round, so that a high half left by the previous product cannot pass as the
    // result of this one.
    arith_aux = SENTINEL;
    ASSERT_EQ(octa_mul(to_octa(y), to_octa(z)), to_octa(std::uint64_t(p)));
    ASSERT_EQ(arith_aux, to_octa(std::uint64_t(p >> 64)));
  }
}

// ---- Division paths ---------------------------------------------------------

// What long division by 16-bit digits does with one operand triple (x < z),
// worked out on exact partial remainders: the number of significant divisor
// digits, the normalising shift, per step how often the estimate was
// corrected, and whether the corrected estimate was still one too large
// (which is when the add-back step must run).
struct DivPath {
  // The counters sum over the four quotient steps of one division, while max_corrections is the
  // largest number seen in a single step.
  int n = 0;
  int shift = 0;
  int max_corrections = 0;
  int once = 0, twice = 0;  // steps corrected exactly once / twice
  int add_backs = 0;
  bool over_radix = false;  // some first estimate exceeded 2^16
};

// Digit 0 is the lowest: digit 1 of 0x123456789 is 0x2345.
tetra digit_of(u128 v, int k) { return tetra(v >> (16 * k)) & 0xffff; }

// Needs x < z, which also makes z nonzero. That bound keeps the quotient within four digits and
// keeps the shifted dividend within 128 bits.
DivPath trace_div(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
  DivPath p;
  // The first loop drops leading zero digits and would not stop properly for z = 0. The second
  // shifts until the top digit is at least 0x8000, which takes at most 15 steps.
  p.n = 4;
  while (digit_of(z, p.n - 1) == 0) p.n--;
  while ((digit_of(z, p.n - 1) << p.shift) < 0x8000) p.shift++;
  const int n = p.n;
  const u128 v = u128{z} << p.shift;
  // A one-digit divisor has no second digit; vs is then 0 and the second test below is skipped
  // through n > 1.
  const std::uint64_t vh = digit_of(v, n - 1), vs = n > 1 ? digit_of(v, n - 2) : 0;
  // Dividend and divisor are scaled by the same power of two, so the quotient digits are unchanged
  // and only the remainder is scaled.
  u128 rem = ((u128{x} << 64) | y) << p.shift;
  for (int j = 3; j >= 0; j--) {
    // On entry rem is below v << 16 * (j + 1), so part / v is less than 2^16 and q is the exact
    // next digit.
    u128 part = rem >> (16 * j);
    std::uint64_t q = std::uint64_t(part / v);
    std::uint64_t t = std::uint64_t{digit_of(part, n)} << 16 | digit_of(part, n - 1);
    // The estimate looks only at the top two digits of the partial remainder and the top divisor
    // digit. For 0x800080000000 / 0x8000ffff the last step has t = 0x80008000 and vh = 0x8000,
    // giving 0x10001.
    std::uint64_t qhat = t / vh, rhat = t % vh;
    p.over_radix |= qhat > 0x10000;
    int corrections = 0;
    // Each pass adds vh, at least 0x8000, to rhat, so the loop ends after two corrections at most.
    // For 0x80000000 / 0x80000001 the last step starts with qhat 1 and rhat 0; 1 * 1 > 0 lowers
    // qhat to 0, one correction.
    while (rhat < 0x10000 &&
           (qhat >= 0x10000 || (n > 1 && qhat * vs > (rhat << 16) + digit_of(part, n - 2)))) {
      qhat--;
      rhat += vh;
      corrections++;
    }
    // ADD_FAILURE is used because the fatal assertions of the test library need a function that
    // returns void.
    if (qhat != q && qhat != q + 1) ADD_FAILURE() << "estimate off by more than one";
    p.max_corrections = std::max(p.max_corrections, corrections);
    p.once += corrections == 1;
    p.twice += corrections == 2;
    p.add_backs += qhat != q;
    // Subtracts with the exact digit q rather than qhat, so an estimate that is too large cannot
    // disturb later steps, and rem drops below v << 16 * j again.
    rem -= (u128{q} * v) << (16 * j);
  }
  return p;
}

// Checks quotient and remainder of one division against 128-bit arithmetic.
void expect_div(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
  SCOPED_TRACE("x=" + hex(x) + " y=" + hex(y) + " z=" + hex(z));
  // These are the results for x >= z, where no division takes place; z = 0 ends up here too, since
  // no unsigned x is below it.
  Octa want = to_octa(x), want_aux = to_octa(y);
  // The condition keeps the reference from dividing by zero and ensures that its quotient fits in
  // 64 bits.
  if (x < z) {
    u128 dividend = (u128{x} << 64) | y;
    want = to_octa(std::uint64_t(dividend / z));
    want_aux = to_octa(std::uint64_t(dividend % z));
  }
  arith_aux = SENTINEL;
  EXPECT_EQ(octa_div(to_octa(x), to_octa(y), to_octa(z)), want);
  EXPECT_EQ(arith_aux, want_aux);
}

struct DivCase {
  std::uint64_t x, y, z;
  int n;                // significant divisor digits
  int max_corrections;  // most corrections of one estimate
  bool add_back;
};

// Operands built so that each path is taken; trace_div proves the path.
const DivCase DIV_PATHS[] = {
    {0, 0x123456789abcdef0, 7, 1, 0, false},
    {0x7fff, ALL_ONES, 0x8000, 1, 0, false},
    {0xfffe, 0x0001000200030004, 0xffff, 1, 0, false},
    {0, 0x0123456789abcdef, 0x80000001, 2, 0, false},
    {0, 0x80000000, 0x80000001, 2, 1, false},
    {0, 0x10000, 0x10001, 2, 1, false},          // normalised by 15
    {0, 0x7fff00000000, 0x8000ffff, 2, 2, false},
    {0, 0x7fff00000000, 0x40007fff, 2, 2, false},
    {0, 0x800080000000, 0x8000ffff, 2, 2, false},  // first estimate 2^16 + 1
    {0, 0x800000000000, 0x800000010001, 3, 1, false},
    {0, 0x7fff000000000000, 0x8000ffff0001, 3, 2, false},
    // Top divisor digit exactly 0x8000 with zero below it: the estimate passes
    // both tests and is still one too large.
    {0, 0x800000000000, 0x800000000001, 3, 0, true},
    {0, 0x7fff800000000000, 0x800000000001, 3, 0, true},
    {0, 0x100000000, 0x100000001, 3, 0, true},   // same after a shift by 15
    {0, 0x8000000000000000, 0x80008000ffff, 3, 1, true},
    {0x8000bfff, 0x80000000, 0x100017fff, 3, 2, true},
    {0, 0x1000100000000, 0x100010001, 3, 2, true},
    {0, 0x8000000000000000, 0x8000000100010001, 4, 1, false},
    {0, 0xffff000000000000, 0x1000140000001, 4, 2, false},
    {0, 0x8000000000000000, 0x8000000000010001, 4, 0, true},
    {0, 0x1000000000000, 0x1000000010001, 4, 0, true},
    {0xffff0001ffff0000, 0, 0xffff0001ffff0001, 4, 1, true},
    {0x1000100010000, 0, 0x1000100010001, 4, 2, true},
};

TEST(OctaDiv, ConstructedOperandsTakeEachPath) {
  for (const DivCase& c : DIV_PATHS) {
    SCOPED_TRACE("x=" + hex(c.x) + " y=" + hex(c.y) + " z=" + hex(c.z));
    // The path is checked before the division, so a row whose operands no longer reach their
    // intended path fails even when octa_div is right. For 0x800000000000 / 0x800000000001 the
    // last step estimates 1, vs is 0 so no correction follows, and the true digit 0 makes it an
    // add-back.
    DivPath p = trace_div(c.x, c.y, c.z);
    EXPECT_EQ(p.n, c.n);
    EXPECT_EQ(p.max_corrections, c.max_corrections);
    EXPECT_EQ(p.add_backs > 0, c.add_back);
    expect_div(c.x, c.y, c.z);
  }
}

// A divisor with exactly n significant digits, mostly boundary digits.
std::uint64_t pick_divisor(std::mt19937_64& g, int n) {
  std::uint64_t z = pick_digits(g, n);
  // A zero top digit is replaced by one from 1 to 0xffff, so the divisor has exactly n digits and
  // is never zero.
  if (digit_of(z, n - 1) == 0) z |= std::uint64_t{1 + tetra(g() % 0xffff)} << (16 * (n - 1));
  return z;
}

// A high dividend below z, often right at the limit.
std::uint64_t pick_high_below(std::mt19937_64& g, std::uint64_t z) {
  // The callers must pass a nonzero z, since two of the cases take a remainder by it. z - 1 is the
  // largest high dividend that still divides.
  switch (g() % 4) {
    case 0: return z - 1;
    case 1: return 0;
    case 2: return pick_digits(g, 4) % z;
    default: return g() % z;
  }
}

TEST(OctaDiv, RandomDividesMatchReferenceOnEveryPath) {
  std::mt19937_64 g(0xd1f1de);
  int by_digits[5] = {};
  int once = 0, twice = 0, add_backs = 0, over_radix = 0;
  for (int i = 0; i < RANDOM_ROUNDS; i++) {
    int n = 1 + int(g() % 4);
    // Setting the low bit keeps the general operands nonzero. They may have a digit count other
    // than n, which is why the tally below uses p.n.
    std::uint64_t z = g() % 8 == 0 ? pick(g) | 1 : pick_divisor(g, n);
    std::uint64_t x = pick_high_below(g, z);
    std::uint64_t y = g() % 2 ? pick_digits(g, 4) : pick(g);
    expect_div(x, y, z);
    // expect_div records failures without ending the test, so this stops at the first bad operands
    // instead of repeating the report for thousands of rounds.
    if (::testing::Test::HasFailure()) FAIL();
    DivPath p = trace_div(x, y, z);
    by_digits[p.n]++;
    once += p.once;
    twice += p.twice;
    add_backs += p.add_backs;
    over_radix += p.over_radix;
  }
  // The random operands must really have reached each path; without these checks a change to the
  // generators could silently drop one from the test.
  for (int n = 1; n <= 4; n++) EXPECT_GT(by_digits[n], 0) << n << " divisor digits";
  EXPECT_GT(once, 0);
  EXPECT_GT(twice, 0);
  EXPECT_GT(add_backs, 0);
  EXPECT_GT(over_radix, 0);
}

TEST(OctaDiv, NonDividingOperandsReturnHighDividend) {
  std::mt19937_64 g(0xd1f2);
  for (int i = 0; i < RANDOM_ROUNDS / 10; i++) {
    std::uint64_t z = g() % 4 == 0 ? 0 : pick(g);
    // The added part is at most ALL_ONES - z, so x never wraps and stays at or above z. For z = 0
    // it runs from about a thousandth of the range to all ones.
    std::uint64_t x = g() % 4 == 0 ? z : z + (ALL_ONES - z) / (1 + g() % 1000);
    expect_div(x, pick(g), z);  // x >= z
    if (::testing::Test::HasFailure()) FAIL();
  }
}

}  // namespace
