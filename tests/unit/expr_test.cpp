// Operand terms and the expression evaluator: one table of operand fields
// with their values, kinds and messages, plus the cases that need a look at
// the symbol records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "expr/expr.h"
#include "object/object.h"
#include "symbols/symbols.h"
#include "test_setup.h"

namespace {

// A copy of one entry of value_stack, taken because the next evaluation reuses that stack. The
// symbol link is reduced to whether there is one; tests that need the exact cell read value_stack
// directly.
struct Got {
  std::uint64_t value;
  int kind;
  bool cell;
};

// After a failed evaluation values stays empty and messages holds the error text.
struct Evaluation {
  bool ok;
  std::vector<Got> values;
  std::string messages;  // what went to stderr
};

// Evaluates `text` as an operand field.
Evaluation evaluate(const std::string& text) {
  ensure_tables();
  // Text longer than line_buf_size - 1 is cut, and shorter text is padded with zero bytes, which
  // also clears what a longer earlier field left behind.
  std::strncpy(operand_buf, text.c_str(), static_cast<std::size_t>(line_buf_size) - 1);
  testing::internal::CaptureStderr();
  bool ok = evaluate_operands();
  Evaluation e{ok, {}, testing::internal::GetCapturedStderr()};
  // The stack is read only after success; a failed evaluation may have stopped with half-finished
  // entries.
  if (ok) {
    for (int i = 0; i < value_count; i++) {
      const ExprValue& v = value_stack[i];
      // The high half is widened before the shift, since shifting a 32-bit value by 32 would be
      // undefined.
      e.values.push_back({(std::uint64_t{v.value.hi} << 32) | v.value.lo, v.kind, v.cell != nullptr});
    }
  }
  return e;
}

TrieCell* lookup(TrieCell* start, const char* name) {
  // trie_lookup gets a writable copy of the name. The buffer holds 63 characters plus the
  // terminating zero and is overwritten by the next call. Callers use the returned cell without a
  // null check, also for names that have not appeared before.
  static char buf[64];
  std::strcpy(buf, name);
  return trie_lookup(start, buf);
}

std::uint64_t octa64(Octa o) { return (std::uint64_t{o.hi} << 32) | o.lo; }

// Expected value. A serial number handed out during the row is given
// relative to serial_counter before the row: serial(n) is that counter + n.
constexpr int P = VAL_PURE, R = VAL_REGISTER, U = VAL_UNDEFINED;
// For an undefined quantity only kind and cell are compared, so its value is a mere placeholder.
struct Want {
  std::uint64_t value;
  int kind;
  bool cell;
  bool relative = false;
};
Want pure(std::uint64_t v) { return {v, P, false}; }
Want reg(std::uint64_t v) { return {v, R, false}; }
Want sym(std::uint64_t v) { return {v, P, true}; }  // a defined symbol, link kept
Want undef() { return {0, U, true}; }                // always linked to its cell
// The number is an offset from the counter: if serial_counter is 12 before the row, serial(1)
// expects 13.
Want serial(int n) { return {std::uint64_t(n), P, false, true}; }

// Negative results are written from here: ONES - 5 is -6 modulo 2^64, the value of -2*3.
const std::uint64_t ONES = ~std::uint64_t{0};

// Row set-ups for the few cases that need symbols in a known state.
void define_y() {
  TrieCell* c = lookup(symbol_root, "exprY");
  // The symbol receives its serial number in this call, during the row's setup, which is why the
  // row using it expects serial(1).
  c->entry = alloc_symbol(true);
  c->entry->state = SYM_DEFINED;
  c->entry->value = {0, 1000};
}
void define_val_twice() {
  // The same last name is defined twice with different values, 7 under the prefix and 3 at the
  // root, so the value alone tells which one a lookup reached.
  TrieCell* inner = lookup(symbol_root, "exprPfx:exprVal");
  inner->entry = alloc_symbol(true);
  inner->entry->state = SYM_DEFINED;
  inner->entry->value = {0, 7};
  TrieCell* outer = lookup(symbol_root, "exprVal");
  outer->entry = alloc_symbol(true);
  outer->entry->state = SYM_DEFINED;
  outer->entry->value = {0, 3};
}
// Changes global state for one row; the OperandFields loop sets prefix_cell back to the root after
// each evaluation.
void set_prefix() { prefix_cell = lookup(symbol_root, "exprPfx:"); }

// One operand field with everything it should produce. A row with ok false gives no values, and
// its message is the error text.
struct Row {
  const char* text;
  bool ok;
  std::vector<Want> values;
  std::vector<const char*> messages;  // one per line of stderr, as substrings
  // Runs after the counters are read and before the evaluation, so serial numbers it hands out
  // count as part of the row.
  void (*setup)() = nullptr;
};

// Matched as substrings, so whatever the assembler prints around the text on that line does not
// matter.
const char* const DIV0 = "warning: division by zero";
const char* const FRACTION = "warning: illegal fraction";
const char* const MOD256 = "warning: register number too large, will be reduced mod 256";
const char* const NO_RIGHT = "warning: missing right parenthesis";
const char* const NO_LEFT = "warning: missing left parenthesis";

// The order of the rows matters, since symbols persist from row to row. &exprFresh5 expects the
// number given out by the failed row before it, exprY relies on define_y having run one row
// earlier, and the later exprVal rows rely on define_val_twice.
const std::vector<Row>& rows() {
  // Some values worked out: -5/2 is unsigned, so (2^64-5)/2 gives 0x7FFFFFFFFFFFFFFD. $300 becomes
  // 300 - 256 = 44, and $255+1-1 passes through 256 without a warning because only the final value
  // is reduced. A string acts like its characters separated by commas, so "AB"*2 is 65 and then
  // 66*2 = 132.
  static const std::vector<Row> table = {
      // Precedence: two levels, left to right within each, prefixes tightest.
      {"8-3-2", true, {pure(3)}, {}},
      {"2*3+4", true, {pure(10)}, {}},
      {"2+3*4", true, {pure(14)}, {}},
      {"1+2<<3", true, {pure(17)}, {}},
      {"1<<2+3", true, {pure(7)}, {}},
      {"1|2&3", true, {pure(3)}, {}},
      {"6^3|1", true, {pure(5)}, {}},
      {"12&10|1", true, {pure(9)}, {}},
      {"3^1&1", true, {pure(2)}, {}},
      {"100/10/5", true, {pure(2)}, {}},
      {"2*3%4", true, {pure(2)}, {}},
      {"7-2+1", true, {pure(6)}, {}},
      {"1<<4>>2", true, {pure(4)}, {}},
      {"2*(3+4)", true, {pure(14)}, {}},
      {"((1+2)*(3+4))", true, {pure(21)}, {}},
      {"-2*3", true, {pure(ONES - 5)}, {}},
      {"-(1+2)", true, {pure(ONES - 2)}, {}},
      {"~0", true, {pure(ONES)}, {}},
      {"~1+1", true, {pure(ONES)}, {}},
      {"--5", true, {pure(5)}, {}},
      {"+-+5", true, {pure(ONES - 4)}, {}},
      {"-1>>60", true, {pure(15)}, {}},
      {"(0-1)>>60", true, {pure(15)}, {}},
      // Each operator.
      {"6*7", true, {pure(42)}, {}},
      {"#100000000*#100000000", true, {pure(0)}, {}},
      {"#FFFFFFFFFFFFFFFF*#FFFFFFFFFFFFFFFF", true, {pure(1)}, {}},
      {"7/2", true, {pure(3)}, {}},
      {"7%2", true, {pure(1)}, {}},
      {"-5/2", true, {pure(0x7FFFFFFFFFFFFFFD)}, {}},  // unsigned
      {"#FFFFFFFFFFFFFFFF/3", true, {pure(0x5555555555555555)}, {}},
      {"#FFFFFFFFFFFFFFFF%10", true, {pure(5)}, {}},
      {"5/0", true, {pure(0)}, {DIV0}},
      {"5%0", true, {pure(5)}, {DIV0}},
      {"1//2", true, {pure(0x8000000000000000)}, {}},
      {"1//3", true, {pure(0x5555555555555555)}, {}},
      {"0//1", true, {pure(0)}, {}},
      {"3//2", true, {pure(3)}, {FRACTION}},
      {"2//2", true, {pure(2)}, {FRACTION}},
      {"1//0", true, {pure(1)}, {FRACTION}},
      {"#F0&#3C", true, {pure(0x30)}, {}},
      {"#F0|#0F", true, {pure(0xFF)}, {}},
      {"#FF^#0F", true, {pure(0xF0)}, {}},
      {"#123456789&#FFFFFFFF00000000", true, {pure(0x100000000)}, {}},
      {"5<<0", true, {pure(5)}, {}},
      {"1<<32", true, {pure(0x100000000)}, {}},
      {"1<<63", true, {pure(0x8000000000000000)}, {}},
      {"1<<64", true, {pure(0)}, {}},
      {"1>>64", true, {pure(0)}, {}},
      {"#8000000000000000>>63", true, {pure(1)}, {}},
      {"1<<#100000000", true, {pure(0)}, {}},  // a shift count with a nonzero high half
      {"#8000000000000000>>#100000001", true, {pure(0)}, {}},
      // Register numbers.
      {"$5", true, {reg(5)}, {}},
      {"$300", true, {reg(44)}, {MOD256}},
      {"$(0-1)", true, {reg(255)}, {MOD256}},
      {"$#100000005", true, {reg(5)}, {MOD256}},
      {"$1+2", true, {reg(3)}, {}},
      {"2+$1", true, {reg(3)}, {}},
      {"$3-$1", true, {pure(2)}, {}},
      {"$3-$1+$1", true, {reg(3)}, {}},
      {"$1-2", true, {reg(255)}, {MOD256}},
      {"$255+1-1", true, {reg(255)}, {}},  // reduced only at the end
      {"$300,$1", true, {reg(44), reg(1)}, {MOD256}},
      // $ and a constant, at the edges of the short ways of reading it.
      {"$99,$0,$100", true, {reg(99), reg(0), reg(100)}, {}},
      {"$07,$007", true, {reg(7), reg(7)}, {}},
      {"$1)", true, {reg(1)}, {NO_LEFT}},
      {"$4294967295", true, {reg(255)}, {MOD256}},
      {"$18446744073709551617", true, {reg(1)}, {}},  // 2^64 + 1 wraps first
      {"$1B", true, {reg(0)}, {}},
      {"$1F", false, {}, {": can registerize pure values only!"}},
      {"$12F", false, {}, {": syntax error at `F'!"}},
      {"$1F0", false, {}, {": syntax error at `0'!"}},
      {"$", false, {}, {": syntax error after character `$'!"}},
      {"$,1", false, {}, {": syntax error at character `,'!"}},
      {"-$1", false, {}, {": can negate pure values only!"}},
      {"4294967295,4294967296", true, {pure(0xFFFFFFFF), pure(0x100000000)}, {}},
      {"5-$1", false, {}, {": cannot subtract register number from pure value!"}},
      {"$1+$2", false, {}, {": cannot add two register numbers!"}},
      {"$$1", false, {}, {": can registerize pure values only!"}},
      {"-$1", false, {}, {": can negate pure values only!"}},
      {"~$1", false, {}, {": can complement pure values only!"}},
      {"$1*2", false, {}, {": can multiply pure values only!"}},
      {"2/$1", false, {}, {": can divide pure values only!"}},
      {"$1%2", false, {}, {": can divide pure values only!"}},
      {"$1//2", false, {}, {": can compute a ratio of pure values only!"}},
      {"$1<<2", false, {}, {": can compute a bitwise shift of pure values only!"}},
      {"1>>$1", false, {}, {": can compute a bitwise shift of pure values only!"}},
      {"$1&1", false, {}, {": can compute bitwise and of pure values only!"}},
      {"$1|1", false, {}, {": can compute bitwise or of pure values only!"}},
      {"$1^1", false, {}, {": can compute bitwise xor of pure values only!"}},
      {"rJ", true, {sym(4)}, {}},  // a special register name is a pure value
      // Strings: one value per character.
      {"\"\"", true, {pure(0)}, {"warning: null string is treated as zero"}},
      {"\"A\"", true, {pure(65)}, {}},
      {"\"ABC\"", true, {pure(65), pure(66), pure(67)}, {}},
      {"1+\"AB\"+1", true, {pure(66), pure(67)}, {}},
      {"\"AB\"*2", true, {pure(65), pure(132)}, {}},
      {"2*\"AB\"", true, {pure(130), pure(66)}, {}},
      {"\"a,b\"", true, {pure(97), pure(44), pure(98)}, {}},
      {"\" \",\"A\"", true, {pure(32), pure(65)}, {}},
      {"\"\xe9\xff\"", true, {pure(0xE9), pure(0xFF)}, {}},
      {"(\"AB\")", true, {pure(65), pure(66)}, {NO_RIGHT, NO_LEFT}},  // the split cuts the parentheses
      // Character constants.
      {"'A'", true, {pure(65)}, {}},
      {"'A'+1", true, {pure(66)}, {}},
      {"' '", true, {pure(32)}, {}},
      {"','", true, {pure(44)}, {}},
      {"'''", true, {pure(39)}, {}},
      {"'\xe9'", true, {pure(0xE9)}, {}},
      {"'\xff'", true, {pure(0xFF)}, {}},
      // Constants.
      {"007", true, {pure(7)}, {}},
      {"#aF", true, {pure(175)}, {}},
      {"#Af", true, {pure(175)}, {}},
      {"#FFFFFFFFFFFFFFFF", true, {pure(ONES)}, {}},
      {"#123456789ABCDEF01", true, {pure(0x23456789ABCDEF01)}, {}},
      {"18446744073709551615", true, {pure(ONES)}, {}},
      {"18446744073709551616", true, {pure(0)}, {}},
      {"18446744073709551617", true, {pure(1)}, {}},
      {"100000000000000000000", true, {pure(0x6BC75E2D63100000)}, {}},  // 10^20 mod 2^64
      {"#", false, {}, {": illegal hexadecimal constant!"}},
      {"#g", false, {}, {": illegal hexadecimal constant!"}},
      {"1+#", false, {}, {": illegal hexadecimal constant!"}},
      {"12F", false, {}, {": syntax error at `F'!"}},
      {"12B", false, {}, {": syntax error at `B'!"}},
      // Local symbols (no nH label is defined in these tests).
      {"0B", true, {sym(0)}, {}},
      {"0B+1", true, {pure(1)}, {}},
      {"0F", true, {undef()}, {}},
      {"9F", true, {undef()}, {}},
      {"&1B", true, {pure(0)}, {}},
      {"&1F", true, {pure(0)}, {}},
      {"1F+1", false, {}, {": cannot add to an undefined quantity!"}},
      // Syntax.
      {"1,2,3", true, {pure(1), pure(2), pure(3)}, {}},
      {"1+", false, {}, {": syntax error after character `+'!"}},
      {"1+?", false, {}, {": syntax error at character `?'!"}},
      {"1,", false, {}, {": syntax error after character `,'!"}},
      {"1,,2", false, {}, {": syntax error at character `,'!"}},
      {"-", false, {}, {": syntax error after character `-'!"}},
      {"(", false, {}, {": syntax error after character `('!"}},
      {"1<2", false, {}, {": syntax error at `<'!"}},
      {"1>2", false, {}, {": syntax error at `>'!"}},
      {"1<>2", false, {}, {": syntax error at `<'!"}},
      {"1 2", false, {}, {": syntax error at ` '!"}},
      {"1?", false, {}, {": syntax error at `?'!"}},
      // A field that cannot begin with a term is the single value 0.
      {",5", true, {pure(0)}, {}},
      {"*", true, {pure(0)}, {}},
      {")", true, {pure(0)}, {}},
      {"?1+", true, {pure(0)}, {}},
      {"", true, {pure(0)}, {}},
      // Parentheses.
      {"(1+2)*3", true, {pure(9)}, {}},
      {"(1+2", true, {pure(3)}, {NO_RIGHT}},
      {"2*(1+2", true, {pure(6)}, {NO_RIGHT}},
      {"((1", true, {pure(1)}, {NO_RIGHT, NO_RIGHT}},
      {"1+2)", true, {pure(3)}, {NO_LEFT}},
      {"1))", true, {pure(1)}, {NO_LEFT, NO_LEFT}},
      {"1+2)*3", true, {pure(9)}, {NO_LEFT}},  // the stray ) is dropped
      {"(1,2)", true, {pure(1), pure(2)}, {NO_RIGHT, NO_LEFT}},
      // Undefined symbols: only bare (or parenthesised, or plus-prefixed) uses.
      {"exprUndef", true, {undef()}, {}},
      {"(exprUndef)", true, {undef()}, {}},
      {"((exprUndef))", true, {undef()}, {}},
      {"+exprUndef", true, {undef()}, {}},
      {"exprUndef,1", true, {undef(), pure(1)}, {}},
      {"_exprU", true, {undef()}, {}},
      {"\x7f" "exprDel", true, {undef()}, {}},
      {"\xe9t\xe9", true, {undef()}, {}},
      {"exprUndef+1", false, {}, {": cannot add to an undefined quantity!"}},
      {"1+exprUndef", false, {}, {": cannot add an undefined quantity!"}},
      {"exprUndef+exprUndef", false, {}, {": cannot add an undefined quantity!"}},
      {"$1+exprUndef", false, {}, {": cannot add an undefined quantity!"}},
      {"exprUndef+$1", false, {}, {": cannot add to an undefined quantity!"}},
      {"exprUndef-1", false, {}, {": cannot subtract from an undefined quantity!"}},
      {"1-exprUndef", false, {}, {": cannot subtract an undefined quantity!"}},
      {"$1-exprUndef", false, {}, {": cannot subtract an undefined quantity!"}},
      {"exprUndef-$1", false, {}, {": cannot subtract from an undefined quantity!"}},
      {"exprUndef*2", false, {}, {": can multiply pure values only!"}},
      {"2&exprUndef", false, {}, {": can compute bitwise and of pure values only!"}},
      {"-exprUndef", false, {}, {": can negate pure values only!"}},
      {"~exprUndef", false, {}, {": can complement pure values only!"}},
      {"$exprUndef", false, {}, {": can registerize pure values only!"}},
      // The link to the symbol survives only a bare reference.
      {"(rJ)", true, {sym(4)}, {}},
      {"+rJ", true, {sym(4)}, {}},
      {"rJ+0", true, {pure(4)}, {}},
      {"-rJ", true, {pure(ONES - 3)}, {}},
      {"1+2", true, {pure(3)}, {}},
      {"W_BIT", true, {sym(0x20)}, {}},
      {"Data_Segment+8", true, {pure(0x2000000000000008)}, {}},
      {"@", true, {pure(0x2000000000000100)}, {}},
      {"@+4", true, {pure(0x2000000000000104)}, {}},
      // Serial numbers, handed out at the first appearance of a name.
      {"&exprFresh1", true, {serial(1)}, {}},
      {"exprFresh2,&exprFresh2", true, {undef(), serial(1)}, {}},
      {"exprFresh3,exprFresh4,&exprFresh4,&exprFresh3", true,
       {undef(), undef(), serial(2), serial(1)}, {}},
      {"exprFresh5+1", false, {}, {": cannot add to an undefined quantity!"}},
      {"&exprFresh5", true, {serial(0)}, {}},  // numbered in the abandoned row
      {"&Main", true, {pure(1)}, {}},
      {"&Ftell", true, {pure(0)}, {}},
      {"&(exprY)", true, {serial(1)}, {}, define_y},
      {"exprY", true, {sym(1000)}, {}},
      {"&(exprY+0)", false, {}, {": can take serial number of symbol only!"}},
      {"&(rJ)", true, {pure(0)}, {}},
      {"&(rJ+0)", false, {}, {": can take serial number of symbol only!"}},
      {"&5", false, {}, {": can take serial number of symbol only!"}},
      {"&&rJ", false, {}, {": can take serial number of symbol only!"}},
      {"&$1", false, {}, {": can take serial number of symbol only!"}},
      // Names from the prefix, and from the root after ':'.
      {"exprVal", true, {sym(7)}, {}, [] { define_val_twice(); set_prefix(); }},
      {":exprVal", true, {sym(3)}, {}, set_prefix},
      {"exprVal", true, {sym(3)}, {}},
      {":exprPfx:exprVal", true, {sym(7)}, {}},
  };
  // Handing out a reference is fine because the static table lives until the program ends.
  return table;
}

TEST(Expr, OperandFields) {
  // Comes first because the row setups look up names from symbol_root before evaluate gets a
  // chance to prepare the tables.
  ensure_tables();
  Octa saved_loc = loc_counter;
  // Gives @ a known value: the halves join to 0x2000000000000100, which the two @ rows expect.
  loc_counter = {0x20000000, 0x100};
  for (const Row& row : rows()) {
    SCOPED_TRACE(std::string("operand field: ") + row.text);
    // Both counters are read before the setup, and the checks below use only differences, so
    // earlier rows and other tests do not influence them.
    int serial_before = serial_counter;
    int errors_before = error_count;
    if (row.setup) row.setup();
    Evaluation e = evaluate(row.text);
    // Done for every row and ahead of the checks, so a prefix set by one row cannot leak into the
    // next.
    prefix_cell = symbol_root;

    EXPECT_EQ(e.ok, row.ok);
    // A rejected field must count exactly one error. Accepted fields count none even when they
    // print warnings.
    EXPECT_EQ(error_count - errors_before, row.ok ? 0 : 1);
    std::vector<std::string> lines;
    // Splits the captured text at newlines; a last line without one still counts.
    for (std::size_t a = 0, b; a < e.messages.size(); a = b + 1) {
      b = e.messages.find('\n', a);
      if (b == std::string::npos) b = e.messages.size();
      lines.push_back(e.messages.substr(a, b - a));
    }
    EXPECT_EQ(lines.size(), row.messages.size()) << e.messages;
    // Bounded by both lengths, so that a differing number of lines is reported above and does not
    // lead to an index out of range here.
    for (std::size_t i = 0; i < lines.size() && i < row.messages.size(); i++)
      EXPECT_NE(lines[i].find(row.messages[i]), std::string::npos) << lines[i];
    // A rejected field has nothing on the value side to compare.
    if (!row.ok) continue;

    // Has to be fatal, because the loop below indexes both vectors with the same i.
    ASSERT_EQ(e.values.size(), row.values.size());
    for (std::size_t i = 0; i < e.values.size(); i++) {
      const Want& w = row.values[i];
      const Got& g = e.values[i];
      EXPECT_EQ(g.kind, w.kind) << "value " << i;
      EXPECT_EQ(g.cell, w.cell) << "value " << i;
      // Undefined quantities are judged by kind and link alone.
      if (w.kind == U) continue;
      // Serial rows add the counter from before the row, so a table offset of 1 means the first
      // number handed out during it.
      std::uint64_t want = w.relative ? std::uint64_t(serial_before) + w.value : w.value;
      EXPECT_EQ(g.value, want) << "value " << i;
    }
  }
  // Puts back the location that was current before the test, for the benefit of tests that run
  // later in the same process.
  loc_counter = saved_loc;
}

// ---- Cases that look at the records behind the values ------------------------

TEST(Expr, UndefinedValueIsLinkedToTheCellOfItsName) {
  // The name appears once in parentheses and once bare, to show that parentheses keep the link and
  // that both uses reach the same cell.
  Evaluation e = evaluate("(exprLinked),exprLinked");
  ASSERT_TRUE(e.ok);
  // Looking the name up again must lead to the cell that the evaluator used; no second evaluation
  // happens in between, so value_stack still holds this result.
  TrieCell* c = lookup(symbol_root, "exprLinked");
  ASSERT_EQ(value_count, 2);
  EXPECT_EQ(value_stack[0].cell, c);
  EXPECT_EQ(value_stack[1].cell, c);
  // Using the name gave the cell a symbol record, while a null state marks that record as not yet
  // defined.
  ASSERT_NE(c->entry, nullptr);
  EXPECT_EQ(c->entry->state, nullptr);  // still undefined
}

TEST(Expr, LocalSymbolsUseTheirOwnCells) {
  Evaluation e = evaluate("3B,3F");
  ASSERT_TRUE(e.ok);
  // The digit of the local symbol is the index: 3B refers to entry 3 of the backward cells and 3F
  // to entry 3 of the forward cells.
  EXPECT_EQ(value_stack[0].cell, &back_local_cells[3]);
  EXPECT_EQ(value_stack[1].cell, &fwd_local_cells[3]);
}

TEST(Expr, PredefinedNameCountsAsUsedAfterItsFirstUse) {
  TrieCell* c = lookup(symbol_root, "Z_Handler");
  ASSERT_NE(c->entry, nullptr);
  // The change of state happens once per process, so this test needs a name that nothing before it
  // has used; the assertion reports a broken assumption instead of a confusing failure further
  // down.
  ASSERT_EQ(c->entry->state, SYM_PREDEFINED) << "another test used Z_Handler";
  Evaluation e = evaluate("Z_Handler");
  ASSERT_TRUE(e.ok);
  // A single evaluation moves the record from predefined to defined and leaves its serial number
  // at 0.
  EXPECT_EQ(c->entry->state, SYM_DEFINED);
  EXPECT_EQ(c->entry->serial_no, 0);
  EXPECT_EQ(octa64(c->entry->value), 0x70u);
  EXPECT_EQ(value_stack[0].cell, c);
}

TEST(Expr, NameAfterColonAloneIsLookedUpFromTheRoot) {
  ensure_tables();
  // The prefix cell is the one reached after the letters exprInner: and name lookups continue from
  // there, so a plain name lands below it.
  prefix_cell = lookup(symbol_root, "exprInner:");
  Evaluation e = evaluate(":exprRootOnly,exprRootOnly");
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // would keep the prefix for later ones.
  prefix_cell = symbol_root;
  ASSERT_TRUE(e.ok);
  // The leading colon bypasses the prefix, so the same name written with and without it must end
  // in two different cells.
  EXPECT_EQ(value_stack[0].cell, lookup(symbol_root, "exprRootOnly"));
  EXPECT_EQ(value_stack[1].cell, lookup(symbol_root, "exprInner:exprRootOnly"));
  EXPECT_NE(value_stack[0].cell, value_stack[1].cell);
}

// The longest operand fields: one value per string character, one operator
// per prefix; the stacks must hold them all.
TEST(Expr, LongestFieldsFitTheStacks) {
  ensure_tables();
  // One byte of the line buffer is kept for the terminating zero.
  std::size_t longest = static_cast<std::size_t>(line_buf_size) - 1;
  std::string text = "\"";
  while (text.size() < longest - 1) text += static_cast<char>('A' + text.size() % 26);
  // With both quotes the text has exactly the longest length, so the string itself holds longest -
  // 2 characters and yields that many values. The letters cycle with their position, which makes a
  // lost or shifted character visible.
  text += "\"";
  Evaluation e = evaluate(text);
  ASSERT_TRUE(e.ok);
  ASSERT_EQ(e.values.size(), longest - 2);
  for (std::size_t i = 0; i < e.values.size(); i++)
    EXPECT_EQ(e.values[i].value, static_cast<unsigned char>(text[i + 1])) << i;

  // All but the last character are minus signs, so longest - 1 operators have to wait on the stack
  // until the 7 is read.
  std::string prefixes(longest - 1, '-');
  e = evaluate(prefixes + "7");
  ASSERT_TRUE(e.ok);
  ASSERT_EQ(e.values.size(), 1u);
  // An odd length means an even number of minus signs, which cancel to 7. Otherwise one negation
  // is left, and ~6 is -7 modulo 2^64.
  EXPECT_EQ(e.values[0].value, longest % 2 ? 7u : ~std::uint64_t{6});
}

}  // namespace
