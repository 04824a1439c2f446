// Pseudo-operations: IS, LOC, PREFIX, GREG, LOCAL, BSPEC, ESPEC and the data
// statements BYTE, WYDE, TETRA and OCTA.
#include "assemble/assemble.h"
#include "diag/diag.h"
#include "listing/listing.h"
#include "object/object.h"
#include "symbols/symbols.h"

int greg_low = 255;
Octa greg_values[256];
int cur_greg;
int local_limit = 32;

// The nonzero values of the global registers in ascending order, each with
// its register: every memory operand looks for its base here. Nonzero values
// are distinct (GREG reuses the register of an equal one), so the order is
// strict.
static std::uint64_t greg_sorted[223];
static unsigned char greg_sorted_reg[223];
static int greg_sorted_count;

void pseudo_reset() {
  greg_low = 255;
  for (Octa& v : greg_values) v = {0, 0};
  cur_greg = 0;
  local_limit = 32;
  greg_sorted_count = 0;
}

static std::uint64_t as_u64(Octa v) {
  return (static_cast<std::uint64_t>(v.hi) << 32) | v.lo;
}

// The number of indexed values below or equal to a.
static int greg_rank(std::uint64_t a) {
  int lo = 0, hi = greg_sorted_count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (greg_sorted[mid] <= a) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

int greg_closest_below(Octa a) {
  int k = greg_rank(as_u64(a));
  return k == 0 ? 0 : greg_sorted_reg[k - 1];
}

bool greg_allocate() {
  Octa v = value_stack[0].value;
  std::uint64_t u = as_u64(v);
  int k = greg_rank(u);
  if (u != 0 && k > 0 && greg_sorted[k - 1] == u) {
    cur_greg = greg_sorted_reg[k - 1];
    return true;
  }
  if (greg_low == 32) {
    diag_on(FOCUS_OPCODE);
    diagnose("too many global registers");
    return false;
  }
  greg_values[--greg_low] = v;
  cur_greg = greg_low;
  if (u != 0) {
    for (int j = greg_sorted_count; j > k; j--) {
      greg_sorted[j] = greg_sorted[j - 1];
      greg_sorted_reg[j] = greg_sorted_reg[j - 1];
    }
    greg_sorted[k] = u;
    greg_sorted_reg[k] = static_cast<unsigned char>(greg_low);
    greg_sorted_count++;
  }
  return true;
}

// Warns when v does not fit in s bytes.
static void check_fit(Octa v, int s) {
  bool fits = s == 8 || (v.hi == 0 && (s == 4 || (v.lo <= 0xFFFF && (s == 2 || v.lo <= 0xFF))));
  if (fits) return;
  if (s == 1) {
    diagnose("*constant doesn't fit in one byte");
  } else {
    diagnosef("*constant doesn't fit in %d bytes", s);
  }
}

// Assembles datum k of s bytes; false after an error.
static bool assemble_datum(int k, int s) {
  const ExprValue& e = value_stack[k];
  focus_value(k);
  if (e.kind == VAL_REGISTER) diagnose("*register number used as a constant");
  if (e.kind == VAL_UNDEFINED) {
    if (s != 8) {
      diagnose("undefined constant");
      return false;
    }
    // In a special block the location does not advance, so a fix-up could
    // not name the octabyte.
    if (special_mode) {
      diagnose("undefined constant in special mode");
      return false;
    }
    record_pending_ref(e, FIXUP_OCTA);
    emit_bytes(4, 0, 0xF0);
    emit_bytes(4, 0, 0xF0);
    return true;
  }
  check_fit(e.value, s);
  if (s == 8) {
    emit_bytes(4, e.value.hi, 0);
    emit_bytes(4, e.value.lo, 0);
  } else {
    emit_bytes(s, e.value.lo, 0);
  }
  return true;
}

void assemble_data() {
  int s = 1 << (cur_opcode - CODE_BYTE);
  for (int k = 0; k < value_count; k++) {
    if (!assemble_datum(k, s)) return;
  }
}

static void list_greg(Octa v) {
  if (v.hi != 0 || v.lo != 0) {
    out_printf(*listing_out, "($%03d=#%08x", cur_greg, v.hi);
    finish_listing_line("    ");
    out_printf(*listing_out, "         %08x)", v.lo);
    finish_listing_line(" ");
  } else {
    out_printf(*listing_out, "($%03d)", cur_greg);
    finish_listing_line("             ");
  }
}

static bool is_local_cell(const TrieCell* c) {
  for (int d = 0; d < 10; d++) {
    if (c == &fwd_local_cells[d] || c == &back_local_cells[d]) return true;
  }
  return false;
}

void do_pseudo_op() {
  const ExprValue& v = value_stack[0];
  switch (cur_opcode) {
    case CODE_LOC:
      loc_counter = v.value;
      break;
    case CODE_PREFIX:
      // A local reference has a cell too, but one outside the trie: names
      // below it would never reach the symbol table, nor be reported.
      if (!v.cell || is_local_cell(v.cell)) {
        diagnose("not a valid prefix");
        return;
      }
      prefix_cell = v.cell;
      break;
    case CODE_BSPEC:
      if (v.value.hi != 0 || v.value.lo > 0xFFFF)
        diagnose("*operand of `BSPEC' doesn't fit in two bytes");
      begin_special_block(static_cast<int>(v.value.lo & 0xFFFF));
      break;
    case CODE_ESPEC:
      end_special_block();
      break;
    case CODE_GREG:
      if (listing_out) list_greg(v.value);
      break;
    case CODE_LOCAL:
      // A limit beyond the signed range is held at its top, so that the
      // check at the end still fails instead of seeing a negative limit.
      if (v.value.lo > static_cast<tetra>(local_limit))
        local_limit = static_cast<int>(v.value.lo < 0x7FFFFFFFu ? v.value.lo : 0x7FFFFFFFu);
      if (listing_out) {
        out_printf(*listing_out, "($%03d)", static_cast<int>(v.value.lo));
        finish_listing_line("             ");
      }
      break;
    default:
      break;  // IS: its label has been defined already
  }
}
