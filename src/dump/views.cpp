// The text views over a decoded file: records, memory, symbols and the
// structural verdict, and the small formatting helpers they share.
#include <cstdio>

#include "dump/dump.h"
#include "object/object.h"

std::string hex8(tetra t) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08x", t);
  return buf;
}

std::string hex16(Octa o) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%08x%08x", o.hi, o.lo);
  return buf;
}

// The shortest form, without leading zeros. The source view searches a disassembly's text for
// exactly this spelling of the target to put a symbol's name in its place, so the format must stay
// the same as the disassembler's.
std::string address_text(Octa v) {
  char buf[20];
  // With a high half the low half needs its zeros: {1, 2} gives #100000002, where an unpadded low
  // half would give #12.
  if (v.hi)
    std::snprintf(buf, sizeof buf, "#%x%08x", v.hi, v.lo);
  else
    std::snprintf(buf, sizeof buf, "#%x", v.lo);
  return buf;
}

// Small values in decimal, others as an address: 255 gives 255, and 256 gives #100.
std::string number_text(Octa v) {
  if (v.hi == 0 && v.lo < 256) return std::to_string(v.lo);
  return address_text(v);
}

const char* record_kind_name(unsigned kind) {
  // Indexed by record kind, so the order must follow the REC_ constants, with REC_END last as the
  // bound of the test below.
  static const char* const names[] = {
      "REC_QUOTE",       "REC_LOC",    "REC_SKIP", "REC_FIX_OCTA", "REC_FIX_REL",
      "REC_FIX_REL_EXT", "REC_FILE",   "REC_LINE", "REC_SPEC",     "REC_PREAMBLE",
      "REC_POSTAMBLE",   "REC_SYMTAB", "REC_END"};
  return kind <= REC_END ? names[kind] : "record";
}

// Control characters would break a view's lines; valid names have none.
std::string printable(const std::string& s) {
  std::string p;
  // The bytes must be unsigned: where char is signed, those from 0x80 up would count as below 32
  // and be escaped instead of passing through.
  for (unsigned char c : s) {
    if (c < 32 || c == 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      p += buf;
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// Appends two blanks, the file and, for a positive line number, a colon and the line; a negative
// file number means that no position is known, and nothing is appended.
void append_position(const DumpFile& f, Octa address, int file, int line, std::string& out) {
  // Data tetras above the text segment carry no line information.
  if (file < 0 || address.hi >= 0x20000000) return;
  out += "  ";
  const std::string& name = f.shown_names[static_cast<std::size_t>(file)];
  if (name.empty())
    out += "(file " + std::to_string(file) + ")";
  else
    out += name;
  if (line > 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ":%d", line);
    out += buf;
  }
}

// Equal values stay in symbol table order, as a multimap inserts after its equals. The pointers
// lead into f.symbols, so the map is good only while f lives and its symbols stay put.
std::multimap<std::uint64_t, const DumpSymbol*> symbols_by_value(const DumpFile& f) {
  std::multimap<std::uint64_t, const DumpSymbol*> m;
  for (const DumpSymbol& s : f.symbols)
    if (s.kind == SYMBOL_VALUE) m.emplace(octa_key(s.value), &s);
  return m;
}

// ---------------------------------------------------------------- records

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
std::string utc_text(tetra seconds) {
  long long days = seconds / 86400, rest = seconds % 86400;
  // The shift makes the count start at March 1 of year 0, which puts the leap day at the end of a
  // counted year; an era is 400 years, or 146097 days. For day 0, z = 719468, era = 4 and doe =
  // 135080.
  long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
  // The year within the era, with the leap days taken out before dividing: for doe = 135080,
  // (135080 - 92 + 3 - 0) / 365 = 369.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // The day of the year and the month, both counted from March: here doy = 306 and mp = 10.
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the counted year, so they belong to the next civil one: 369 + 1600
  // + 1 = 1970, with month 1 and day 1.
  long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", year, month, day,
                rest / 3600, rest / 60 % 60, rest % 60);
  return buf;
}

// Unlike printable, this also escapes the quote and the backslash, so that the closing quote can
// be told from one in the name.
std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 32 || c == 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

// A record whose Y or Z is not acceptable for its kind leaves the switch by break and is shown
// with its raw fields at the end.
std::string record_text(const DumpFile& f, const DumpTetra& t) {
  int kind = t.kind, y = (t.value >> 8) & 0xff, z = t.value & 0xff, yz = t.value & 0xffff;
  std::string name = record_kind_name(kind);
  switch (kind) {
    case REC_QUOTE:
    case REC_SYMTAB:
      return name;
    case REC_PREAMBLE:
      if (y == 1 && z == 1) return name;
      break;
    case REC_LOC:
    case REC_FIX_OCTA:
      if (z != 1 && z != 2) break;
      // The address comes from the decoded tetra, not from the record's own bits, which hold only
      // the kind, Y and Z.
      if (kind == REC_LOC) return name + " " + hex16(t.address);
      return name + " " + hex16(t.address) + " := " + hex16(t.operand);
    case REC_SKIP:
      return name + " " + std::to_string(yz) + " to " + hex16(t.address);
    case REC_FIX_REL:
      return name + " " + std::to_string(yz) + " at " + hex16(t.address);
    case REC_FIX_REL_EXT:
      if (y != 0 || (z != 16 && z != 24)) break;
      return name + " " + std::to_string(z) + " at " + hex16(t.address);
    case REC_FILE: {
      std::string text = name + " " + std::to_string(y);
      // y can be anything from 0 to 255, so file_names needs an entry for each; an empty one means
      // that no name is known.
      const std::string& known = f.file_names[static_cast<std::size_t>(y)];
      if (!known.empty()) text += " " + quoted(known);
      return text;
    }
    case REC_LINE:
    case REC_SPEC:
    case REC_END:
      return name + " " + std::to_string(yz);
    case REC_POSTAMBLE:
      return name + " G = " + std::to_string(z);
    default:
      break;
  }
  if (kind > REC_END) return "record kind " + std::to_string(kind);
  return name + " Y = " + std::to_string(y) + ", Z = " + std::to_string(z);
}

std::string signed_text(Octa v) {
  // The magnitude is taken modulo 2^64: all ones gives -1, and 2^63, which is its own negative,
  // still prints correctly because octa_key is unsigned.
  if (v.hi & 0x80000000) return "-" + std::to_string(octa_key(octa_sub(Octa{0, 0}, v)));
  return std::to_string(octa_key(v));
}

// Here t is the operand and rec the record it belongs to; t.index counts the operands of that
// record from 0.
std::string operand_text(const DumpTetra& t, const DumpTetra& rec) {
  int z = rec.value & 0xff;
  switch (t.kind) {
    case REC_LOC:
    case REC_FIX_OCTA: {
      const char* what = t.kind == REC_LOC ? "location" : "address";
      // Only a record with two operands has a high half, and it comes first; a single operand is
      // the low half.
      return std::string(what) + (z == 2 && t.index == 0 ? ", high half" : ", low half");
    }
    case REC_FIX_REL_EXT:
      return "distance " + signed_text(rec.operand);
    case REC_FILE:
      return "file name";
    case REC_PREAMBLE:
      if (t.index == 0) return "time stamp " + utc_text(t.value);
      return "preamble";
  }
  // The postamble: the only other record with operands.
  char buf[40];
  // Two tetras for each register, high half first, starting at $Z: with z = 254, index 3 is the
  // low half of $255.
  std::snprintf(buf, sizeof buf, "$%03d, %s half", z + t.index / 2, t.index % 2 ? "low" : "high");
  return buf;
}

}  // namespace

