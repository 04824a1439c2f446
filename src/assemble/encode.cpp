// The statement handler and the encoding of machine instructions and SET.
#include "assemble/assemble.h"
#include "diag/diag.h"
#include "expr/expr.h"
#include "object/object.h"
#include "symbols/symbols.h"

// Statements whose operands have been evaluated become machine instructions here, in steps that
// share cur_opcode. handle_statement defines the label and picks a handler by operand count; the
// handler checks its fields from the last operand to the first and packs them into the low 24
// bits. Field functions may move cur_opcode to the immediate or backward form on the way, so
// emit_instruction has to come last. Pseudo-operations and data statements branch off to their own
// functions.
int cur_opcode;
std::uint32_t cur_op_spec;
bool expand_flag;

// Cleared by handle_statement, set with a pending reference and handed to emit_bytes. It has as
// many bits set as bytes wait: 0xE0 for XYZ, 0xC0 for YZ.
static int future_mask;  // bytes of this instruction that wait for a fix-up

void encode_reset() {
  cur_opcode = 0;
  cur_op_spec = 0;
  expand_flag = false;
  future_mask = 0;
}

// True if at least one of the given bits is set, so a union of bits asks for either of them.
static bool has(std::uint32_t bits) {
  return (cur_op_spec & bits) != 0;
}

// The leading '*' makes this a warning: callers go on and encode the value as it stands.
static void warn_field(const char* field, bool should_be) {
  diagnosef("*%s of `%s' should %sbe a register number", field, opcode_buf,
            should_be ? "" : "not ");
}

// The new node goes to the head of the chain in s->state, which withdraw_pending_ref relies on. It
// notes loc_counter as it is now, so call this before the bytes of the reference are emitted.
void record_pending_ref(const ExprValue& v, int kind) {
  SymbolEntry* s = v.cell->entry;
  SymbolEntry* n = alloc_symbol(false);
  n->state = s->state;
  s->state = n;
  n->serial_no = kind;
  n->value = loc_counter;
}

// Takes back the reference just recorded for v, when its statement fails.
static void withdraw_pending_ref(const ExprValue& v) {
  // Unlinks the head of the chain, which is the right node only while nothing else has been
  // chained to the same symbol since.
  SymbolEntry* s = v.cell->entry;
  SymbolEntry* n = s->state;
  s->state = n->state;
  free_fixup_node(n);
}

// The distance in tetrabytes to target t in a field of w bits; false after
// an error.
static bool relative_distance(Octa t, int w, tetra* field) {
  // Only a warning: the shifts below drop the two low bits and the assembly goes on.
  if (t.lo & 3) diagnose("*relative address is not divisible by 4");
  // Both addresses are shifted logically first, so they are below 2^62 and the top bit of the
  // difference is a true sign.
  Octa d = octa_sub(octa_shr(t, 2, 0), octa_shr(loc_counter, 2, 0));
  tetra limit = static_cast<tetra>(1) << w;
  // Backward targets use the next opcode and a field biased by 2^w. With w = 16, target #100 and
  // location #108 give #40 - #42 = -2, stored as #FFFE. A distance of -#10000 becomes 0 and still
  // fits; one further back stays negative, so d.hi is nonzero and it is refused.
  if (d.hi & 0x80000000) {
    d = octa_incr(d, static_cast<std::int32_t>(limit));
    cur_opcode++;
    if (d.hi != 0 || d.lo >= limit) {
      diagnose(w == 24 ? "relative address is more than #1000000 tetrabytes backward"
                       : "relative address is more than #10000 tetrabytes backward");
      return false;
    }
  } else if (d.hi != 0 || d.lo >= limit) {
    diagnose(w == 24 ? "relative address is more than #ffffff tetrabytes forward"
                     : "relative address is more than #ffff tetrabytes forward");
    return false;
  }
  *field = d.lo;
  return true;
}

static void emit_instruction(tetra xyz) {
  // xyz must fit in 24 bits, or it would spill into the opcode byte.
  emit_bytes(4, (static_cast<tetra>(cur_opcode) << 24) | xyz, future_mask);
}

// Builds the address part `best` in $255 with SETx/ORx instructions.
static void expand_address(Octa best) {
  // Wydes from high to low, so that c & 3 picks the one that opcode c sets.
  tetra parts[4] = {best.hi >> 16, best.hi & 0xFFFF, best.lo >> 16, best.lo & 0xFFFF};
  bool any = false;
  for (int c = 0xE0; c < 0xEC; c++) {
    tetra p = parts[c & 3];
    if (p == 0) continue;
    emit_bytes(4, (static_cast<tetra>(c) << 24) | (255u << 16) | p, 0);
    // After the first nonzero wyde the opcodes move from the SET group (#E0..#E3) to the OR group
    // (#E8..#EB), which keeps the bits already set. For #12345, #E2 sets 1; c becomes #EA, the
    // loop steps to #EB, and that ORs in #2345.
    c |= 0xE8;
    any = true;
  }
  // Address 0 with no base: $255 must hold 0, not whatever it held before.
  if (!any) emit_bytes(4, (static_cast<tetra>(CODE_SETL) << 24) | (255u << 16), 0);
}

