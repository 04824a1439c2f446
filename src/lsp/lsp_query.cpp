// What stands at a position: hover, definition, references, highlights and
// the document's symbols, all read off the record of the last assembly (the
// names the core met, its symbol table, its listing).
#include <algorithm>
#include <cstring>

#include "dump/dump.h"
#include "lsp/lsp.h"

// ------------------------------------------------------------ the names

std::string_view core_view(const LspDocument& d, int k) {
  // The view keeps the head of the line: cut at `buffer_size` bytes, then at the first NUL inside
  // that. Since only a tail is dropped, an offset into the view is also an offset into the core's
  // line, which lets the callers compare statement columns with `LspSpan` columns.
  std::string_view line = doc_core_line(d, k);
  line = line.substr(0, std::min(line.size(), static_cast<std::size_t>(d.a.buffer_size)));
  std::size_t nul = line.find('\0');
  return nul == std::string_view::npos ? line : line.substr(0, nul);
}

// Index into `names` of the name at a position, or -1. The binary search needs `names` ordered by
// line. A name that covers the position wins over one that merely ends there: with names at [0,4)
// and [4,7), column 4 gives the second; with the first alone, column 4 still gives it through
// `touching`.
int name_at(const LspDocument& d, const LspSpan& at) {
  const std::vector<LspName>& names = d.a.names;
  auto first = std::lower_bound(names.begin(), names.end(), at.line,
                                [](const LspName& n, int line) { return n.at.line < line; });
  int touching = -1;  // a name that ends where the position is
  for (auto it = first; it != names.end() && it->at.line == at.line; ++it) {
    if (it->at.start <= at.start && at.start < it->at.end) return static_cast<int>(it - names.begin());
    if (it->at.end == at.start && touching < 0) touching = static_cast<int>(it - names.begin());
  }
  return touching;
}

// Collects the indices of the names that mean the same thing as name `k`, always including `k`
// itself. `out` is emptied first, so a caller may reuse its vector.
void same_names(const LspAnalysis& a, int k, std::vector<int>& out) {
  out.clear();
  const LspName& n = a.names[static_cast<std::size_t>(k)];
  if (n.local) {
    // An 'H' label is its own root; a reference reaches its label through `target`, which is
    // negative where none was found. Such a reference stands alone, since comparing negative
    // targets would join unrelated ones.
    int root = n.local == 'H' ? k : n.target;
    if (root < 0) {
      out.push_back(k);
      return;
    }
    out.push_back(root);
    // The root is in `out` already, so the loop takes references only; skipping every 'H' keeps
    // the root from coming twice.
    for (std::size_t j = 0; j < a.names.size(); j++)
      if (a.names[j].local && a.names[j].local != 'H' && a.names[j].target == root)
        out.push_back(static_cast<int>(j));
    return;
  }
  // Global names are matched by symbol, not by spelling, because one symbol can be written
  // differently under different prefixes.
  for (std::size_t j = 0; j < a.names.size(); j++)
    if (!a.names[j].local && a.names[j].symbol == n.symbol) out.push_back(static_cast<int>(j));
}

// The core's spans lie within their lines (substr would throw otherwise).
std::string_view name_text(const LspDocument& d, const LspName& n) {
  return doc_core_line(d, n.at.line)
      .substr(static_cast<std::size_t>(n.at.start), static_cast<std::size_t>(n.at.end - n.at.start));
}

json location(const LspDocument& d, const LspSpan& s) {
  return {{"uri", d.uri}, {"range", doc_range(d, s)}};
}

// Value of a local label, taken from what its line lists: the address of the first byte assembled
// there, or else the value shown for the line. On false, `*value` is left as it was.
bool local_value(const LspDocument& d, const LspName& h, std::uint64_t* value) {
  LspListedLine l = listed_line(d, h.at.line);
  for (const LspListedTetra& t : l.tetras) {
    if (t.special) continue;
    // A byte of -2 is no part of this line's output, so the label stands at the first other byte:
    // address #100 with bytes -2, -2, 5, 6 gives #102. The count stops at 3 to stay within the
    // tetra.
    int k = 0;
    while (k < 3 && t.bytes[k] == -2) k++;
    *value = t.address + static_cast<std::uint64_t>(k);
    return true;
  }
  // A leading '$' marks a register rather than an address. Sixteen hexadecimal digits fill 64 bits
  // exactly, so `stoull` cannot overflow here.
  if (!l.value.empty() && l.value[0] != '$' && l.value.size() == 16) {
    *value = std::stoull(l.value, nullptr, 16);
    return true;
  }
  return false;
}

