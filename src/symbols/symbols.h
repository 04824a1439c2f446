// Symbols: the ternary search trie of every name, the symbol records, the
// predefined names, and label definition with the resolution of future
// references.
//
// Owns: TrieCell and SymbolEntry storage (blocks of 1000, kept and reused by
// later assemblies), the free list of fix-up nodes, serial numbers, the trie
// roots and prefix_cell, and the twenty local-symbol cells.
// Touches (label definition only): loc_counter and the object writer's record
// operations, the value list of the current statement, the listing. It is
// told by the statement handler what a label is defined as.
#pragma once
#include <array>
#include <cstdint>

#include "arith/arith.h"

struct SymbolEntry;

struct TrieCell {
  std::uint16_t letter;  // always a byte here; the symbol-table format allows two
  TrieCell* lower;       // same position, smaller letter
  TrieCell* down;        // next position of the name
  TrieCell* higher;      // same position, larger letter
  SymbolEntry* entry;    // record of the name that ends here, or null
};

// A symbol record; the same record serves as a fix-up node, where serial_no
// holds the FIXUP_ kind, state the next node and value the waiting location.
struct SymbolEntry {
  int serial_no;
  SymbolEntry* state;  // null, a fix-up chain, or one of the SYM_ markers
  Octa value;
  int def_line;
};

// The three state markers: addresses of records that are never handed out.
extern SymbolEntry sym_markers[3];
inline SymbolEntry* const SYM_DEFINED = &sym_markers[0];
inline SymbolEntry* const SYM_REGISTER = &sym_markers[1];
inline SymbolEntry* const SYM_PREDEFINED = &sym_markers[2];

constexpr int FIXUP_OCTA = 0;  // an octabyte of OCTA data
constexpr int FIXUP_YZ = 1;    // the 16-bit relative field of an instruction
constexpr int FIXUP_XYZ = 2;   // the 24-bit relative field of an instruction

// Character classes, one table lookup each: name characters (letters,
// digits, '_', ':' and bytes 127..255), white space, and the characters at
// which copying an operand field stops to look closer.
constexpr unsigned char CHAR_SYMBOL = 1, CHAR_WHITE = 2, CHAR_OPERAND_SPECIAL = 4;
extern const std::array<unsigned char, 256> char_class;
inline bool is_symbol_char(unsigned char c) {
  return char_class[c] & CHAR_SYMBOL;
}
inline bool is_white(unsigned char c) {
  return char_class[c] & CHAR_WHITE;
}
inline bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

extern TrieCell* symbol_root;  // letter ':'
extern TrieCell* opcode_root;  // letter '^', hung below symbol_root
extern TrieCell* prefix_cell;  // where names without a leading ':' start
extern char* name_end;         // end of the name consumed by the last lookup
extern int serial_counter;
extern SymbolEntry* free_symbols;
extern TrieCell fwd_local_cells[10];   // dF: references waiting for the next dH
extern TrieCell back_local_cells[10];  // dB: value of the latest dH

// The special register names by number, rB (0) to rZZ (31).
extern const char* const special_register_names[32];

TrieCell* alloc_trie_cell();
TrieCell* trie_lookup(TrieCell* start, char* text);
SymbolEntry* alloc_symbol(bool numbered);
void free_fixup_node(SymbolEntry* node);

// Back to the start-up state: no names, no records; the blocks are kept.
void trie_reset();

// Start-up: the two roots, then (after the opcodes) the special registers,
// the predefined symbols and Main, and the local-symbol records.
void symbols_make_roots();
void symbols_enter_predefined();
void symbols_prepare_locals();

// What a label is defined as: its value is a location or an equated number
// (pure), a register number, or nothing yet (IS of an undefined value); a
// listed one shows its value in the listing (IS and LOC).
constexpr int LABEL_PURE = 0, LABEL_REGISTER = 1, LABEL_UNDEFINED = 2, LABEL_LISTED = 4;

// Defines label_buf for the current statement as `how` with value v; false
// if the statement must be abandoned.
bool define_label(int how, Octa v);
