// The symbol trie, symbol records, serial numbers and the predefined names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "assemble/assemble.h"
#include "driver/driver.h"
#include "expr/expr.h"
#include "symbols/symbols.h"
#include "test_setup.h"

namespace {

// The tables are built once per process and shared by the tests of this fixture, which add names,
// records and serial numbers to them. Tests therefore compare with a counter value read at their
// start, or use fresh roots from new_root(), instead of expecting untouched global state.
class TrieTest : public testing::Test {
 protected:
  void SetUp() override { ensure_tables(); }
};

// Cells and records that the tests take but never hang into the trie stay
// reachable from here, so that the leak checker sees no lost blocks.
TrieCell kept_cells;
// Head of a list linked through `state`, as kept_cells heads one linked through `higher`.
SymbolEntry kept_records;
// Pushes the cell at the front of the list and overwrites its `higher` link. A root can bear this
// because searches from it begin at `down`; a cell with alternatives beside it would lose the
// larger ones.
TrieCell* keep(TrieCell* c) {
  c->higher = kept_cells.higher;
  kept_cells.higher = c;
  return c;
}
// The link takes the place of `state`, so a test must check that field before it hands the record
// over. Keeping the same record twice in a row would make it point to itself.
SymbolEntry* keep(SymbolEntry* s) {
  s->state = kept_records.state;
  kept_records.state = s;
  return s;
}
// An empty trie of its own, so that names entered by other tests cannot change what a lookup finds
// or creates.
TrieCell* new_root() { return keep(alloc_trie_cell()); }

// Enters the name if it is not there yet. The buffer is static because name_end points into it
// after the return, and expect_predefined reads it there; the next call overwrites it. Copying at
// most 255 bytes leaves the last byte zero, so longer names are cut, not left unterminated.
TrieCell* lookup(TrieCell* start, const std::string& text) {
  static char buf[256];
  std::strncpy(buf, text.c_str(), sizeof buf - 1);
  return trie_lookup(start, buf);
}

// How many bytes of `text` one lookup consumes.
std::size_t consumed(const std::string& text) {
  // A buffer apart from the one in lookup(), so that the difference below is taken within one
  // array.
  static char buf[256];
  std::strncpy(buf, text.c_str(), sizeof buf - 1);
  trie_lookup(new_root(), buf);
  return static_cast<std::size_t>(name_end - buf);
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. For
// example, hi 0x7ff00000 and lo 0 give 0x7ff0000000000000.
std::uint64_t octa64(Octa o) { return (std::uint64_t{o.hi} << 32) | o.lo; }

// ---- Lookup -----------------------------------------------------------------

TEST_F(TrieTest, EmptyTextReturnsStartCellAndLeavesNameEndAtStart) {
  // Texts such as " a" and "+a" have a name character in second place: the lookup must neither
  // skip a leading blank or sign nor create a cell for the letter after it.
  for (const char* text : {"", ".x", "+a", " a", "#1"}) {
    char buf[8];
    std::strcpy(buf, text);
    TrieCell* start = new_root();
    EXPECT_EQ(trie_lookup(start, buf), start) << text;
    EXPECT_EQ(name_end, buf) << text;
    EXPECT_EQ(start->down, nullptr) << text;
  }
  char colon_only[] = "";
  EXPECT_EQ(trie_lookup(symbol_root, colon_only), symbol_root);
}

// The lookup takes 'a' and stops at the dot, one byte in. The 'b' behind the dot must leave no
// trace, hence the check that the cell has nothing below it.
TEST_F(TrieTest, StopsAtFirstNonNameCharacter) {
  char text[] = "a.b";
  TrieCell* start = new_root();
  TrieCell* c = trie_lookup(start, text);
  EXPECT_EQ(name_end, text + 1);
  EXPECT_EQ(c->letter, 'a');
  EXPECT_EQ(start->down, c);
  EXPECT_EQ(c->down, nullptr);
}

// With a single name under a fresh root no letter has an alternative, so both side links stay null
// all the way down.
TEST_F(TrieTest, NewNameMakesOneDownChainAndIsFoundAgain) {
  TrieCell* start = new_root();
  const std::string name = "hello";
  TrieCell* c = lookup(start, name);
  // Walk the chain: one cell per character, linked through down only.
  std::set<TrieCell*> seen;
  // Trails one step behind `p`, so that after the loop it holds the cell of the final 'o', which
  // must be the one the lookup returned.
  TrieCell* last = nullptr;
  TrieCell* p = start->down;
  for (std::size_t i = 0; i < name.size(); i++) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->letter, static_cast<unsigned char>(name[i]));
    EXPECT_EQ(p->lower, nullptr);
    EXPECT_EQ(p->higher, nullptr);
    EXPECT_EQ(p->entry, nullptr);
    seen.insert(p);
    last = p;
    p = p->down;
  }
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(last, c);
  EXPECT_EQ(seen.size(), name.size());