// Splits the address a into a global base register and an offset; false
// after an error.
static bool base_address(Octa a, tetra* yz) {
  // The nearest base is the register with the largest value not above a.
  int base = greg_closest_below(a);
  // The base is not above a, so the difference cannot wrap. Without a base the whole address is
  // the offset.
  Octa best = base ? octa_sub(a, greg_values[base]) : a;
  // An offset below 256 fits in Z, with the base in Y and the immediate opcode. If $253 holds
  // #1000, address #1010 gives YZ = #FD10.
  if (base != 0 && best.hi == 0 && best.lo < 256) {
    *yz = (static_cast<tetra>(base) << 8) | best.lo;
    cur_opcode++;
    return true;
  }
  if (!expand_flag) {
    diagnose("no base address is close enough to the address A");
    return false;
  }
  // These instructions go out before the memory instruction, which then finds the offset in $255.
  expand_address(best);
  // With a base, $255 is the Z register and the opcode stays. Without one, $255 is itself the base
  // in Y, and the immediate form adds 0.
  if (base != 0) {
    *yz = (static_cast<tetra>(base) << 8) | 255;
  } else {
    *yz = 0xFF00;
    cur_opcode++;
  }
  return true;
}

// The X field, from the first operand; false after an error. Inlined, as
// the byte fields below: they run for nearly every instruction.
[[gnu::always_inline]] static inline bool x_field(tetra yz, tetra* xyz) {
  const ExprValue& v = value_stack[0];
  focus_value(0);
  if (v.kind == VAL_UNDEFINED) {
    diagnose("X field is undefined");
    return false;
  }
  if (v.kind == VAL_REGISTER && !has(SPEC_X_REG_OK | SPEC_X_REG)) warn_field("X field", false);
  if (v.kind == VAL_PURE && has(SPEC_X_REG)) warn_field("X field", true);
  // A warning, after which the low byte is used: #123 becomes #23.
  if (v.value.hi != 0 || v.value.lo > 0xFF) diagnose("*X field doesn't fit in one byte");
  *xyz = ((v.value.lo & 0xFF) << 16) | yz;
  return true;
}

static void one_operand() {
  const ExprValue& v = value_stack[0];
  tetra xyz = 0;
  if (!has(SPEC_ONE)) {
    diag_at(operand_span);
    diagnosef("opcode `%s' needs more than one operand", opcode_buf);
    return;
  }
  focus_value(0);
  if (v.kind == VAL_UNDEFINED) {
    // A relative operation may refer forward: the field is written as 0 and the chained record
    // marks where the distance belongs.
    if (has(SPEC_RELATIVE)) {
      record_pending_ref(v, FIXUP_XYZ);
      future_mask = 0xE0;
      emit_instruction(0);
      return;
    }
    // PREFIX needs the name's cell and not its value, so an undefined name is acceptable there.
    if (cur_opcode != CODE_PREFIX) {
      diagnose("the operand is undefined");
      return;
    }
  } else if (v.kind == VAL_REGISTER) {
    if (!has(SPEC_SOLE_REG_OK | SPEC_SOLE_REG))
      diagnosef("*operand of `%s' should not be a register number", opcode_buf);
  } else {
    if (has(SPEC_SOLE_REG)) diagnosef("*operand of `%s' should be a register number", opcode_buf);
    if (has(SPEC_RELATIVE)) {
      if (relative_distance(v.value, 24, &xyz)) emit_instruction(xyz);
      return;
    }
  }
  // Codes from 0x100 up do not fit in an opcode byte, so they must not reach emit_instruction.
  if (cur_opcode > 0xFF) {
    do_pseudo_op();
    return;
  }
  if (v.value.hi != 0 || v.value.lo > 0xFFFFFF) diagnose("*XYZ field doesn't fit in three bytes");
  emit_instruction(v.value.lo & 0xFFFFFF);
}

// The YZ field of a two-operand instruction; false after an error.
static bool yz_field(tetra* yz, bool* pending) {
  // cur_opcode may change here, but cur_op_spec remains that of the operation as written, so later
  // checks still follow the source.
  ExprValue& v = value_stack[1];
  focus_value(1);
  if (v.kind == VAL_UNDEFINED) {
    if (!has(SPEC_RELATIVE)) {
      diagnose("YZ field is undefined");
      return false;
    }
    // The caller learns through *pending that a record exists and must be withdrawn if the X field
    // fails.
    record_pending_ref(v, FIXUP_YZ);
    future_mask = 0xC0;
    *pending = true;
    *yz = 0;
    return true;
  }
  tetra l = v.value.lo;
  if (v.kind == VAL_REGISTER) {
    if (!has(SPEC_IMMEDIATE | SPEC_YZ_REG_OK | SPEC_YZ_REG)) warn_field("YZ field", false);
    // SET from a register becomes an OR with immediate 0. The register moves to the Y byte, so $5
    // gives YZ = #0500.
    if (cur_opcode == CODE_SET) {
      cur_opcode = CODE_OR_IMMEDIATE;
      l <<= 8;
    } else if (has(SPEC_MEMORY)) {
      // A lone register as address means that register plus immediate offset 0.
      cur_opcode++;
      l <<= 8;
    }
  } else if (has(SPEC_MEMORY)) {
    return base_address(v.value, yz);
  } else {
    if (cur_opcode == CODE_SET) {
      // SETL holds 16 bits, so a larger constant is warned about and cut below.
      cur_opcode = CODE_SETL;
    } else if (has(SPEC_IMMEDIATE)) {
      cur_opcode++;
    } else if (has(SPEC_YZ_REG)) {
      warn_field("YZ field", true);
    }
    if (has(SPEC_RELATIVE)) return relative_distance(v.value, 16, yz);
  }
  if (v.value.hi != 0 || l > 0xFFFF) diagnose("*YZ field doesn't fit in two bytes");
  *yz = l & 0xFFFF;
  return true;
}

