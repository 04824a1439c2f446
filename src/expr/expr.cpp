// Operand terms and the operator-precedence evaluator.
#include "expr/expr.h"

#include <cstdlib>

#include "diag/diag.h"
#include "object/object.h"

const int op_precedence[19] = {3, 3, 3, 3, 0, 1, 1, 2, 2, 2, 2, 2, 2, 2, 1, 1, 0, 0, 0};

ExprValue* value_stack;
DiagSpan* value_texts;
int value_count;
int* operator_stack;
int operator_count;

// Room for one entry per character of the operand field, plus the bottom.
bool expr_alloc_stacks(int entries) {
  size_t n = static_cast<size_t>(entries) + 2;
  operator_stack = static_cast<int*>(std::calloc(n, sizeof(int)));
  value_stack = static_cast<ExprValue*>(std::calloc(n, sizeof(ExprValue)));
  value_texts = static_cast<DiagSpan*>(std::calloc(n + 1, sizeof(DiagSpan)));
  focus_texts = value_texts;
  return operator_stack && value_stack && value_texts;
}

void expr_reset() {
  std::free(operator_stack);
  std::free(value_stack);
  std::free(value_texts);
  operator_stack = nullptr;
  value_stack = nullptr;
  value_texts = nullptr;
  focus_texts = nullptr;
  value_count = operator_count = 0;
}

// The messages from here on concern operand_buf[a..b).
static void focus_text(const char* a, const char* b) {
  value_texts[0] = {static_cast<int>(a - operand_buf), static_cast<int>(b - operand_buf)};
  diag_focus = 0;
}

// ... or the values k to j.
static void focus_on(int k, int j) {
  if (!diag_positions) return;
  value_texts[0] = {value_texts[k + 1].start, value_texts[j + 1].end};
  diag_focus = 0;
}

// Tells the observer of a name or local reference just pushed.
[[gnu::noinline, gnu::cold]] static void seen_use(const char* a, const char* b, int local) {
  const ExprValue& v = value_stack[value_count - 1];
  int base = operand_span.start;
  DiagSpan at = {base + static_cast<int>(a - operand_buf), base + static_cast<int>(b - operand_buf)};
  SeenEvent e = {SEEN_USE, source_line, at, v.cell->entry, a,
                 static_cast<int>(b - a), local, v.kind == VAL_UNDEFINED, 0, 0, 0};
  observer.seen(observer.context, e);
}

static void push_value(Octa v) {
  value_stack[value_count++] = {v, nullptr, VAL_PURE};
}

[[gnu::always_inline]] static inline void push_symbol(TrieCell* c) {
  if (!c->entry) c->entry = alloc_symbol(true);
  SymbolEntry* s = c->entry;
  if (s->state == SYM_PREDEFINED) s->state = SYM_DEFINED;
  int kind = s->state == SYM_DEFINED    ? VAL_PURE
             : s->state == SYM_REGISTER ? VAL_REGISTER
                                        : VAL_UNDEFINED;
  value_stack[value_count++] = {s->value, c, kind};
}

static int hex_digit_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits at p as a decimal constant modulo 2^64; returns the position
// after them. Values that outgrow a tetra go on in octabyte arithmetic.
static char* read_long_decimal(char* p, Octa v, Octa* out) {
  for (; is_digit(static_cast<unsigned char>(*p)); p++) {
    v = octa_shl(octa_add(octa_shl(v, 2), v), 1);  // v * 10
    v = octa_incr(v, *p - '0');
  }
  *out = v;
  return p;
}

[[gnu::always_inline]] static inline char* read_decimal(char* p, Octa* out) {
  tetra v = 0;
  for (; is_digit(static_cast<unsigned char>(*p)); p++) {
    if (v > 429496728u) return read_long_decimal(p, {0, v}, out);  // v * 10 + 9 may not fit
    v = v * 10 + static_cast<tetra>(*p - '0');
  }
  *out = {0, v};
  return p;
}

static char* read_hex(char* p, Octa* out) {
  Octa v = {0, 0};
  for (int h; (h = hex_digit_value(static_cast<unsigned char>(*p))) >= 0; p++) {
    v = (v.hi == 0 && v.lo < 0x10000000u) ? Octa{0, v.lo << 4} : octa_shl(v, 4);
    v.lo |= static_cast<tetra>(h);
  }
  *out = v;
  return p;
}

