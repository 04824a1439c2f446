// Instruction assembly: the table of operation names with their operand
// rules, the statement handler with the instruction encoder, and the
// pseudo-operations.
//
// Owns: opcode_table, cur_opcode/cur_op_spec, expand_flag, the global and
// local register bookkeeping.
// Touches: the value list (reads), fix-up chains of symbol records, label
// definition (telling it what the label is), loc_counter (LOC), prefix_cell
// (PREFIX), the object writer (through emit_bytes, the record operations
// and the special block only), the listing lines of GREG and LOCAL.
#pragma once
#include <cstdint>

#include "arith/arith.h"
#include "expr/expr.h"

struct OpcodeRow {
  const char* name;
  std::int16_t code;   // 0..0xFF machine code, 0x100.. pseudo-operation
  std::uint32_t spec;  // SPEC_ bits
};

constexpr std::uint32_t SPEC_RELATIVE = 0x1, SPEC_IMMEDIATE = 0x2, SPEC_Z_REG_OK = 0x4,
                        SPEC_Z_REG = 0x8, SPEC_Y_REG_OK = 0x10, SPEC_Y_REG = 0x20,
                        SPEC_X_REG_OK = 0x40, SPEC_X_REG = 0x80, SPEC_YZ_REG_OK = 0x100,
                        SPEC_YZ_REG = 0x200, SPEC_SOLE_REG_OK = 0x400, SPEC_SOLE_REG = 0x800,
                        SPEC_ONE = 0x1000, SPEC_TWO = 0x2000, SPEC_THREE = 0x4000,
                        SPEC_DATA = 0x8000, SPEC_ALIGN = 0x30000, SPEC_NO_LABEL = 0x40000,
                        SPEC_MEMORY = 0x80000, SPEC_SPECIAL_OK = 0x100000;
constexpr int SPEC_ALIGN_SHIFT = 16;

// Codes of SET and the pseudo-operations.
constexpr int CODE_SET = 0x100, CODE_IS = 0x101, CODE_LOC = 0x102, CODE_PREFIX = 0x103,
              CODE_BSPEC = 0x104, CODE_ESPEC = 0x105, CODE_GREG = 0x106, CODE_LOCAL = 0x107,
              CODE_BYTE = 0x108, CODE_WYDE = 0x109, CODE_TETRA = 0x10A, CODE_OCTA = 0x10B;
constexpr int CODE_OR_IMMEDIATE = 0xC1, CODE_SETL = 0xE3;

constexpr int OPCODE_TABLE_SIZE = 161;
extern const OpcodeRow opcode_table[OPCODE_TABLE_SIZE];

extern int cur_opcode;
extern std::uint32_t cur_op_spec;
extern bool expand_flag;  // -x: expand addresses that no base register reaches

extern int greg_low;           // lowest global register so far; 255 at start
extern Octa greg_values[256];  // initial values of the global registers
extern int cur_greg;           // register of the current GREG
extern int local_limit;        // highest register that must stay local; 32 at start

// Enters every row of opcode_table into the opcode trie.
void opcode_enter_all();

// Runs the statement whose operands have been evaluated.
void handle_statement();

// Chains a pending reference of `kind` at loc_counter to the undefined v.
void record_pending_ref(const ExprValue& v, int kind);

// The global register whose nonzero value is the largest not above a, or 0.
int greg_closest_below(Octa a);

// Pseudo-operations (called by handle_statement).
bool greg_allocate();
void assemble_data();
void do_pseudo_op();

// Back to the start-up state, each next to its own state.
void encode_reset();
void pseudo_reset();