  // Cells taken one after another from a block are neighbours, so a distance of 1 between the two
  // probes means that the lookup between them took none. Five new cells for "hello" would make it
  // 6. The comparison is skipped when the second probe falls in another block.
  TrieCell* probe_before = new_root();
  EXPECT_EQ(lookup(start, name), c);
  TrieCell* probe_after = new_root();
  if (probe_after > probe_before && probe_after - probe_before < 1000) {  // same block
    EXPECT_EQ(probe_after - probe_before, 1) << "second lookup created cells";
  }
}

// The cell a name reaches from `start`, found by following the links alone.
TrieCell* find_by_links(TrieCell* start, const std::string& name) {
  TrieCell* p = start;
  // Each letter is sought among the alternatives below the current cell, smaller ones through
  // `lower` and larger ones through `higher`. Reading the characters as unsigned puts 0xff last,
  // where a signed char would be negative. Nothing is created here: a missing letter gives null,
  // which makes this an independent check on trie_lookup.
  for (unsigned char c : name) {
    TrieCell* q = p->down;
    while (q && q->letter != c) q = c < q->letter ? q->lower : q->higher;
    if (!q) return nullptr;
    p = q;
  }
  return p;
}

TEST_F(TrieTest, LookingUpAgainReachesTheCellOfTheName) {
  // Names that share their first eight bytes, and one text from many start
  // cells, are different names; many names in turn must not mix them up.
  std::vector<TrieCell*> starts;
  // Every name is entered under each of these roots, so a result remembered by text alone would
  // return a cell of the wrong trie.
  for (int k = 0; k < 64; k++) starts.push_back(new_root());
  std::vector<std::string> names = {
      "abcdefgh",          "abcdefghi",         "abcdefghj", "abcdefg", "x",
      "abcdefghijklmnopq", "abcdefghijklmnopr", "\xff\x80z", "q",       "\xf1"};
  // The multiplier scatters the numbers, so the names do not arrive sorted: k = 1 gives "n7919"
  // and k = 13 gives "n2944". No two of the 200 are equal, because 7919 and 100003 have no common
  // factor.
  for (int k = 0; k < 200; k++) names.push_back("n" + std::to_string(k * 7919 % 100003));
  for (int round = 0; round < 3; round++) {
    for (std::size_t i = 0; i < names.size(); i++) {
      // The first round creates the cells; the second asks in reverse, so most names follow a
      // different neighbour than before; the third repeats the first order.
      const std::string& n = round == 1 ? names[names.size() - 1 - i] : names[i];
      for (TrieCell* start : starts) {
        char buf[64];
        // The added "+1" ends the name inside the text, so name_end must stop at the plus sign and
        // not at the terminator.
        std::snprintf(buf, sizeof buf, "%s+1", n.c_str());
        TrieCell* c = trie_lookup(start, buf);
        EXPECT_EQ(name_end, buf + n.size()) << n;
        ASSERT_EQ(c, find_by_links(start, n)) << n << " in round " << round;
      }
    }
  }
  // The cell of the ninth letter 'i' hangs directly below the eighth. It came before 'j', so it is
  // the first alternative there, and 'j' is reached through it.
  EXPECT_EQ(find_by_links(starts[0], "abcdefgh")->down, find_by_links(starts[0], "abcdefghi"));
}