// A string at p. One of two or more characters has its first character
// pushed, and the rest is left in the text as a new string after a comma.
static char* split_string(char* p) {
  unsigned char d = static_cast<unsigned char>(p[1]);
  if (d == '"') {
    diagnose("*null string is treated as zero");
    push_value({0, 0});
    return p + 2;
  }
  push_value({0, d});
  if (p[2] == '"') return p + 3;
  p[1] = '"';
  p[0] = ',';
  return p;
}

// Reads prefix operators and one term at p; returns the position after the
// term, or null after an error. Inlined with the readers it calls, as they
// run for nearly every operand.
[[gnu::always_inline]] static inline char* read_term(char* p) {
  Octa v;
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (is_symbol_char(c) && !is_digit(c)) {
      TrieCell* start = prefix_cell;
      char* name = p;
      if (c == ':') start = symbol_root, p++;
      TrieCell* cell = trie_lookup(start, p);
      push_symbol(cell);
      if (observing()) seen_use(name, name_end, 0);
      return name_end;
    }
    if (c == '$' && is_digit(static_cast<unsigned char>(p[1])) && p[2] != 'F' && p[2] != 'B') {
      // A register number written as $ and a decimal constant: registerizing
      // a constant cannot fail, and the prefix binds more tightly than any
      // binary operator, so it is applied at once.
      p = read_decimal(p + 1, &v);
      value_stack[value_count++] = {v, nullptr, VAL_REGISTER};
      return p;
    }
    if (is_digit(c)) {
      if (p[1] == 'F' || p[1] == 'B') {
        push_symbol(p[1] == 'F' ? &fwd_local_cells[c - '0'] : &back_local_cells[c - '0']);
        if (observing()) seen_use(p, p + 2, p[1]);
        return p + 2;
      }
      p = read_decimal(p, &v);
      push_value(v);
      return p;
    }
    p++;
    switch (c) {
      case '#':
        if (hex_digit_value(static_cast<unsigned char>(*p)) < 0) {
          focus_text(p - 1, p);
          diagnose("illegal hexadecimal constant");
          return nullptr;
        }
        p = read_hex(p, &v);
        push_value(v);
        return p;
      case '\'':
        push_value({0, static_cast<unsigned char>(*p)});
        return p + 2;
      case '"':
        return split_string(p - 1);
      case '@':
        push_value(loc_counter);
        return p;
      case '-':
        operator_stack[operator_count++] = OP_NEGATE;
        continue;
      case '+':
        continue;
      case '&':
        operator_stack[operator_count++] = OP_SERIAL_NUMBER;
        continue;
      case '~':
        operator_stack[operator_count++] = OP_COMPLEMENT;
        continue;
      case '$':
        operator_stack[operator_count++] = OP_REGISTERIZE;
        continue;
      case '(':
        operator_stack[operator_count++] = OP_PAREN;
        continue;
      default:
        p--;
        if (p == operand_buf) {
          operand_buf[0] = '0';
          operand_buf[1] = '\0';
          continue;
        }
        if (c) {
          focus_text(p, p + 1);
          diagnosef("syntax error at character `%c'", c);
        } else {
          focus_text(p - 1, p);
          diagnosef("syntax error after character `%c'", p[-1]);
        }
        return nullptr;
    }
  }
}

static bool pure_only(const char* verb) {
  diagnosef("can %s pure values only", verb);
  return false;
}

static bool apply_prefix(int op) {
  ExprValue& x = value_stack[value_count - 1];
  focus_on(value_count - 1, value_count - 1);
  switch (op) {
    case OP_NEGATE:
      if (x.kind != VAL_PURE) return pure_only("negate");
      x.value = octa_sub({0, 0}, x.value);
      break;
    case OP_COMPLEMENT:
      if (x.kind != VAL_PURE) return pure_only("complement");
      x.value = {~x.value.hi, ~x.value.lo};
      break;
    case OP_REGISTERIZE:
      if (x.kind != VAL_PURE) return pure_only("registerize");
      x.kind = VAL_REGISTER;
      break;
    default:  // OP_SERIAL_NUMBER
      if (!x.cell) {
        diagnose("can take serial number of symbol only");
        return false;
      }
      x.value = {0, static_cast<tetra>(x.cell->entry->serial_no)};
      x.kind = VAL_PURE;
      break;
  }
  x.cell = nullptr;
  return true;
}

