// The symbol table stream: the pruned trie in its own shape, each written
// symbol with its value and serial number. Both walks keep their own stack,
// since a trie as deep as the longest name could exhaust the process stack.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "listing/listing.h"
#include "object/object.h"

static std::string symbol_name_buf;  // ':' and the characters of the current path

void symbol_name_reset() {
  symbol_name_buf.clear();
}

// Each cell is visited twice: before its subtrees, to drop a record that
// has no serial number, and after them, when the links already hold what is
// left of each subtree, to drop the cell itself from the link that holds it
// if nothing is left of it. The order of the subtrees does not matter.
TrieCell* prune_symbol_tree(TrieCell* root) {
  struct Visit {
    TrieCell** link;  // where the cell hangs
    bool after;       // its subtrees are done
  };
  static std::vector<Visit> stack;  // kept for the next assembly
  TrieCell* result = root;
  stack.assign(1, {&result, false});
  while (!stack.empty()) {
    Visit v = stack.back();
    stack.pop_back();
    TrieCell* c = *v.link;
    if (v.after) {
      if (!c->entry && !c->lower && !c->down && !c->higher) *v.link = nullptr;
      continue;
    }
    if (c->entry && c->entry->serial_no == 0) c->entry = nullptr;
    stack.push_back({v.link, true});
    for (TrieCell** link : {&c->lower, &c->down, &c->higher})
      if (*link) stack.push_back({link, false});
  }
  return result;
}

static int byte_length(tetra x) {
  int n = 1;
  while (n < 4 && (x >> (8 * n)) != 0) n++;
  return n;
}

// The value code of a defined value and the value to write.
static int value_code(Octa v, Octa* w) {
  *w = v;
  int window = 0;
  if (v.hi >= 0x20000000 && v.hi <= 0x2000FFFF) {
    w->hi = v.hi - 0x20000000;
    window = 8;
  }
  return window + (w->hi ? 4 + byte_length(w->hi) : byte_length(w->lo));
}

static void put_value_bytes(Octa w, int n) {
  for (int i = n - 1; i >= 0; i--) {
    tetra half = i >= 4 ? w.hi : w.lo;
    put_byte(static_cast<int>((half >> (8 * (i & 3))) & 0xFF));
  }
}

static void put_serial(int serial) {
  unsigned s = static_cast<unsigned>(serial);
  int shift = 28;
  while (shift > 0 && (s >> shift) == 0) shift -= 7;
  for (; shift > 0; shift -= 7) put_byte(static_cast<int>((s >> shift) & 0x7F));
  put_byte(static_cast<int>((s & 0x7F) + 0x80));
}

static const char* printed_name() {
  return symbol_name_buf.c_str() + 1;
}

// " name = value (serial)" with the value as "#%08x%08x", "$%03d" or "?".
static void list_symbol(const SymbolEntry* s) {
  OutStream& out = *listing_out;
  const char* name = printed_name();
  size_t len = symbol_name_buf.size() - 1;
  char* p = out_room(out, len + 40);
  if (!p) {  // a name longer than a file stream's buffer
    out_char(out, ' ');
    out_bytes(out, name, len);
    p = out_room(out, 40);
    if (!p) return;
  } else {
    *p++ = ' ';
    std::memcpy(p, name, len);
    p += len;
  }
  std::memcpy(p, " = ", 3);
  p += 3;
  if (s->state == SYM_DEFINED) {
    *p++ = '#';
    p = fmt_hex(fmt_hex(p, s->value.hi, 8), s->value.lo, 8);
  } else if (s->state == SYM_REGISTER) {
    int r = static_cast<int>(s->value.lo);  // 0 to 255: no larger register is made
    *p++ = '$';
    if (r < 100) *p++ = '0';
    if (r < 10) *p++ = '0';
    p = fmt_decimal(p, r);
  } else {
    *p++ = '?';
  }
  std::memcpy(p, " (", 2);
  p = fmt_decimal(p + 2, s->serial_no);
  std::memcpy(p, ")\n", 2);
  out_commit(out, p + 2);
  if (tex_out) tex_symbol_row(name, s->def_line);
}

// The value code of cell c's symbol; reports an undefined one.
static int symbol_code(const TrieCell* c, Octa* w) {
  const SymbolEntry* s = c->entry;
  if (!s) return 0;
  if (s->state == SYM_REGISTER) return 15;
  if (s->state == SYM_DEFINED) return value_code(s->value, w);
  if (s->state || s->serial_no == 1) {
    symbol_name_buf.push_back(static_cast<char>(c->letter));
    diag_plain(("undefined symbol: " + symbol_name_buf.substr(1) + "\n").c_str());
    symbol_name_buf.pop_back();
    error_count++;
    return 2;
  }
  return 0;
}

// Tells the observer of a row of the table: its full name is in the buffer.
static void seen_symbol(const SymbolEntry* s) {
  int state = s->state == SYM_DEFINED ? SEEN_PURE : s->state == SYM_REGISTER ? SEEN_REGISTER : SEEN_UNDEFINED;
  unsigned long long v = (static_cast<unsigned long long>(s->value.hi) << 32) | s->value.lo;
  SeenEvent e = {SEEN_SYMBOL, 0, {}, s, symbol_name_buf.data() + 1,
                 static_cast<int>(symbol_name_buf.size()) - 1, 0, false, state, v, s->serial_no};
  observer.seen(observer.context, e);
}

// The character of cell c, then the value and serial number of its symbol.
static void emit_cell_body(const TrieCell* c, int code, Octa w) {
  const SymbolEntry* s = c->entry;
  if (c->letter > 255) put_byte(c->letter >> 8);
  put_byte(c->letter & 0xFF);
  symbol_name_buf.push_back(static_cast<char>(c->letter));
  if (code == 0) return;
  if (observing()) seen_symbol(s);
  if (listing_out) list_symbol(s);
  if (code == 15) {
    put_byte(static_cast<int>(s->value.lo & 0xFF));
  } else if (s->state != SYM_DEFINED) {
    put_byte(0);  // an undefined symbol: code 2 with two zero bytes
    put_byte(0);
  } else {
    put_value_bytes(w, code > 8 ? code - 8 : code);
  }
  put_serial(s->serial_no);
}

void emit_symbol_tree(TrieCell* root) {
  struct Frame {
    TrieCell* cell;
    int stage;  // 0: flags, then lower; 1: body, then down; 2: higher
    int flags;
    int code;
    Octa w;
  };
  std::vector<Frame> stack{{root, 0, 0, 0, {0, 0}}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    TrieCell* c = f.cell;
    TrieCell* next = nullptr;
    if (f.stage == 0) {
      f.code = symbol_code(c, &f.w);
      f.flags = (c->letter > 255 ? 0x80 : 0) | (c->lower ? 0x40 : 0) | (c->down ? 0x20 : 0) |
                (c->higher ? 0x10 : 0) | f.code;
      put_byte(f.flags);
      next = c->lower;
    } else if (f.stage == 1) {
      if (f.flags & 0x2F) emit_cell_body(c, f.code, f.w);
      next = c->down;
    } else if (f.stage == 2) {
      if (f.flags & 0x2F) symbol_name_buf.pop_back();
      next = c->higher;
    } else {
      stack.pop_back();
      continue;
    }
    f.stage++;
    if (next) stack.push_back({next, 0, 0, 0, {0, 0}});
  }
}