static void two_operands() {
  if (!has(SPEC_TWO)) {
    diag_at(operand_span);
    diagnosef(has(SPEC_ONE) ? "opcode `%s' must not have two operands"
                            : "opcode `%s' must have more than two operands",
              opcode_buf);
    return;
  }
  tetra yz = 0, xyz = 0;
  bool pending = false;
  // YZ goes first because x_field merges its result into the finished word.
  if (!yz_field(&yz, &pending)) return;
  if (!x_field(yz, &xyz)) {
    if (pending) withdraw_pending_ref(value_stack[1]);  // nothing is written for it
    return;
  }
  emit_instruction(xyz);
}

// A Y or Z byte from operand k; false after an error.
[[gnu::always_inline]] static inline bool byte_field(int k, const char* field, bool reg_ok,
                                                     bool reg_wanted, tetra* out) {
  // An undefined operand is the one case that stops the statement; a wrong kind or an oversized
  // value draws a warning, and the low byte is used.
  const ExprValue& v = value_stack[k];
  focus_value(k);
  if (v.kind == VAL_UNDEFINED) {
    diagnosef("%s is undefined", field);
    return false;
  }
  if (v.kind == VAL_REGISTER && !reg_ok) warn_field(field, false);
  if (v.kind == VAL_PURE && reg_wanted) warn_field(field, true);
  if (v.value.hi != 0 || v.value.lo > 0xFF) diagnosef("*%s doesn't fit in one byte", field);
  *out = v.value.lo & 0xFF;
  return true;
}

static void three_operands() {
  if (!has(SPEC_THREE)) {
    diag_at(operand_span);
    diagnosef("opcode `%s' must not have three operands", opcode_buf);
    return;
  }
  const ExprValue& z = value_stack[2];
  bool z_wanted = has(SPEC_Z_REG);
  // A constant Z selects the immediate opcode. z_wanted is cleared because the constant is then
  // legitimate and must not draw the register warning.
  if (z.kind == VAL_PURE && has(SPEC_IMMEDIATE)) {
    cur_opcode++;
    z_wanted = false;
  }
  tetra y = 0, zb = 0, xyz = 0;
  if (!byte_field(2, "Z field", has(SPEC_IMMEDIATE | SPEC_Z_REG_OK | SPEC_Z_REG), z_wanted, &zb))
    return;
  if (!byte_field(1, "Y field", has(SPEC_Y_REG_OK | SPEC_Y_REG), has(SPEC_Y_REG), &y))
    return;
  if (!x_field((y << 8) | zb, &xyz)) return;
  emit_instruction(xyz);
}

// What the label of this statement is defined as, and its value.
static int label_definition(Octa* v) {
  // For LOC the label gets the location before the move, since do_pseudo_op changes loc_counter
  // later.
  const ExprValue& e = value_stack[0];
  *v = loc_counter;
  if (cur_opcode == CODE_IS) {
    *v = e.value;
    return LABEL_LISTED | (e.kind == VAL_REGISTER    ? LABEL_REGISTER
                           : e.kind == VAL_UNDEFINED ? LABEL_UNDEFINED
                                                     : LABEL_PURE);
  }
  if (cur_opcode == CODE_GREG) {
    *v = {0, static_cast<tetra>(cur_greg)};
    return LABEL_REGISTER;
  }
  return cur_opcode == CODE_LOC ? LABEL_LISTED : LABEL_PURE;
}

void handle_statement() {
  // The register must be chosen before the label is defined, because label_definition uses
  // cur_greg as its value.
  if (cur_opcode == CODE_GREG && !greg_allocate()) return;
  // Defined before anything is emitted, so the label names the start of this statement. If the
  // definition fails, the statement is dropped.
  if (label_buf[0]) {
    Octa v;
    int how = label_definition(&v);
    if (!define_label(how, v)) return;
  }
  future_mask = 0;
  // Data statements take any number of operands, so they bypass the count below.
  if (has(SPEC_DATA)) {
    assemble_data();
    return;
  }
  switch (value_count) {
    case 1:
      one_operand();
      break;
    case 2:
      two_operands();
      break;
    case 3:
      three_operands();
      break;
    default:
      diag_at(operand_span);
      diagnosef("too many operands for opcode `%s'", opcode_buf);
      break;
  }
}