TEST_F(TrieTest, PrefixOfEnteredNameReturnsExistingCellWithoutEntry) {
  TrieCell* start = new_root();
  TrieCell* abc = lookup(start, "abc");
  // Taken without a serial number, so the shared counter does not move. The record hangs on the
  // last cell of "abc", and the shorter name must not appear to own it.
  abc->entry = alloc_symbol(false);
  TrieCell* ab = lookup(start, "ab");
  EXPECT_EQ(ab->letter, 'b');
  EXPECT_EQ(ab->down, abc);
  EXPECT_EQ(ab->entry, nullptr);
  EXPECT_EQ(start->down->down, ab);
}

// "Foo" is entered first, so 'F' (0x46) heads the alternatives and 'f' (0x66) must go to its
// higher side.
TEST_F(TrieTest, CaseMattersAndAlternativesAreOrderedAsUnsignedBytes) {
  TrieCell* start = new_root();
  TrieCell* upper = lookup(start, "Foo");
  TrieCell* lower = lookup(start, "foo");
  EXPECT_NE(upper, lower);
  TrieCell* F = start->down;
  EXPECT_EQ(F->letter, 'F');
  ASSERT_NE(F->higher, nullptr);  // 'f' > 'F'
  EXPECT_EQ(F->higher->letter, 'f');
  EXPECT_EQ(lookup(start, "Foo"), upper);

  // Bytes above 127 come after every ASCII character.
  TrieCell* s = new_root();
  // The order of these five lookups fixes the shape checked below. 'm' comes first and heads the
  // tree; 0x80 goes above it; 'z' (0x7a) is above 'm' but below 0x80, so it hangs at the lower
  // side of 0x80; 'A' goes below 'm', and 0xff above 0x80. Compared as signed bytes, 0x80 would
  // land below 'm'.
  lookup(s, "m");
  lookup(s, "\x80");
  lookup(s, "z");
  lookup(s, "A");
  lookup(s, "\xff");
  TrieCell* m = s->down;
  ASSERT_NE(m->higher, nullptr);
  EXPECT_EQ(m->higher->letter, 0x80);
  ASSERT_NE(m->higher->lower, nullptr);
  EXPECT_EQ(m->higher->lower->letter, 'z');
  ASSERT_NE(m->higher->higher, nullptr);
  EXPECT_EQ(m->higher->higher->letter, 0xff);
  ASSERT_NE(m->lower, nullptr);
  EXPECT_EQ(m->lower->letter, 'A');
}

TEST_F(TrieTest, NameCharactersAreLettersDigitsUnderscoreColonAndHighBytes) {
  // Byte 0 is left out because it would end the string. The leading 'a' is consumed in each case,
  // so the count is 2 when the tested byte belongs to the name and 1 when it stops it; the '!'
  // ends the name after an accepted byte.
  for (int c = 1; c < 256; c++) {
    bool name_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == ':' || c >= 127;
    std::string text = "a";
    text += static_cast<char>(c);
    text += "!";
    EXPECT_EQ(consumed(text), name_char ? 2u : 1u) << "byte " << c;
  }
  EXPECT_EQ(consumed("9lives_:\x7f\xe9\xff+1"), 11u);  // digits may lead, too
}

// The colon is itself a name character, so the cell of "Foo:" can serve as the start for "bar" and
// leads to the same cell as the whole text from the root.
TEST_F(TrieTest, NameUnderPrefixCellIsTheFullName) {
  TrieCell* root = new_root();
  TrieCell* prefix = lookup(root, "Foo:");
  TrieCell* via_prefix = lookup(prefix, "bar");
  EXPECT_EQ(lookup(root, "Foo:bar"), via_prefix);
  EXPECT_NE(lookup(root, "bar"), via_prefix);
}

TEST_F(TrieTest, NewCellsAreZeroFilled) {
  for (int i = 0; i < 1500; i++) {  // crosses into a new block
    TrieCell* c = alloc_trie_cell();
    ASSERT_TRUE(c->letter == 0 && !c->lower && !c->down && !c->higher && !c->entry) << i;
    // Only after the check, because keeping the cell writes its `higher` link.
    keep(c);
  }
}

// ---- Symbol records ---------------------------------------------------------

