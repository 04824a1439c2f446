// Random pure expressions, evaluated by the assembler and by a small
// recursive-descent evaluator on native integers; values and the number of
// division warnings must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "driver/driver.h"
#include "expr/expr.h"
#include "test_setup.h"

namespace {

__extension__ typedef unsigned __int128 u128;
using u64 = std::uint64_t;

// ---- Reference evaluator ------------------------------------------------------
// expr := level1 { (+ - | ^) level1 }, level1 := unary { (* / // % << >> &) unary },
// unary := (- ~ +) unary | primary, primary := number | '(' expr ')'.

struct Reference {
  // The cursor into the text, moved forward by the ref_ functions as they consume characters; it
  // must end on the terminating zero.
  const char* p;
  int warnings;
};

// Declared ahead because ref_primary calls back into it for parentheses.
u64 ref_expr(Reference& r);

// There is no error handling here: the generator produces only well-formed text, so a closing
// parenthesis or quote can be stepped over unread.
u64 ref_primary(Reference& r) {
  unsigned char c = static_cast<unsigned char>(*r.p);
  if (c == '(') {
    r.p++;
    u64 v = ref_expr(r);
    r.p++;  // ')'
    return v;
  }
  if (c == '\'') {
    // Takes the middle byte whatever it is, so ''' is the quote character itself, and the cast
    // keeps bytes above 127 from turning negative.
    u64 v = static_cast<unsigned char>(r.p[1]);
    r.p += 3;
    return v;
  }
  // Both number forms accumulate modulo 2^64, so oversized constants wrap: 18446744073709551617 is
  // read as 1.
  u64 v = 0;
  if (c == '#') {
    for (r.p++;; r.p++) {
      char d = *r.p;
      if (d >= '0' && d <= '9') v = v * 16 + static_cast<u64>(d - '0');
      else if ((d | 0x20) >= 'a' && (d | 0x20) <= 'f') v = v * 16 + static_cast<u64>((d | 0x20) - 'a' + 10);
      else break;
    }
    return v;
  }
  for (; *r.p >= '0' && *r.p <= '9'; r.p++) v = v * 10 + static_cast<u64>(*r.p - '0');
  return v;
}

u64 ref_unary(Reference& r) {
  char c = *r.p;
  if (c == '-' || c == '~' || c == '+') {
    r.p++;
    // The recursion applies the prefix nearest the operand first: -~5 complements 5 and then
    // negates, which gives 6.
    u64 v = ref_unary(r);
    return c == '-' ? 0 - v : c == '~' ? ~v : v;
  }
  return ref_primary(r);
}

u64 ref_apply(Reference& r, const std::string& op, u64 x, u64 y) {
  if (op == "+") return x + y;
  if (op == "-") return x - y;
  if (op == "|") return x | y;
  if (op == "^") return x ^ y;
  if (op == "*") return x * y;
  if (op == "&") return x & y;
  // Counts of 64 and more are answered here because the native shift is undefined for them.
  if (op == "<<") return y >= 64 ? 0 : x << y;
  if (op == ">>") return y >= 64 ? 0 : x >> y;
  if (op == "/" || op == "%") {
    if (y == 0) {
      r.warnings++;
      return op == "/" ? 0 : x;
    }
    return op == "/" ? x / y : x % y;
  }
  // "//": the binary fraction x/y when x < y, else x itself.
  if (x >= y) {
    // Also catches y == 0, since x >= 0 always holds, so the division below has a nonzero divisor.
    r.warnings++;
    return x;
  }
  // Because x < y the quotient is below 2^64: 1//2 gives 2^63.
  return static_cast<u64>((static_cast<u128>(x) << 64) / y);
}

// The operator at r.p if it belongs to `level` (1 or 2), else "".
std::string ref_operator(const Reference& r, int level) {
  const char* p = r.p;
  if (level == 1) return (*p == '+' || *p == '-' || *p == '|' || *p == '^') ? std::string(1, *p) : "";
  // The two-character operators must be tried before the single ones, or // would be read as /
  // followed by a stray slash.
  if (p[0] == '/' && p[1] == '/') return "//";
  if ((p[0] == '<' || p[0] == '>') && p[1] == p[0]) return std::string(2, p[0]);
  return (*p == '*' || *p == '/' || *p == '%' || *p == '&') ? std::string(1, *p) : "";
}

u64 ref_level1(Reference& r) {
  u64 v = ref_unary(r);
  for (std::string op; !(op = ref_operator(r, 2)).empty();) {
    r.p += op.size();
    // Folding into v makes operators of one level group to the left, so 100/10/5 is 2.
    v = ref_apply(r, op, v, ref_unary(r));
  }
  return v;
}

u64 ref_expr(Reference& r) {
  u64 v = ref_level1(r);
  for (std::string op; !(op = ref_operator(r, 1)).empty();) {
    r.p += op.size();
    // The right operand is a whole level1, so * or << binds before +: 1+2<<3 is 1+16, or 17.
    v = ref_apply(r, op, v, ref_level1(r));
  }
  return v;
}

// ---- Generator ------------------------------------------------------------------

struct Generator {
  // The fixed seed makes each run produce the same expressions.
  std::mt19937_64 rng{20240611};

