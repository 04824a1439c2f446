// A source text that reassembles to the same memory image, global registers
// and symbol table. Serial numbers go by first appearance, so every symbol
// is declared at the top in serial order: IS for values and registers, and
// `LOC 0*&name' for a name that must take a number without a value (the
// serial-number operator names it without defining it). The image follows
// region by region; a symbol that stays undefined gets its pending reference
// from the tetra or octabyte that the original reference left as zero.
#include <algorithm>
#include <set>

#include "dump/dump.h"
#include "symbols/symbols.h"

namespace {

constexpr std::size_t LINE_LIMIT = 71;  // the longest line of the default buffer
constexpr std::size_t BYTE_OPERANDS = 52;

const std::set<std::string>* taken_names;  // the table's names, while writing

bool special_name_free(const char* name) {
  return !taken_names->count(name);
}

bool writable(const DumpSymbol& s) {
  if (s.wide) return false;
  for (unsigned char c : s.name)
    if (!is_symbol_char(c)) return false;
  return true;
}

// A name as label or operand, looked up from the root either way.
std::string spelled(const std::string& name) {
  if (name.empty() || is_digit(static_cast<unsigned char>(name[0])) || name[0] == ':')
    return ":" + name;
  return name;
}

// Writes the lines to `out` (as JSON string content where `json` is set),
// or, without `out`, only measures them.
struct Writer {
  DumpOut* out = nullptr;
  bool json = false;
  std::size_t longest = 0;

