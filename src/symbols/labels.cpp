// Label definition: value and kind of a label, the redefinition rules, local
// labels, and the fix-up records that complete earlier references.
#include <cstring>

#include "diag/diag.h"
#include "expr/expr.h"
#include "listing/listing.h"
#include "object/object.h"
#include "symbols/symbols.h"

// Writes the fix-up record of node n for the value v (the reader stands at v);
// false after an error.
static bool write_fixup(const SymbolEntry* n, Octa v) {
  Octa l = n->value;
  if (n->serial_no == FIXUP_OCTA) {
    if (l.hi & 0xFFFFFF) {
      put_record(REC_FIX_OCTA, 0, 2);
      put_tetra(l.hi);
    } else {
      put_record(REC_FIX_OCTA, static_cast<int>(l.hi >> 24), 1);
    }
    put_tetra(l.lo);
    return true;
  }
  Octa d = octa_sub(v, l);
  if (d.lo & 3) diagnosef("*relative address in location #%08x%08x not divisible by 4", l.hi, l.lo);
  d = octa_shr(d, 2, 0);
  bool xyz = n->serial_no == FIXUP_XYZ;
  if (d.hi == 0 && d.lo <= 0xFFFF) {
    put_record_yz(REC_FIX_REL, static_cast<int>(d.lo));
  } else if (xyz && d.hi == 0 && d.lo <= 0xFFFFFF) {
    put_record(REC_FIX_REL_EXT, 0, 24);
    put_tetra(d.lo);
  } else if (xyz && d.hi == 0xFFFFFFFF && d.lo >= 0xFF000000) {
    put_record(REC_FIX_REL_EXT, 0, 24);
    put_tetra(d.lo & 0x1FFFFFF);
  } else if (!xyz && d.hi == 0xFFFFFFFF && d.lo >= 0xFFFF0000) {
    put_record(REC_FIX_REL_EXT, 0, 16);
    put_tetra(d.lo & 0x100FFFF);
  } else {
    diagnosef("relative address in location #%08x%08x is too far away", l.hi, l.lo);
    return false;
  }
  return true;
}

// Resolves every pending reference of s, newest first; false after an error.
static bool resolve_chain(SymbolEntry* s, Octa v) {
  while (s->state) {
    SymbolEntry* n = s->state;
    s->state = n->state;
    sync_location();
    bool ok = write_fixup(n, v);
    free_fixup_node(n);
    if (!ok) return false;
  }
  return true;
}

static SymbolEntry* label_record() {
  TrieCell* cell;
  if (is_digit(static_cast<unsigned char>(label_buf[0])))
    return fwd_local_cells[label_buf[0] - '0'].entry;
  if (label_buf[0] == ':') {
    cell = trie_lookup(symbol_root, label_buf + 1);
  } else {
    cell = trie_lookup(prefix_cell, label_buf);
  }
  if (!cell->entry) cell->entry = alloc_symbol(true);
  return cell->entry;
}

// Checks s against a definition with value v and kind m; false after an error.
static bool may_define(SymbolEntry* s, Octa v, SymbolEntry* m) {
  if (s->state == SYM_DEFINED || s->state == SYM_REGISTER) {
    if (s->value == v && s->state == m) return true;
    if (s->serial_no != 0) {
      diagnosef("symbol `%s' is already defined", label_buf);
      return false;
    }
    s->serial_no = ++serial_counter;
    diagnosef("*redefinition of predefined symbol `%s'", label_buf);
    return true;
  }
  if (s->state == SYM_PREDEFINED) {
    s->serial_no = ++serial_counter;
    return true;
  }
  if (s->state && m == SYM_REGISTER) {
    diagnose("future reference cannot be to a register");
    return false;
  }
  return resolve_chain(s, v);
}

// Operands of this statement that named the label take its new value.
static void update_same_statement(const SymbolEntry* s, Octa v, SymbolEntry* m) {
  for (int k = 0; k < value_count; k++) {
    ExprValue& e = value_stack[k];
    if (e.kind == VAL_UNDEFINED && e.cell->entry == s) {
      e.kind = m == SYM_REGISTER ? VAL_REGISTER : VAL_PURE;
      e.value = v;
    }
  }
}

static void list_label_value(Octa v, SymbolEntry* m) {
  if (m == SYM_DEFINED) {
    out_printf(*listing_out, "(%08x%08x)", v.hi, v.lo);
    finish_listing_line(" ");
  } else {
    out_printf(*listing_out, "($%03d)", static_cast<int>(v.lo & 0xFF));
    finish_listing_line("             ");
  }
}

// Tells the observer of the label's definition, once it is known whether it
// took (`pending` then says it did not).
static void seen_define(const SymbolEntry* s, bool local, bool took) {
  if (!observing()) return;
  SeenEvent e = {SEEN_DEFINE, source_line, label_text_span(), s, label_buf, static_cast<int>(std::strlen(label_buf)),
                 local ? 'H' : 0, !took, 0, 0, 0};
  observer.seen(observer.context, e);
}

bool define_label(int how, Octa v) {
  Octa saved = loc_counter;
  SymbolEntry* m = how & LABEL_REGISTER ? SYM_REGISTER : SYM_DEFINED;
  bool local = is_digit(static_cast<unsigned char>(label_buf[0]));
  SymbolEntry* s = label_record();
  diag_on(FOCUS_LABEL);  // earlier references it completes, too
  // An IS of an undefined value leaves its label undefined; the statement
  // handler then reports the operand.
  if (how & LABEL_UNDEFINED) {
    seen_define(s, local, false);
    return true;
  }
  loc_counter = v;  // so that sync_location brings the reader to v
  bool ok = may_define(s, v, m);
  loc_counter = saved;
  seen_define(s, local, ok);
  if (!ok) return false;
  if (local) s = back_local_cells[label_buf[0] - '0'].entry;
  s->value = v;
  s->state = m;
  s->def_line = cur_line;
  if (!local) update_same_statement(s, v, m);
  if (listing_out && (how & LABEL_LISTED)) list_label_value(v, m);
  return true;
}