// ------------------------------------------------------------ hover

namespace {

json markdown(const std::string& text, const LspDocument& d, const LspSpan& at) {
  return {{"contents", {{"kind", "markdown"}, {"value", text}}}, {"range", doc_range(d, at)}};
}

std::string line_ref(int core_line) {
  return "line " + std::to_string(core_line + 1);
}

// Text for the name with index `k`. Local labels are settled first, because they are explained
// through their `target` and not through the symbol table.
std::string symbol_hover(const LspDocument& d, int k) {
  const LspAnalysis& a = d.a;
  const LspName& n = a.names[static_cast<std::size_t>(k)];
  std::string written(name_text(d, n));
  if (n.local) {
    int root = n.local == 'H' ? k : n.target;
    // The first character of a local name is its digit, so an unresolved `2F` reads "`2F`: no `2H`
    // after it".
    if (root < 0) return "`" + written + "`: no `" + written.substr(0, 1) + "H` " +
                         (n.local == 'B' ? "before it" : "after it");
    const LspName& h = a.names[static_cast<std::size_t>(root)];
    std::string s = "local label `" + written.substr(0, 1) + "H` on " + line_ref(h.at.line);
    std::uint64_t v;
    if (local_value(d, h, &v)) s += "\n\n" + value_text(v);
    return s;
  }
  auto it = a.symbols.find(n.symbol);
  // The tables of special registers and predefined names are asked without the leading ':' of an
  // absolute name.
  std::string bare = written[0] == ':' ? written.substr(1) : written;
  if (it == a.symbols.end()) {
    if (const LspSpecialDoc* r = special_doc(bare))
      return "special register `" + bare + "` = " + std::to_string(r->number) + ": " + r->meaning +
             "\n\n`PUT`: " + r->put;
    if (const LspPredefinedDoc* p = predefined_doc(bare))
      return "predefined `" + bare + "` = " + value_text(p->value);
    // Not in the table: never given a value, and no reference waits for it.
    return "`" + written + "` has no value (it is not in the symbol table)";
  }
  const LspSymbol& s = it->second;
  std::string text = "`" + s.name + "`";
  if (s.state == SEEN_REGISTER)
    text += " = register $" + std::to_string(s.value & 0xFF);
  else if (s.state == SEEN_PURE)
    text += " = " + value_text(s.value);
  else
    text += " is undefined";
  text += "\n\nserial number " + std::to_string(s.serial);
  // `define` is an index into `names`, not a line number; it is negative when no name in the
  // source defines the symbol, and the text then ends at the serial number.
  if (s.define >= 0)
    text += ", defined on " + line_ref(a.names[static_cast<std::size_t>(s.define)].at.line);
  return text;
}

// `codes` holds either the word "pseudo-operation" or the text to show as the code, so the
// comparison picks the wording. An empty `forms` leaves the operand part out.
std::string op_hover(const LspOpDoc& op) {
  std::string s = "`" + std::string(op.name) + "`";
  if (std::strcmp(op.codes, "pseudo-operation") == 0)
    s += ", a pseudo-operation";
  else
    s += std::string(" `") + op.codes + "`";
  if (*op.forms) s += std::string(", operands `") + op.forms + "`";
  return s + "\n\n" + op.effect;
}

// Value of a constant as written: `#` and hexadecimal digits, a quoted character, or decimal
// digits. The text must already be a well-formed term, as nothing is checked here. Too large a
// number wraps modulo 2^64 without an error.
std::uint64_t constant_value(std::string_view t) {
  std::uint64_t v = 0;
  if (t[0] == '#') {
    // Setting bit 0x20 turns an upper-case letter into lower case, so both cases work: `#1F` gives
    // 1, then 1 * 16 + 15 = 31.
    for (char c : t.substr(1)) v = (v << 4) | static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
  } else if (t[0] == '\'') {
    v = static_cast<unsigned char>(t[1]);
  } else {
    for (char c : t) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Shows a constant in decimal, hexadecimal and, below 128, as a character: `65` gives "65 = #41 =
// 'A'", and `10` ends in '\x0a'. Larger values get no character form.
std::string constant_hover(std::string_view t, bool reg) {
  std::uint64_t v = constant_value(t);
  std::string s = "`" + std::string(t) + "` = " + std::to_string(v) + " = #";
  // Twenty bytes are enough for both uses: 64 bits take at most 16 hexadecimal digits, and the
  // escaped form is reached only for values that fit two digits.
  char buf[20];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  s += buf;
  if (v >= 32 && v < 127) {
    s += " = '";
    s += static_cast<char>(v);
    s += "'";
  } else if (v < 32 || v == 127) {
    std::snprintf(buf, sizeof buf, " = '\\x%02llx'", static_cast<unsigned long long>(v));
    s += buf;
  }
  if (reg) s += "\n\nregister $" + std::to_string(v & 0xFF);
  return s;
}

// True when at least one statement on the line has a known operation that is no pseudo-operation.
// A statement without an operation has a negative `op`, which must not reach `substr`.
bool has_instruction(std::string_view line, const std::vector<LspStatement>& sts) {
  for (const LspStatement& st : sts) {
    if (st.op < 0) continue;
    const LspOpDoc* op = op_doc(line.substr(static_cast<std::size_t>(st.op),
                                            static_cast<std::size_t>(st.op_end - st.op)));
    if (op && std::strcmp(op->codes, "pseudo-operation") != 0) return true;
  }
  return false;
}

// One listed tetra as a row: its address, four two-character columns and, for instructions, the
// disassembly. A byte is a value from 0 up, -1 while it waits for a later symbol, or -2 where the
// line put nothing.
std::string tetra_row(const LspListedTetra& t, bool instruction) {
  std::string s = t.special ? std::string("special data    ") : hex_text(t.address) + "  ";
  bool whole = true, pending = false;
  tetra value = 0;
  for (int b : t.bytes) {
    // Starting from two blanks keeps the columns aligned where a byte is -2. The copies replace
    // two characters and leave the terminating NUL in place.
    char col[3] = "  ";
    if (b == -1) std::memcpy(col, "xx", 2), pending = true;
    if (b >= 0) std::memcpy(col, HEX_PAIRS + 2 * (b & 0xFF), 2);
    if (b == -2) whole = false;
    s += col;
    value = (value << 8) | static_cast<tetra>(b >= 0 ? b : 0);
  }
  // Only a tetra with no -2 byte can be read as an instruction. Pending bytes went into `value` as
  // zero, so the operands would be wrong; in that case the text is kept up to its first space and
  // the rest is dropped.
  if (instruction && whole && !t.special) {
    Disassembly dis = disassemble(value, Octa{static_cast<tetra>(t.address >> 32),
                                              static_cast<tetra>(t.address)});
    if (pending)
      s += "  " + dis.text.substr(0, dis.text.find(' ')) + ", xx: waits for a later symbol";
    else
      s += "  " + dis.text;
  } else if (pending) {
    s += "  xx: waits for a later symbol";
  }
  return s;
}

// The listing of a whole line as a code block, or an empty string if the line put out nothing,
// which `hover` turns into a null reply. The instruction flag belongs to the line, so all its
// tetras share it.
std::string statement_hover(const LspDocument& d, int k, const std::vector<LspStatement>& sts) {
  LspListedLine l = listed_line(d, k);
  if (l.tetras.empty() && l.value.empty()) return "";
  bool instruction = has_instruction(core_view(d, k), sts);
  std::string s = "```\n";
  for (const LspListedTetra& t : l.tetras) s += tetra_row(t, instruction) + "\n";
  if (!l.value.empty()) s += "(" + l.value + ")\n";
  return s + "```";
}

}  // namespace

// Tries the narrowest thing first: a name the core met, then an operation, then a constant, and
// last the line's listing. The order matters because the listing would answer for nearly any
// position on a line that assembled something.
json hover(const LspDocument& d, const json& position) {
  LspSpan at = doc_core_at(d, position);
  int k = name_at(d, at);
  if (k >= 0) {
    const LspName& n = d.a.names[static_cast<std::size_t>(k)];
    return markdown(symbol_hover(d, k), d, n.at);
  }
  std::string_view line = core_view(d, at.line);
  std::vector<LspStatement> sts;
  read_statements(line, sts);
  for (const LspStatement& st : sts) {
    // The end is included, so a cursor right behind the operation still finds it. An operation
    // that `op_doc` does not know falls through to the later cases.
    if (st.op >= 0 && at.start >= st.op && at.start <= st.op_end) {
      std::string_view name = line.substr(static_cast<std::size_t>(st.op),
                                          static_cast<std::size_t>(st.op_end - st.op));
      if (const LspOpDoc* op = op_doc(name)) return markdown(op_hover(*op), d, {at.line, st.op, st.op_end});
    }
    LspTerm t;
    if (st.operands >= 0 && at.start >= st.operands && at.start < st.operands_end &&
        term_at(line, st.operands, st.operands_end, at.start, &t) &&
        (t.kind == TERM_NUMBER || t.kind == TERM_CHAR)) {
      // A '$' directly before the constant makes it a register number: in `$65` the term is `65`
      // and the hover adds "register $65". The first test keeps the look back within the operands.
      bool reg = t.start > st.operands && line[static_cast<std::size_t>(t.start) - 1] == '$';
      std::string_view text = line.substr(static_cast<std::size_t>(t.start),
                                          static_cast<std::size_t>(t.end - t.start));
      return markdown(constant_hover(text, reg), d, {at.line, t.start, t.end});
    }
  }
  std::string s = statement_hover(d, at.line, sts);
  if (s.empty()) return nullptr;
  return markdown(s, d, {at.line, -1, -1});
}

// ------------------------------------------------------------ navigation

json definition(const LspDocument& d, const json& position) {
  // A name that defines something leads to itself; any other leads to its label or to the `define`
  // of its symbol. The reply is null when there is no name here or nothing in the source defines
  // it.
  int k = name_at(d, doc_core_at(d, position));
  if (k < 0) return nullptr;
  const LspName& n = d.a.names[static_cast<std::size_t>(k)];
  int target = -1;
  if (n.local) {
    target = n.local == 'H' ? k : n.target;
  } else if (n.define) {
    target = k;
  } else {
    auto it = d.a.symbols.find(n.symbol);
    if (it != d.a.symbols.end()) target = it->second.define;
  }
  if (target < 0) return nullptr;
  return location(d, d.a.names[static_cast<std::size_t>(target)].at);
}

json references(const LspDocument& d, const json& position, bool declaration) {
  int k = name_at(d, doc_core_at(d, position));
  json out = json::array();
  if (k < 0) return out;
  std::vector<int> all;
  same_names(d.a, k, all);
  for (int j : all) {
    const LspName& n = d.a.names[static_cast<std::size_t>(j)];
    // Without `declaration`, the names that define are left out, so the list can be empty even
    // though a name was found.
    if (declaration || !n.define) out.push_back(location(d, n.at));
  }
  return out;
}

json highlights(const LspDocument& d, const json& position) {
  int k = name_at(d, doc_core_at(d, position));
  json out = json::array();
  if (k < 0) return out;
  std::vector<int> all;
  same_names(d.a, k, all);
  for (int j : all) {
    const LspName& n = d.a.names[static_cast<std::size_t>(j)];
    // In the protocol, 3 is a write and 2 a read: the definition counts as the write.
    out.push_back({{"range", doc_range(d, n.at)}, {"kind", n.define ? 3 : 2}});
  }
  return out;
}

// ------------------------------------------------------------ document symbols

json document_symbols(const LspDocument& d) {
  json out = json::array();
  std::vector<LspStatement> sts;
  for (std::size_t k = 0; k < d.a.names.size(); k++) {
    const LspName& n = d.a.names[k];
    if (!n.define || n.local) continue;
    auto it = d.a.symbols.find(n.symbol);
    // A symbol is listed once, at the name its `define` points to. Other names that define the
    // same symbol are passed over.
    if (it == d.a.symbols.end() || it->second.define != static_cast<int>(k)) continue;
    const LspSymbol& s = it->second;
    std::string_view line = core_view(d, n.at.line);
    read_statements(line, sts);
    std::string op;
    // The statement whose label begins where the name does supplies the operation. If none
    // matches, `op` stays empty and the kind remains a function.
    for (const LspStatement& st : sts)
      if (st.label == n.at.start && st.op >= 0)
        op = line.substr(static_cast<std::size_t>(st.op), static_cast<std::size_t>(st.op_end - st.op));
    int kind = 12;  // an instruction's label: a function
    // Protocol symbol kinds: 13 is a variable, 14 a constant, 3 a namespace and 8 a field.
    if (op == "IS") kind = s.state == SEEN_REGISTER ? 13 : 14;
    else if (op == "GREG") kind = 13;
    else if (op == "LOC") kind = 3;
    else if (op == "BYTE" || op == "WYDE" || op == "TETRA" || op == "OCTA") kind = 8;
    std::string detail = s.state == SEEN_REGISTER ? "$" + std::to_string(s.value & 0xFF)
                         : s.state == SEEN_PURE   ? hex_text(s.value)
                                                  : "undefined";
    if (!op.empty()) detail += "  " + op;
    // The protocol requires `selectionRange` to lie inside `range`; that is why `range` is given
    // for the line and `selectionRange` for the name alone.
    out.push_back({{"name", s.name},
                   {"detail", detail},
                   {"kind", kind},
                   {"range", doc_range(d, {n.at.line, -1, -1})},
                   {"selectionRange", doc_range(d, n.at)}});
  }
  return out;
}