TEST_F(TrieTest, MainIsTheFirstNumberedRecordAndStaysUndefined) {
  TrieCell* main_cell = lookup(symbol_root, "Main");
  ASSERT_NE(main_cell->entry, nullptr);
  EXPECT_EQ(main_cell->entry->serial_no, 1);
  // Only a lower bound: other tests in the same process may have drawn further numbers.
  EXPECT_GE(serial_counter, 1);
}

// A requested number is the counter after it has gone up by one; a record without one has 0 and
// leaves the counter alone. The name used below must not occur in another test, since its number
// is drawn at its first appearance only.
TEST_F(TrieTest, SerialNumbersIncreaseAndAreKeptOnSecondAppearance) {
  int before = serial_counter;
  SymbolEntry* a = alloc_symbol(true);
  SymbolEntry* b = alloc_symbol(true);
  SymbolEntry* none = alloc_symbol(false);
  EXPECT_EQ(a->serial_no, before + 1);
  EXPECT_EQ(b->serial_no, before + 2);
  EXPECT_EQ(none->serial_no, 0);
  for (SymbolEntry* r : {a, b, none}) keep(r);
  EXPECT_EQ(serial_counter, before + 2);

  // A name met in an operand takes the next number once.
  std::strcpy(operand_buf, "TrieSerialName");
  ASSERT_TRUE(evaluate_operands());
  TrieCell* c = lookup(symbol_root, "TrieSerialName");
  ASSERT_NE(c->entry, nullptr);
  // Two numbers went to `a` and `b`, so the name gets the third. Evaluating it again must change
  // neither its number nor the counter.
  EXPECT_EQ(c->entry->serial_no, before + 3);
  std::strcpy(operand_buf, "TrieSerialName");
  ASSERT_TRUE(evaluate_operands());
  EXPECT_EQ(c->entry->serial_no, before + 3);
  EXPECT_EQ(serial_counter, before + 3);
}

TEST_F(TrieTest, FreshRecordIsCleared) {
  for (int i = 0; i < 1500; i++) {  // crosses into a new block
    SymbolEntry* s = alloc_symbol(false);
    ASSERT_TRUE(s->serial_no == 0 && !s->state && s->value.hi == 0 && s->value.lo == 0 &&
                s->def_line == 0) << i;
    keep(s);
  }
}

// The free list works as a stack: n1 is returned first and n2 second, so n2 comes out first. With
// an empty list at the start, `head` is null, and taking both records back makes the list empty
// again.
TEST_F(TrieTest, RecycledRecordsComeBackClearedNewestFirst) {
  SymbolEntry* head = free_symbols;
  SymbolEntry* n1 = alloc_symbol(false);
  SymbolEntry* n2 = alloc_symbol(false);
  for (SymbolEntry* n : {n1, n2}) {  // make them look like used fix-up nodes
    // Values other than zero, so that a field left uncleared on reuse would show.
    n->serial_no = FIXUP_XYZ;
    n->state = SYM_DEFINED;
    n->value = {0x12345678, 0x9abcdef0};
  }
  free_fixup_node(n1);
  free_fixup_node(n2);
  EXPECT_EQ(free_symbols, n2);

  int before = serial_counter;
  SymbolEntry* r2 = alloc_symbol(false);
  EXPECT_EQ(r2, n2);
  EXPECT_EQ(r2->serial_no, 0);
  EXPECT_EQ(r2->state, nullptr);
  EXPECT_EQ(octa64(r2->value), 0u);
  EXPECT_EQ(r2->def_line, 0);

  // A recycled record can be numbered like a new one. It gets before + 1, since r2 was taken
  // without a number.
  SymbolEntry* r1 = alloc_symbol(true);
  EXPECT_EQ(r1, n1);
  EXPECT_EQ(r1->serial_no, before + 1);
  EXPECT_EQ(r1->state, nullptr);
  EXPECT_EQ(octa64(r1->value), 0u);
  EXPECT_EQ(free_symbols, head);
  // These are n1 and n2 again, so each record is kept once, and only after its state has been
  // checked.
  keep(r1);
  keep(r2);
}