static bool check_add(const ExprValue& x, const ExprValue& y) {
  const char* m = y.kind == VAL_UNDEFINED   ? "cannot add an undefined quantity"
                  : x.kind == VAL_UNDEFINED ? "cannot add to an undefined quantity"
                  : (x.kind == VAL_REGISTER && y.kind == VAL_REGISTER)
                      ? "cannot add two register numbers"
                      : nullptr;
  if (m) diagnose(m);
  return !m;
}

static bool check_subtract(const ExprValue& x, const ExprValue& y) {
  const char* m = y.kind == VAL_UNDEFINED   ? "cannot subtract an undefined quantity"
                  : x.kind == VAL_UNDEFINED ? "cannot subtract from an undefined quantity"
                  : (y.kind == VAL_REGISTER && x.kind != VAL_REGISTER)
                      ? "cannot subtract register number from pure value"
                      : nullptr;
  if (m) diagnose(m);
  return !m;
}

static const char* binary_verb(int op) {
  switch (op) {
    case OP_MULTIPLY:
      return "multiply";
    case OP_DIVIDE:
    case OP_REMAINDER:
      return "divide";
    case OP_FRACTION:
      return "compute a ratio of";
    case OP_SHIFT_LEFT:
    case OP_SHIFT_RIGHT:
      return "compute a bitwise shift of";
    case OP_BIT_AND:
      return "compute bitwise and of";
    case OP_BIT_OR:
      return "compute bitwise or of";
    default:
      return "compute bitwise xor of";
  }
}

static bool is_zero(Octa v) {
  return v.hi == 0 && v.lo == 0;
}
static bool below(Octa a, Octa b) {
  return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
}

static Octa compute_pure(int op, Octa x, Octa y) {
  bool big_shift = y.hi != 0 || y.lo > 63;
  switch (op) {
    case OP_MULTIPLY:
      return octa_mul(x, y);
    case OP_DIVIDE:
      if (is_zero(y)) diagnose("*division by zero");
      return octa_div({0, 0}, x, y);
    case OP_REMAINDER:
      if (is_zero(y)) diagnose("*division by zero");
      octa_div({0, 0}, x, y);
      return arith_aux;
    case OP_FRACTION:
      if (!below(x, y)) diagnose("*illegal fraction");
      return octa_div(x, {0, 0}, y);
    case OP_SHIFT_LEFT:
      return big_shift ? Octa{0, 0} : octa_shl(x, static_cast<int>(y.lo));
    case OP_SHIFT_RIGHT:
      return big_shift ? Octa{0, 0} : octa_shr(x, static_cast<int>(y.lo), 1);
    case OP_BIT_AND:
      return octa_and(x, y);
    case OP_BIT_OR:
      return {x.hi | y.hi, x.lo | y.lo};
    default:
      return {x.hi ^ y.hi, x.lo ^ y.lo};
  }
}

static bool apply_binary(int op) {
  ExprValue& x = value_stack[value_count - 2];
  const ExprValue& y = value_stack[value_count - 1];
  if (diag_positions) {
    focus_on(value_count - 2, value_count - 1);
    value_texts[value_count - 1].end = value_texts[value_count].end;
  }
  if (op == OP_ADD) {
    if (!check_add(x, y)) return false;
    x.value = octa_add(x.value, y.value);
  } else if (op == OP_SUBTRACT) {
    if (!check_subtract(x, y)) return false;
    x.value = octa_sub(x.value, y.value);
  } else {
    if (x.kind != VAL_PURE || y.kind != VAL_PURE) return pure_only(binary_verb(op));
    x.value = compute_pure(op, x.value, y.value);
  }
  x.kind = (x.kind == VAL_REGISTER) != (y.kind == VAL_REGISTER) ? VAL_REGISTER : VAL_PURE;
  x.cell = nullptr;
  value_count--;
  return true;
}