  void comment(const std::string& c) { add("% " + c); }
  void add(std::string line) {
    if (line.size() > longest) longest = line.size();
    if (!out) return;
    line += '\n';
    if (json)
      json_chars(line, out->text);
    else
      out->text += line;
    out->spill();
  }
  void statement(const std::string& label, const std::string& op, const std::string& operands,
                 const std::string& note = "") {
    std::string line = label;
    line.append(label.size() < 8 ? 8 - label.size() : 1, ' ');
    line += op;
    if (!operands.empty()) {
      line.append(op.size() < 6 ? 6 - op.size() : 1, ' ');
      line += operands;
      if (!note.empty()) {
        line += "  % ";
        line += note;
      }
    }
    add(line);
  }
};

// A pending reference that a tetra of the image can carry for an undefined
// symbol: a forward jump, branch, PUSHJ or GETA with a zero offset, or a
// zero octabyte.
enum Carrier { CARRY_NONE, CARRY_JUMP, CARRY_OCTA };

Carrier relative_carrier(std::uint64_t addr, tetra t) {
  return waiting_form(addr, t) ? CARRY_JUMP : CARRY_NONE;
}

// The same form in the data segment: the assembler leaves a relative
// instruction waiting there too.
bool waits_anywhere(tetra t) {
  int width = forward_relative_width(t >> 24);
  return width && (t & ((tetra{1} << width) - 1)) == 0;
}

struct Plan {
  const DumpFile& f;
  std::multimap<std::uint64_t, const DumpSymbol*> labels;  // by value, writable ones
  std::map<std::uint64_t, std::pair<Carrier, const DumpSymbol*>> carried;
};

// Whether the tetra m at a begins an aligned octabyte of zeros.
bool zero_octa_at(const DumpFile& f, std::uint64_t a, const MemoryTetra& m) {
  if (a % 8 || m.value) return false;
  auto next = f.memory.find(a + 4);
  return next != f.memory.end() && next.value() == 0;
}

// The undefined symbols that a pending reference re-creates, in table order.
std::vector<const DumpSymbol*> waiting_symbols(const DumpFile& f) {
  std::vector<const DumpSymbol*> todo;
  for (const DumpSymbol& s : f.symbols)
    if (s.kind == SYMBOL_UNDEFINED && s.serial != 1 && writable(s)) todo.push_back(&s);
  return todo;
}

// Text-segment instructions first, then zero octabytes, then instructions
// of the data segment (so that the older placements stay as they were);
// every carrier is counted by CarrierCount.
void place_undefined(Plan& p, std::vector<const DumpSymbol*>& unplaced) {
  std::vector<const DumpSymbol*> todo = waiting_symbols(p.f);
  std::size_t next = 0;
  for (const auto& [a, m] : p.f.memory) {
    if (next == todo.size()) break;
    if (relative_carrier(a, m.value) == CARRY_JUMP) p.carried[a] = {CARRY_JUMP, todo[next++]};
  }
  for (const auto& [a, m] : p.f.memory) {
    if (next == todo.size()) break;
    if (!p.carried.count(a) && !p.carried.count(a + 4) && zero_octa_at(p.f, a, m))
      p.carried[a] = {CARRY_OCTA, todo[next++]};
  }
  for (const auto& [a, m] : p.f.memory) {
    if (next == todo.size()) break;
    if (a >= DATA_SEGMENT && waits_anywhere(m.value)) p.carried[a] = {CARRY_JUMP, todo[next++]};
  }
  unplaced.assign(todo.begin() + static_cast<std::ptrdiff_t>(next), todo.end());
}

// The label of address a: the first symbol of that value (the others are
// declared by IS all the same). Each address is written once.
std::string label_at(const Plan& p, std::uint64_t a) {
  auto it = p.labels.find(a);
  return it == p.labels.end() ? std::string() : spelled(it->second->name);
}

bool labelled(const Plan& p, std::uint64_t a) {
  return p.labels.count(a) != 0;
}

// ------------------------------------------------------------ declarations

void declare_symbols(const DumpFile& f, Writer& w, const std::vector<const DumpSymbol*>& unplaced) {
  std::map<std::int64_t, const DumpSymbol*> by_serial;
  std::int64_t top = 0;
  for (const DumpSymbol& s : f.symbols) {
    by_serial.emplace(s.serial, &s);
    if (s.serial > top) top = s.serial;
  }
  const DumpSymbol* main_sym = by_serial.count(1) ? by_serial[1] : nullptr;
  if (main_sym && main_sym->name != "Main")
    w.comment("serial number 1 belongs to " + printable(main_sym->name) + ", not Main: not kept");
  // The assembler gives serial number 1 to Main before anything else and
  // reports it when it stays undefined: with no symbol of that number,
  // Main takes it as a gap would, defined as $255's value, so that the
  // source assembles without an error and to the same registers.
  if (!main_sym && !taken_names->count("Main")) {
    w.comment("no symbol has serial number 1: Main takes it");
    w.statement("Main", "IS", number_text(f.have_postamble ? f.registers[255] : Octa{0, 0}));
  }
  // Every numbered name leaves a cell in the stream, so a larger serial
  // number cannot come from the assembler; do not fill gaps up to it.
  bool fill = top <= static_cast<std::int64_t>(f.symbol_cells) + 1;
  if (!fill) w.comment("the serial numbers exceed the symbol table's cells: gaps not kept");
  std::string gap_base = "qvdump_gap";
  // No name of the table may begin like a gap's name.
  auto clashes = [&] {
    auto it = taken_names->lower_bound(gap_base);
    return it != taken_names->end() && it->compare(0, gap_base.size(), gap_base) == 0;
  };
  while (clashes()) gap_base = "_" + gap_base;
  std::set<const DumpSymbol*> lonely(unplaced.begin(), unplaced.end());
  auto gap = [&](std::int64_t serial) {
    if (fill && serial > 1) w.statement("", "LOC", "0*&" + gap_base + std::to_string(serial));
  };
  std::int64_t next = 1;  // the serial number the assembler hands out next
  for (const auto& [serial, sym] : by_serial) {
    if (serial < 1) continue;
    while (fill && next < serial) gap(next++);
    next = serial + 1;
    const DumpSymbol& s = *sym;
    if (!writable(s)) {
      w.comment("symbol " + printable(s.name) + " cannot be written as a name");
      gap(serial);
    } else if (s.kind == SYMBOL_VALUE) {
      w.statement(spelled(s.name), "IS", number_text(s.value));
    } else if (s.kind == SYMBOL_REGISTER) {
      w.statement(spelled(s.name), "IS", "$" + std::to_string(s.value.lo));
    } else if (serial != 1) {
      std::string note = lonely.count(&s) ? "nothing in the image can wait for it" : "";
      w.statement("", "LOC", "0*&" + spelled(s.name), note);
    }
  }
}

void global_registers(const DumpFile& f, Writer& w) {
  if (!f.have_postamble) return;
  for (int r = 254; r >= f.g; r--) {
    Octa v = f.registers[r];
    for (int q = 254; q > r; q--)
      if (v.hi | v.lo && f.registers[q] == v)
        w.comment("$" + std::to_string(r) + " repeats the value of $" + std::to_string(q) +
                  ": a GREG would share it");
    w.statement("", "GREG", number_text(v));
  }
}

void check_main(const DumpFile& f, Writer& w) {
  if (!f.have_postamble) return;
  Octa main_value{0, 0};
  for (const DumpSymbol& s : f.symbols)
    if (s.serial == 1 && s.kind != SYMBOL_UNDEFINED) main_value = s.value;
  if (!(f.registers[255] == main_value))
    w.comment("$255 holds " + address_text(f.registers[255]) + ", not the value of Main");
}

// ------------------------------------------------------------------ image

bool printable_byte(int b) {
  return b >= 0x20 && b < 0x7f && b != '"';
}

bool texty(tetra t, int need) {
  int letters = 0;
  for (int s = 24; s >= 0; s -= 8) {
    int b = (t >> s) & 0xff;
    if (printable_byte(b))
      letters++;
    else if (b != 0 && b != '\t' && b != '\n')
      return false;
  }
  return letters >= need;
}

std::string byte_operands(const std::vector<int>& bytes) {
  std::string s;
  bool in_string = false;
  for (int b : bytes) {
    if (printable_byte(b)) {
      if (!in_string) {
        if (!s.empty()) s += ',';
        s += '"';
        in_string = true;
      }
      s += static_cast<char>(b);
    } else {
      if (in_string) s += '"';
      in_string = false;
      if (!s.empty()) s += ',';
      s += std::to_string(b);
    }
  }
  if (in_string) s += '"';
  return s;
}

// A run of consecutive loaded tetras, read from the image where it lies.
struct Region {
  const MemoryImage& m;
  std::uint64_t start;
  std::size_t n;
  std::pair<std::uint64_t, tetra> operator[](std::size_t k) const {
    std::uint64_t a = start + 4 * k;
    return {a, m.find(a).value()};
  }
  std::size_t size() const { return n; }
};

// How much longer byte_operands grows when byte b follows `last` (-1: none).
std::size_t byte_cost(int last, int b) {
  std::size_t comma = last >= 0 ? 1 : 0;
  if (printable_byte(b)) return last >= 0 && printable_byte(last) ? 1 : comma + 2 + 1;
  return comma + std::to_string(b).size();
}

// BYTE lines for the text in tetras [k, end) of the region; a line starts
// wherever a symbol names a byte, so that the label can stand there.
void text_lines(Plan& p, Writer& w, const Region& reg, std::size_t k, std::size_t end) {
  std::vector<int> bytes;
  std::size_t length = 0;  // of byte_operands(bytes)
  std::string label;
  std::uint64_t a = reg[k].first;
  auto flush = [&] {
    if (!bytes.empty()) w.statement(label, "BYTE", byte_operands(bytes));
    bytes.clear();
    label.clear();
    length = 0;
  };
  for (std::size_t i = k; i < end; i++)
    for (int s = 24; s >= 0; s -= 8, a++) {
      int b = (reg[i].second >> s) & 0xff;
      std::string here = label_at(p, a);
      if (!here.empty() || length + byte_cost(bytes.empty() ? -1 : bytes.back(), b) > BYTE_OPERANDS)
        flush();
      if (!here.empty()) label = here;
      length += byte_cost(bytes.empty() ? -1 : bytes.back(), b);
      bytes.push_back(b);
    }
  flush();
}

void region_lines(Plan& p, Writer& w, const Region& reg) {
  w.statement("", "LOC", address_text(key_octa(reg[0].first)));
  std::size_t k = 0;
  while (k < reg.size()) {
    auto [a, t] = reg[k];
    auto carry = p.carried.find(a);
    if (carry != p.carried.end() && carry->second.first == CARRY_OCTA) {
      w.statement(label_at(p, a), "OCTA", spelled(carry->second.second->name));
      k += 2;
      continue;
    }
    if (carry != p.carried.end()) {  // a waiting instruction, in either segment
      Disassembly d = disassemble(t, key_octa(a));
      std::string text = d.text.substr(0, d.text.rfind(address_text(d.target)));
      std::size_t blank = text.find(' ');
      w.statement(label_at(p, a), text.substr(0, blank),
                  text.substr(blank + 1) + spelled(carry->second.second->name));
      k++;
      continue;
    }
    if (a < DATA_SEGMENT) {
      Disassembly d = disassemble(t, key_octa(a), special_name_free);
      std::string text = d.text;
      auto named = d.relative ? p.labels.find(octa_key(d.target)) : p.labels.end();
      if (named != p.labels.end())
        text = text.substr(0, text.rfind(address_text(d.target))) + spelled(named->second->name);
      std::size_t blank = text.find(' ');
      w.statement(label_at(p, a), text.substr(0, blank), text.substr(blank + 1));
      k++;
      continue;
    }
    if (texty(t, 2)) {
      std::size_t end = k + 1;
      // A zero octabyte that carries a reference is no text, nor is a waiting instruction.
      while (end < reg.size() && texty(reg[end].second, 1) && !p.carried.count(reg[end].first))
        end++;
      text_lines(p, w, reg, k, end);
      k = end;
      continue;
    }
    std::string label = label_at(p, a);
    // No carrier starts at a + 4: carriers are aligned octabytes.
    if (a % 8 == 0 && k + 1 < reg.size() && !labelled(p, a + 4) && !p.carried.count(a + 4)) {
      w.statement(label, "OCTA", number_text(Octa{t, reg[k + 1].second}));
      k += 2;
    } else {
      w.statement(label, "TETRA", number_text(Octa{0, t}));
      k++;
    }
  }
}

void image(Plan& p, Writer& w) {
  Region reg{p.f.memory, 0, 0};
  for (auto it = p.f.memory.begin(); it != p.f.memory.end(); ++it) {
    std::uint64_t a = it.address();
    if (reg.n && reg.start + 4 * reg.n != a) {
      region_lines(p, w, reg);
      reg.n = 0;
    }
    if (!reg.n) reg.start = a;
    reg.n++;
  }
  if (reg.n) region_lines(p, w, reg);
}

void special_blocks(const DumpFile& f, Writer& w) {
  for (const SpecialBlock& b : f.special) {
    w.statement("", "BSPEC", std::to_string(b.operand));
    for (tetra t : b.tetras) w.statement("", "TETRA", number_text(Octa{0, t}));
    w.statement("", "ESPEC", "");
  }
}

const char* const SYMBOL_TABLE = "the symbol table";
const char* const REGISTERS = "the global registers and symbol table";

// What the source cannot give again, given the symbols it leaves unplaced.
std::vector<SourceLimit> limits(const DumpFile& f, const std::vector<const DumpSymbol*>& unplaced) {
  std::vector<SourceLimit> out;
  if (!f.faults.empty()) return out;  // a malformed file keeps no promise
  const DumpSymbol* main_sym = nullptr;
  std::int64_t top = 0;
  bool main_free = true;
  for (const DumpSymbol& s : f.symbols) {
    if (s.serial == 1) main_sym = &s;
    top = std::max(top, s.serial);
    main_free &= s.name != "Main";
  }
  if (main_sym && main_sym->name != "Main")
    out.push_back(
        {REGISTERS, "serial number 1 belongs to " + printable(main_sym->name) + ", not Main"});
  // No serial number 1, but a Main of another number: the assembler numbers
  // Main first. That Main's value is the one $255 must hold.
  const DumpSymbol* named_main = main_sym;
  for (const DumpSymbol& s : f.symbols)
    if (!main_sym && s.name == "Main") {
      named_main = &s;
      out.push_back({SYMBOL_TABLE, "Main has serial number " + std::to_string(s.serial) +
                                       ", not 1: the assembler numbers Main first"});
    }
  if (top > static_cast<std::int64_t>(f.symbol_cells) + 1)
    out.push_back({SYMBOL_TABLE, "the serial numbers exceed the symbol table's cells"});
  for (const DumpSymbol& s : f.symbols)
    if (!writable(s))
      out.push_back({SYMBOL_TABLE, "symbol " + printable(s.name) + " cannot be written as a name"});
  for (const DumpSymbol* s : unplaced)
    out.push_back({SYMBOL_TABLE, "symbol " + printable(s->name) +
                                     " is undefined, and nothing in the image can wait for it"});
  for (int r = 254; r >= f.g; r--)  // a well-formed file has its postamble
    for (int q = 254; q > r; q--) {
      Octa v = f.registers[r];
      if (!(v.hi | v.lo) || !(f.registers[q] == v)) continue;
      out.push_back({REGISTERS, "$" + std::to_string(r) + " repeats the value of $" +
                                    std::to_string(q) + ": a GREG would share it"});
      break;
    }
  // Without a serial number 1, Main takes it as $255's value.
  Octa main_value =
      named_main && named_main->kind != SYMBOL_UNDEFINED ? named_main->value : Octa{0, 0};
  if ((main_sym || !main_free) && !(f.registers[255] == main_value))
    out.push_back(
        {REGISTERS, "$255 holds " + address_text(f.registers[255]) + ", not the value of Main"});
  return out;
}

}  // namespace