// ---- Predefined names -------------------------------------------------------

struct Named {
  const char* name;
  std::uint64_t value;
};

// Each register's value equals its position in this table, from 0 to 31. The array length is
// fixed: a row taken out without changing it would leave a null name for lookup() to copy.
const Named SPECIAL_REGISTERS[32] = {
    {"rB", 0},   {"rD", 1},   {"rE", 2},   {"rH", 3},   {"rJ", 4},   {"rM", 5},   {"rR", 6},
    {"rBB", 7},  {"rC", 8},   {"rN", 9},   {"rO", 10},  {"rS", 11},  {"rI", 12},  {"rT", 13},
    {"rTT", 14}, {"rK", 15},  {"rQ", 16},  {"rU", 17},  {"rV", 18},  {"rG", 19},  {"rL", 20},
    {"rA", 21},  {"rF", 22},  {"rP", 23},  {"rW", 24},  {"rX", 25},  {"rY", 26},  {"rZ", 27},
    {"rWW", 28}, {"rXX", 29}, {"rYY", 30}, {"rZZ", 31}};

// Values repeat, as StdIn, TextRead and Halt are all 0, so a row is identified by its name alone.
// Inf is the bit pattern of positive infinity in a 64-bit IEEE double.
const Named PREDEFINED[44] = {
    {"ROUND_CURRENT", 0}, {"ROUND_OFF", 1}, {"ROUND_UP", 2}, {"ROUND_DOWN", 3}, {"ROUND_NEAR", 4},
    {"Inf", 0x7ff0000000000000}, {"Data_Segment", 0x2000000000000000},
    {"Pool_Segment", 0x4000000000000000}, {"Stack_Segment", 0x6000000000000000},
    {"D_BIT", 0x80}, {"V_BIT", 0x40}, {"W_BIT", 0x20}, {"I_BIT", 0x10}, {"O_BIT", 0x08},
    {"U_BIT", 0x04}, {"Z_BIT", 0x02}, {"X_BIT", 0x01}, {"D_Handler", 0x10}, {"V_Handler", 0x20},
    {"W_Handler", 0x30}, {"I_Handler", 0x40}, {"O_Handler", 0x50}, {"U_Handler", 0x60},
    {"Z_Handler", 0x70}, {"X_Handler", 0x80}, {"StdIn", 0}, {"StdOut", 1}, {"StdErr", 2},
    {"TextRead", 0}, {"TextWrite", 1}, {"BinaryRead", 2}, {"BinaryWrite", 3},
    {"BinaryReadWrite", 4}, {"Halt", 0}, {"Fopen", 1}, {"Fclose", 2}, {"Fread", 3}, {"Fgets", 4},
    {"Fgetws", 5}, {"Fwrite", 6}, {"Fputs", 7}, {"Fputws", 8}, {"Fseek", 9}, {"Ftell", 10}};

// A failed ASSERT leaves just this function, so the caller's loop goes on with the remaining
// names.
void expect_predefined(const Named& n) {
  TrieCell* c = lookup(symbol_root, n.name);
  // The whole name must have been consumed; otherwise the cell would belong to a shorter prefix.
  EXPECT_EQ(*name_end, '\0') << n.name;
  ASSERT_NE(c->entry, nullptr) << n.name;
  EXPECT_EQ(c->entry->serial_no, 0) << n.name;
  // Other tests of this process may have used the name already.
  EXPECT_TRUE(c->entry->state == SYM_PREDEFINED || c->entry->state == SYM_DEFINED) << n.name;
  EXPECT_EQ(octa64(c->entry->value), n.value) << n.name;
}

TEST_F(TrieTest, SpecialRegistersAndPredefinedSymbolsHaveTheirValuesAndNoSerial) {
  for (const Named& n : SPECIAL_REGISTERS) expect_predefined(n);
  for (const Named& n : PREDEFINED) expect_predefined(n);
}