// Scans the binary operator at p into *op; false after an error.
static bool scan_binary(char*& p, int* op, bool* at_end) {
  char c = *p++;
  *at_end = false;
  switch (c) {
    case '+':
      *op = OP_ADD;
      return true;
    case '-':
      *op = OP_SUBTRACT;
      return true;
    case '*':
      *op = OP_MULTIPLY;
      return true;
    case '%':
      *op = OP_REMAINDER;
      return true;
    case '&':
      *op = OP_BIT_AND;
      return true;
    case '|':
      *op = OP_BIT_OR;
      return true;
    case '^':
      *op = OP_BIT_XOR;
      return true;
    case ')':
      *op = OP_CLOSE_PAREN;
      return true;
    case ',':
      *op = OP_END_EXPR;
      return true;
    case '\0':
      *op = OP_END_EXPR;
      *at_end = true;
      return true;
    case '/':
      *op = OP_DIVIDE;
      if (*p == '/') *op = OP_FRACTION, p++;
      return true;
    case '<':
    case '>':
      if (*p == c) {
        *op = c == '<' ? OP_SHIFT_LEFT : OP_SHIFT_RIGHT;
        p++;
        return true;
      }
      break;
    default:
      break;
  }
  focus_text(p - 1, p);
  diagnosef("syntax error at `%c'", c);
  return false;
}

[[gnu::noinline, gnu::cold]] static void reduce_large_register(ExprValue& v) {
  focus_on(value_count - 1, value_count - 1);
  diagnose("*register number too large, will be reduced mod 256");
  v.value = {0, v.value.lo & 0xFF};
}

static void reduce_register_number() {
  ExprValue& v = value_stack[value_count - 1];
  if (v.kind == VAL_REGISTER && (v.value.hi != 0 || v.value.lo > 255)) reduce_large_register(v);
}

// An expression that is $ and one or two decimal digits, ended by a comma
// or the end of the text: pushes the register number and returns the
// position of the end, or returns null having done nothing. Only where an
// expression begins: after an operator the value belongs to it.
static char* register_operand(char* p) {
  if (p[0] != '$' || !is_digit(static_cast<unsigned char>(p[1]))) return nullptr;
  tetra r = static_cast<tetra>(p[1] - '0');
  p += 2;
  if (is_digit(static_cast<unsigned char>(*p))) r = r * 10 + static_cast<tetra>(*p++ - '0');
  if (*p != ',' && *p != '\0') return nullptr;
  value_stack[value_count++] = {{0, r}, nullptr, VAL_REGISTER};
  return p;
}

// The term just read spans operand_buf[a..b): at least its first byte, as a
// string's first character leaves nothing behind it. Kept as offsets in
// operand_buf, made columns only for a message.
[[gnu::always_inline]] static inline void mark_term(const char* a, const char* b) {
  if (!diag_positions) return;
  DiagSpan& t = value_texts[value_count];
  t.start = static_cast<int>(a - operand_buf);
  t.end = static_cast<int>((b > a ? b : a + 1) - operand_buf);
}

bool evaluate_operands() {
  value_count = 0;
  operator_stack[0] = OP_BOTTOM;
  operator_count = 1;
  char* p = operand_buf;
  int pending_op;
  bool at_end;
  for (;;) {
    char* q = *p == '$' && operator_count == 1 ? register_operand(p) : nullptr;
    if (q) {  // the commonest operand, in short
      mark_term(p, q);
      if (*q == '\0') return true;
      p = q + 1;
      continue;
    }
    char* begin = p;
    p = read_term(p);
    if (!p) return false;
    mark_term(begin, p);
    if (operator_count == 1 && (*p == ',' || *p == '\0')) {
      // A term without operators is a whole expression: what the reduction
      // below does at the bottom of the stack, without the stack.
      reduce_register_number();
      if (*p++ == '\0') return true;
      continue;
    }
  scan:
    if (!scan_binary(p, &pending_op, &at_end)) return false;
    for (;;) {  // reduce
      int t = operator_stack[operator_count - 1];
      if (op_precedence[t] < op_precedence[pending_op]) {
        operator_stack[operator_count++] = pending_op;
        break;
      }
      operator_count--;
      if (t < OP_PAREN) {
        if (!apply_prefix(t)) return false;
      } else if (t == OP_PAREN) {
        if (pending_op == OP_CLOSE_PAREN) goto scan;
        focus_text(p - 1 - at_end, p - at_end);  // the operator, or the last character
        diagnose("*missing right parenthesis");
      } else if (t == OP_BOTTOM) {
        if (pending_op == OP_CLOSE_PAREN) {
          operator_count++;
          focus_text(p - 1, p);
          diagnose("*missing left parenthesis");
          goto scan;
        }
        reduce_register_number();
        if (at_end) return true;
        operator_stack[operator_count++] = OP_BOTTOM;
        break;
      } else if (!apply_binary(t)) {
        return false;
      }
    }
  }
}