void CarrierCount::take(std::uint64_t a, tetra t) {
  if (waits_anywhere(t)) n++;
  if (t == 0 && a % 8 == 4 && zero_at == a - 4) n++;
  zero_at = t == 0 && a % 8 == 0 ? a : 1;
}

bool source_needs_carriers(const DumpFile& f) {
  return f.faults.empty() && !waiting_symbols(f).empty();
}

std::vector<SourceLimit> source_limits(const DumpFile& f, std::size_t carriers) {
  std::vector<const DumpSymbol*> todo = waiting_symbols(f);
  todo.erase(todo.begin(),
             todo.begin() + static_cast<std::ptrdiff_t>(std::min(carriers, todo.size())));
  return limits(f, todo);
}

void view_source(const DumpFile& f, const std::string& file_name, DumpOut& out, bool json) {
  std::set<std::string> names;
  for (const DumpSymbol& s : f.symbols) names.insert(s.name);
  taken_names = &names;
  Plan p{f, {}, {}};
  for (const DumpSymbol& s : f.symbols)
    if (s.kind == SYMBOL_VALUE && writable(s)) p.labels.emplace(octa_key(s.value), &s);
  std::vector<const DumpSymbol*> unplaced;
  place_undefined(p, unplaced);
  std::vector<SourceLimit> limited = limits(f, unplaced);

  // The first line asks for the buffer that the longest line needs: the
  // text is measured first, then written as it goes.
  auto write = [&](Writer& w) {
    w.comment("Written by qvdump from " + printable(file_name) + "; it assembles to the same");
    w.comment("memory image, global registers and symbol table.");
    for (const SourceLimit& l : limited)
      w.comment(std::string("It cannot reproduce ") + l.part + ": " + l.why);
    declare_symbols(f, w, unplaced);
    global_registers(f, w);
    check_main(f, w);
    image(p, w);
    special_blocks(f, w);
  };
  Writer measure;
  write(measure);
  Writer w{&out, json};
  if (measure.longest > LINE_LIMIT)
    w.add("% assemble with -b " + std::to_string(measure.longest + 1) + ": the longest line has " +
          std::to_string(measure.longest) + " characters");
  write(w);
  taken_names = nullptr;
}