// '^' is not a name character, so no symbol can wander into the operation names below it. Its
// code, 0x5e, lies between the upper-case and lower-case letters, which puts first letters such as
// 'M' on its lower side.
TEST_F(TrieTest, OpcodeTrieHangsBelowTheSymbolRoot) {
  EXPECT_EQ(symbol_root->letter, ':');
  EXPECT_EQ(opcode_root->letter, '^');
  EXPECT_EQ(symbol_root->down, opcode_root);
  // Main starts with an upper-case letter, so its first cell is below '^'.
  TrieCell* p = opcode_root->lower;
  while (p && p->letter != 'M') p = 'M' < p->letter ? p->lower : p->higher;
  ASSERT_NE(p, nullptr);
  // Continuing from the cell of 'M' with the remaining letters must end where the full name does.
  EXPECT_EQ(lookup(p, "ain"), lookup(symbol_root, "Main"));
}

// ---- Opcode table -----------------------------------------------------------

struct OpRow {
  const char* name;
  int code;
  std::uint32_t spec;
};

// Rows stand in the order of opcode_table, as the two are compared by index. Codes from 0x100 up
// do not fit in a byte and belong to no machine operation. LDA shares code 0x22 with ADDU and
// differs from it in the operand spec.
const OpRow OPCODES[161] = {
    {"TRAP", 0x00, 0x027554}, {"FCMP", 0x01, 0x0240A8}, {"FUN", 0x02, 0x0240A8},
    {"FEQL", 0x03, 0x0240A8}, {"FADD", 0x04, 0x0240A8}, {"FIX", 0x05, 0x026288},
    {"FSUB", 0x06, 0x0240A8}, {"FIXU", 0x07, 0x026288}, {"FLOT", 0x08, 0x026282},
    {"FLOTU", 0x0A, 0x026282}, {"SFLOT", 0x0C, 0x026282}, {"SFLOTU", 0x0E, 0x026282},
    {"FMUL", 0x10, 0x0240A8}, {"FCMPE", 0x11, 0x0240A8}, {"FUNE", 0x12, 0x0240A8},
    {"FEQLE", 0x13, 0x0240A8}, {"FDIV", 0x14, 0x0240A8}, {"FSQRT", 0x15, 0x026288},
    {"FREM", 0x16, 0x0240A8}, {"FINT", 0x17, 0x026288}, {"MUL", 0x18, 0x0240A2},
    {"MULU", 0x1A, 0x0240A2}, {"DIV", 0x1C, 0x0240A2}, {"DIVU", 0x1E, 0x0240A2},
    {"ADD", 0x20, 0x0240A2}, {"ADDU", 0x22, 0x0240A2}, {"SUB", 0x24, 0x0240A2},
    {"SUBU", 0x26, 0x0240A2}, {"2ADDU", 0x28, 0x0240A2}, {"4ADDU", 0x2A, 0x0240A2},
    {"8ADDU", 0x2C, 0x0240A2}, {"16ADDU", 0x2E, 0x0240A2}, {"CMP", 0x30, 0x0240A2},
    {"CMPU", 0x32, 0x0240A2}, {"NEG", 0x34, 0x026082}, {"NEGU", 0x36, 0x026082},
    {"SL", 0x38, 0x0240A2}, {"SLU", 0x3A, 0x0240A2}, {"SR", 0x3C, 0x0240A2},
    {"SRU", 0x3E, 0x0240A2}, {"BN", 0x40, 0x022081}, {"BZ", 0x42, 0x022081},
    {"BP", 0x44, 0x022081}, {"BOD", 0x46, 0x022081}, {"BNN", 0x48, 0x022081},
    {"BNZ", 0x4A, 0x022081}, {"BNP", 0x4C, 0x022081}, {"BEV", 0x4E, 0x022081},
    {"PBN", 0x50, 0x022081}, {"PBZ", 0x52, 0x022081}, {"PBP", 0x54, 0x022081},
    {"PBOD", 0x56, 0x022081}, {"PBNN", 0x58, 0x022081}, {"PBNZ", 0x5A, 0x022081},
    {"PBNP", 0x5C, 0x022081}, {"PBEV", 0x5E, 0x022081}, {"CSN", 0x60, 0x0240A2},
    {"CSZ", 0x62, 0x0240A2}, {"CSP", 0x64, 0x0240A2}, {"CSOD", 0x66, 0x0240A2},
    {"CSNN", 0x68, 0x0240A2}, {"CSNZ", 0x6A, 0x0240A2}, {"CSNP", 0x6C, 0x0240A2},
    {"CSEV", 0x6E, 0x0240A2}, {"ZSN", 0x70, 0x0240A2}, {"ZSZ", 0x72, 0x0240A2},
    {"ZSP", 0x74, 0x0240A2}, {"ZSOD", 0x76, 0x0240A2}, {"ZSNN", 0x78, 0x0240A2},
    {"ZSNZ", 0x7A, 0x0240A2}, {"ZSNP", 0x7C, 0x0240A2}, {"ZSEV", 0x7E, 0x0240A2},
    {"LDB", 0x80, 0x0A60A2}, {"LDBU", 0x82, 0x0A60A2}, {"LDW", 0x84, 0x0A60A2},
    {"LDWU", 0x86, 0x0A60A2}, {"LDT", 0x88, 0x0A60A2}, {"LDTU", 0x8A, 0x0A60A2},
    {"LDO", 0x8C, 0x0A60A2}, {"LDOU", 0x8E, 0x0A60A2}, {"LDSF", 0x90, 0x0A60A2},
    {"LDHT", 0x92, 0x0A60A2}, {"CSWAP", 0x94, 0x0A60A2}, {"LDUNC", 0x96, 0x0A60A2},
    {"LDVTS", 0x98, 0x0A60A2}, {"PRELD", 0x9A, 0x0A6022}, {"PREGO", 0x9C, 0x0A6022},
    {"GO", 0x9E, 0x0A60A2}, {"STB", 0xA0, 0x0A60A2}, {"STBU", 0xA2, 0x0A60A2},
    {"STW", 0xA4, 0x0A60A2}, {"STWU", 0xA6, 0x0A60A2}, {"STT", 0xA8, 0x0A60A2},
    {"STTU", 0xAA, 0x0A60A2}, {"STO", 0xAC, 0x0A60A2}, {"STOU", 0xAE, 0x0A60A2},
    {"STSF", 0xB0, 0x0A60A2}, {"STHT", 0xB2, 0x0A60A2}, {"STCO", 0xB4, 0x0A6022},
    {"STUNC", 0xB6, 0x0A60A2}, {"SYNCD", 0xB8, 0x0A6022}, {"PREST", 0xBA, 0x0A6022},
    {"SYNCID", 0xBC, 0x0A6022}, {"PUSHGO", 0xBE, 0x0A6062}, {"OR", 0xC0, 0x0240A2},
    {"ORN", 0xC2, 0x0240A2}, {"NOR", 0xC4, 0x0240A2}, {"XOR", 0xC6, 0x0240A2},
    {"AND", 0xC8, 0x0240A2}, {"ANDN", 0xCA, 0x0240A2}, {"NAND", 0xCC, 0x0240A2},
    {"NXOR", 0xCE, 0x0240A2}, {"BDIF", 0xD0, 0x0240A2}, {"WDIF", 0xD2, 0x0240A2},
    {"TDIF", 0xD4, 0x0240A2}, {"ODIF", 0xD6, 0x0240A2}, {"MUX", 0xD8, 0x0240A2},
    {"SADD", 0xDA, 0x0240A2}, {"MOR", 0xDC, 0x0240A2}, {"MXOR", 0xDE, 0x0240A2},
    {"SETH", 0xE0, 0x022080}, {"SETMH", 0xE1, 0x022080}, {"SETML", 0xE2, 0x022080},
    {"SETL", 0xE3, 0x022080}, {"INCH", 0xE4, 0x022080}, {"INCMH", 0xE5, 0x022080},
    {"INCML", 0xE6, 0x022080}, {"INCL", 0xE7, 0x022080}, {"ORH", 0xE8, 0x022080},
    {"ORMH", 0xE9, 0x022080}, {"ORML", 0xEA, 0x022080}, {"ORL", 0xEB, 0x022080},
    {"ANDNH", 0xEC, 0x022080}, {"ANDNMH", 0xED, 0x022080}, {"ANDNML", 0xEE, 0x022080},
    {"ANDNL", 0xEF, 0x022080}, {"JMP", 0xF0, 0x021001}, {"PUSHJ", 0xF2, 0x022041},
    {"GETA", 0xF4, 0x022081}, {"PUT", 0xF6, 0x022002}, {"POP", 0xF8, 0x023000},
    {"RESUME", 0xF9, 0x021000}, {"SAVE", 0xFA, 0x022080}, {"UNSAVE", 0xFB, 0x023A00},
    {"SYNC", 0xFC, 0x021000}, {"SWYM", 0xFD, 0x027554}, {"GET", 0xFE, 0x022080},
    {"TRIP", 0xFF, 0x027554}, {"SET", 0x100, 0x022180}, {"LDA", 0x22, 0x0A60A2},
    {"IS", 0x101, 0x101400}, {"LOC", 0x102, 0x001400}, {"PREFIX", 0x103, 0x141000},
    {"BYTE", 0x108, 0x10F000}, {"WYDE", 0x109, 0x11F000}, {"TETRA", 0x10A, 0x12F000},
    {"OCTA", 0x10B, 0x13F000}, {"BSPEC", 0x104, 0x041400}, {"ESPEC", 0x105, 0x141000},
    {"GREG", 0x106, 0x101000}, {"LOCAL", 0x107, 0x141800},
};