  int below(int n) { return static_cast<int>(rng() % static_cast<u64>(n)); }

  std::string decimal() {
    switch (below(4)) {
      case 0: return std::to_string(below(70));  // good for shifts
      case 1: return std::to_string(rng() >> below(64));
      case 2: return std::to_string(rng());
      default: {  // up to 22 digits, often beyond 2^64
        // The first digit is 1 to 9 and up to 21 more follow.
        std::string s(1, static_cast<char>('1' + below(9)));
        for (int n = below(22); n > 0; n--) s += static_cast<char>('0' + below(10));
        return s;
      }
    }
  }

  std::string hex() {
    static const char digits[] = "0123456789abcdefABCDEF";
    std::string s = "#";
    // Half the constants have at most 4 digits and the others up to 19; beyond 16 digits the
    // leading ones fall out of the 64-bit value.
    for (int n = 1 + below(below(2) ? 4 : 19); n > 0; n--) s += digits[below(22)];
    return s;
  }

  std::string character() {
    std::string s = "'";
    // Values run from 1 to 255. Zero is left out because it would end the C string that both
    // evaluators read.
    s += static_cast<char>(1 + below(255));
    return s + "'";
  }

  std::string term(int depth) {
    std::string prefix;
    static const char prefixes[] = "-~+";
    while (below(4) == 0) prefix += prefixes[below(3)];
    // At depth 0 the choice stops at 6, so no parenthesis is generated and the recursion ends.
    int k = below(depth > 0 ? 10 : 7);
    if (k >= 7) return prefix + "(" + expression(depth - 1) + ")";
    if (k >= 4) return prefix + decimal();
    if (k >= 1) return prefix + hex();
    return prefix + character();
  }

  std::string expression(int depth) {
    static const char* const ops[] = {"+", "-", "*", "/", "%", "//", "<<", ">>", "&", "|", "^"};
    std::string s = term(depth);
    for (int n = below(4); n > 0; n--) s += ops[below(11)] + term(depth);
    return s;
  }
};

TEST(ExprRandom, PureExpressionsAgreeWithReferenceEvaluator) {
  ensure_tables();
  Generator gen;
  int compared = 0;
  while (compared < 20000) {
    std::string text = gen.expression(3);
    // Text that would not fit operand_buf with its terminating zero is thrown away and does not
    // count towards the 20000.
    if (text.size() >= static_cast<std::size_t>(line_buf_size)) continue;
    Reference ref{text.c_str(), 0};
    u64 want = ref_expr(ref);
    // Guards the reference itself: a leftover character would mean that it computed only part of
    // the expression.
    ASSERT_EQ(*ref.p, '\0') << "reference stopped early in " << text;

    std::strcpy(operand_buf, text.c_str());
    testing::internal::CaptureStderr();
    bool ok = evaluate_operands();
    std::string messages = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << text << "\n" << messages;
    ASSERT_EQ(value_count, 1) << text;
    const ExprValue& v = value_stack[0];
    EXPECT_EQ(v.kind, VAL_PURE) << text;
    EXPECT_EQ((u64{v.value.hi} << 32) | v.value.lo, want) << text;
    int warnings = 0;
    // Stepping one past each match makes the search move on; otherwise it would find the same
    // warning for ever.
    for (std::size_t at = 0; (at = messages.find(" warning: ", at)) != std::string::npos; at++) warnings++;
    EXPECT_EQ(warnings, ref.warnings) << text << "\n" << messages;
    if (HasFailure()) break;  // one expression is enough to debug
    compared++;
  }
}

}  // namespace