// Only an operand needs rec; the other roles are described from t alone.
void describe_tetra(const DumpFile& f, const DumpTetra& t, const DumpTetra& rec, std::string& out) {
  switch (t.role) {
    case ROLE_RECORD:
      out += record_text(f, t);
      return;
    case ROLE_OPERAND:
      out += "  " + operand_text(t, rec);
      return;
    case ROLE_DATA: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "data %08x%08x", t.address.hi, t.address.lo);
      out += buf;
      append_position(f, t.address, t.file, t.line, out);
      return;
    }
    case ROLE_SPECIAL:
      out += "  special data";
      return;
    case ROLE_STREAM:
      out += "  symbol table";
      return;
    default:  // ROLE_AFTER
      out += "not decoded";
  }
}

void record_line(const DumpFile& f, std::size_t i, const DumpTetra& t, const DumpTetra& rec,
                 DumpOut& o) {
  char head[24];
  // The index i counts tetras, so the offset shown is in bytes: i = 3 gives 0000000c.
  std::snprintf(head, sizeof head, "%08zx: %08x  ", 4 * i, t.value);
  o.text += head;
  describe_tetra(f, t, rec, o.text);
  o.text += '\n';
  o.spill();
}

// ---------------------------------------------------------------- memory

void view_memory(const DumpFile& f, bool no_lines, DumpOut& o) {
  std::string& out = o.text;
  char buf[48];
  for (const auto& [key, m] : f.memory) {
    Octa a = key_octa(key);
    std::snprintf(buf, sizeof buf, "%08x%08x: %08x", a.hi, a.lo, m.value);
    out += buf;
    if (!no_lines) append_position(f, a, m.file, m.line, out);
    if (m.writes > 1) {
      std::snprintf(buf, sizeof buf, "  (written %d times)", m.writes);
      out += buf;
    }
    out += '\n';
    o.spill();
  }
  for (const SpecialBlock& b : f.special) {
    out += "special " + std::to_string(b.operand) + ":\n";
    for (tetra t : b.tetras) {
      std::snprintf(buf, sizeof buf, "  %08x\n", t);
      out += buf;
      o.spill();
    }
  }
  // Without a postamble there are no register values to show, and G is unknown.
  if (!f.have_postamble) return;
  for (int r = f.g; r < 256; r++) {
    std::snprintf(buf, sizeof buf, "$%03d = #%08x%08x\n", r, f.registers[r].hi, f.registers[r].lo);
    out += buf;
  }
  out += "G = " + std::to_string(f.g) + "\n";
}