TEST_F(TrieTest, EveryOperationNameIsFoundWithItsCodeAndOperandSpec) {
  for (int i = 0; i < 161; i++) {
    const OpRow& r = OPCODES[i];
    EXPECT_STREQ(opcode_table[i].name, r.name) << "row " << i;
    EXPECT_EQ(opcode_table[i].code, r.code) << r.name;
    EXPECT_EQ(opcode_table[i].spec, r.spec) << r.name;
    TrieCell* c = lookup(opcode_root, r.name);
    EXPECT_EQ(*name_end, '\0') << r.name;
    ASSERT_NE(c->entry, nullptr) << r.name;
    EXPECT_EQ(c->entry->state, SYM_PREDEFINED) << r.name;
    EXPECT_EQ(c->entry->serial_no, 0) << r.name;
    // The record's value carries both facts about an operation: the code in the high half and the
    // spec in the low half. For JMP these are 0xF0 and 0x021001.
    EXPECT_EQ(c->entry->value.hi, static_cast<tetra>(r.code)) << r.name;
    EXPECT_EQ(c->entry->value.lo, r.spec) << r.name;
  }
  // "AD" ends on an existing cell inside "ADD", "ADDX" runs one letter past it, and the other two
  // differ in case. A cell is found or made for each, so it is the missing entry that tells they
  // are no operations.
  for (const char* not_op : {"add", "ADDX", "AD", "Trap"})
    EXPECT_EQ(lookup(opcode_root, not_op)->entry, nullptr) << not_op;
}

