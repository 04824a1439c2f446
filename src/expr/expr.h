// Operand expressions: the term reader and the operator-precedence evaluator
// that turn operand_buf into a list of typed 64-bit values.
//
// Owns: value_stack with value_texts, operator_stack and their counts (sized
// at each start-up).
// Touches: operand_buf (rewritten in place for strings and the "0" restart),
// the symbol trie (names are entered at first sight), loc_counter (read).
#pragma once
#include "arith/arith.h"
#include "diag/diag.h"
#include "symbols/symbols.h"

constexpr int VAL_PURE = 0;
constexpr int VAL_REGISTER = 1;
constexpr int VAL_UNDEFINED = 2;  // value meaningless; cell is never null

struct ExprValue {
  Octa value;
  TrieCell* cell;  // set only while the value is exactly one symbol's
  int kind;
};

constexpr int OP_NEGATE = 0, OP_SERIAL_NUMBER = 1, OP_COMPLEMENT = 2, OP_REGISTERIZE = 3,
              OP_PAREN = 4, OP_ADD = 5, OP_SUBTRACT = 6, OP_MULTIPLY = 7, OP_DIVIDE = 8,
              OP_FRACTION = 9, OP_REMAINDER = 10, OP_SHIFT_LEFT = 11, OP_SHIFT_RIGHT = 12,
              OP_BIT_AND = 13, OP_BIT_OR = 14, OP_BIT_XOR = 15, OP_BOTTOM = 16, OP_END_EXPR = 17,
              OP_CLOSE_PAREN = 18;
extern const int op_precedence[19];

extern ExprValue* value_stack;
// Where the text of value k is in operand_buf: value_texts[k + 1], kept only
// while diag_positions asks (apart from the values, which stay small). The
// first entry is a stretch that a message of the evaluator concerns.
extern DiagSpan* value_texts;
extern int value_count;
extern int* operator_stack;
extern int operator_count;

// Allocates both stacks with `entries` entries; false if memory is short.
bool expr_alloc_stacks(int entries);
// Releases the stacks: the start-up state.
void expr_reset();

// The messages from here on concern operand k (set before a field's checks).
inline void focus_value(int k) {
  diag_focus = k + 1;
}

// Evaluates operand_buf into value_stack[0..value_count-1]. Returns false
// when an error was reported and the statement is to be abandoned.
bool evaluate_operands();