// ---------------------------------------------------------------- hex

namespace {

// One row: up to 16 bytes from `a`, as four groups of hex and the characters.
void hex_row(std::uint64_t a, const tetra* t, std::size_t n, std::string& out) {
  char buf[24];
  Octa v = key_octa(a);
  std::snprintf(buf, sizeof buf, " %08x%08x", v.hi, v.lo);
  out += buf;
  for (std::size_t k = 0; k < 4; k++) {
    // A missing group takes nine blanks, the width of a printed one, so that the characters of a
    // short last row stay in their column.
    if (k < n)
      std::snprintf(buf, sizeof buf, " %08x", t[k]);
    else
      std::snprintf(buf, sizeof buf, "         ");
    out += buf;
  }
  out += "  ";
  for (std::size_t k = 0; k < n; k++)
    for (int s = 24; s >= 0; s -= 8) {
      int c = (t[k] >> s) & 0xff;
      out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    }
  out += '\n';
}

}  // namespace

// The image region by region (runs of loaded tetras), 16 bytes a row.
void view_hex(const DumpFile& f, DumpOut& o) {
  auto it = f.memory.begin();
  while (it != f.memory.end()) {
    std::uint64_t start = it.address();
    // The heading gives the region's size, so its end is found first, at the first gap in the
    // addresses; a second pass then prints the rows.
    auto end = it;
    std::uint64_t bytes = 0;
    for (std::uint64_t a = start; end != f.memory.end() && end.address() == a; ++end, a += 4)
      bytes += 4;
    Octa v = key_octa(start);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08x%08x (%llu bytes):\n", v.hi, v.lo,
                  static_cast<unsigned long long>(bytes));
    o.text += buf;
    tetra row[4];
    std::size_t n = 0;
    // Rows count from the region's start, not from a multiple of 16: a region at #104 has its
    // second row at #114.
    std::uint64_t at = start;
    for (; it != end; ++it) {
      row[n++] = it.value();
      if (n == 4) {
        hex_row(at, row, n, o.text);
        at += 16;
        n = 0;
        o.spill();
      }
    }
    // The rest of a region whose length is no multiple of 16: six tetras give a row of four and a
    // row of two.
    if (n) hex_row(at, row, n, o.text);
  }
}

// ---------------------------------------------------------------- symbols

void view_symbols(const DumpFile& f, DumpOut& o) {
  std::string& out = o.text;
  for (const DumpSymbol& s : f.symbols) {
    // Spilling comes before each line here, so the last symbol's line stays in o.text for the
    // caller.
    o.spill();
    out += " " + printable(s.name) + " = ";
    char buf[40];
    if (s.kind == SYMBOL_VALUE)
      std::snprintf(buf, sizeof buf, "#%08x%08x", s.value.hi, s.value.lo);
    else if (s.kind == SYMBOL_REGISTER)
      std::snprintf(buf, sizeof buf, "$%03d", static_cast<int>(s.value.lo));
    else
      std::snprintf(buf, sizeof buf, "?");
    out += buf;
    out += " (" + std::to_string(s.serial) + ")\n";
  }
}

// ---------------------------------------------------------------- check

void view_check(const DumpFile& f, const std::string& file_name, std::string& out,
                std::size_t carriers) {
  std::size_t n = f.faults.size();
  if (n == 0)
    out += file_name + ": well formed\n";
  else
    out += file_name + ": " + std::to_string(n) + (n == 1 ? " fault\n" : " faults\n");
  // Not a fault: an object from a run with errors is well formed all the same.
  std::string names;
  // Serves both to leave out the comma before the first name and to choose singular or plural
  // below.
  std::size_t count = 0;
  for (const DumpSymbol& s : f.symbols)
    if (s.kind == SYMBOL_UNDEFINED) {
      names += count++ ? ", " : "";
      names += printable(s.name);
    }
  if (count)
    out += file_name + ": note: " + (count == 1 ? "undefined symbol: " : "undefined symbols: ") +
           names + "\n";
  // The first undefined symbols, as many as there are carriers, count as placed: with three
  // waiting and two carriers, only the third is reported. A file with faults gets none of these
  // notes, as source_limits then returns an empty list.
  for (const SourceLimit& l : source_limits(f, carriers))
    out += file_name + ": note: --source cannot reproduce " + l.part + ": " + l.why + "\n";
}