TEST_F(TrieTest, MachineOperationsCoverEveryCodeOnce) {
  std::vector<int> uses(256, 0);
  int rows = 0;
  for (const OpcodeRow& r : opcode_table) {
    // LDA would count 0x22 and 0x23 a second time, after ADDU.
    if (r.code > 0xFF || std::strcmp(r.name, "LDA") == 0) continue;
    rows++;
    uses[static_cast<std::size_t>(r.code)]++;
    // Operations with one of these spec bits own two codes, the even one listed and the odd one
    // after it: ADD at 0x20 also covers 0x21.
    if (r.spec & (SPEC_IMMEDIATE | SPEC_RELATIVE | SPEC_MEMORY)) {
      EXPECT_EQ(r.code % 2, 0) << r.name;
      // The expectation above does not stop the loop, so this test keeps an odd 0xFF from writing
      // past the 256 counters.
      if (r.code < 0xFF) uses[static_cast<std::size_t>(r.code) + 1]++;
    }
  }
  // The 161 rows less LDA and the 12 with codes above 0xFF.
  EXPECT_EQ(rows, 148);
  // A code that no operation covers would show as 0, and an overlap of two as 2.
  for (int code = 0; code < 256; code++) EXPECT_EQ(uses[static_cast<std::size_t>(code)], 1) << "code " << code;
}

}  // namespace
