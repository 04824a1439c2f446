// The JSON view: the chosen views' content as one document, keyed as the
// text views name things, with the faults always included.
#include <cstdio>
#include <string_view>

#include "dump/dump.h"
#include "object/object.h"

namespace {

// The length of the well-formed UTF-8 sequence at p (of n bytes), else 0:
// no overlong form, no surrogate, nothing past U+10FFFF, as JSON readers ask.
std::size_t utf8_length(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  // Bytes 0x80 to 0xc1 give 0: continuation bytes cannot lead, and 0xc0 or 0xc1 could only start
  // an overlong form. From 0xf5 up the code point would pass U+10FFFF.
  std::size_t len = c < 0x80 ? 1 : c < 0xc2 ? 0 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf5 ? 4 : 0;
  if (len < 2) return len;
  // Tested before p[1] is read, so a sequence cut off by the end of the string gives 0 instead of
  // a read past it.
  if (len > n) return 0;
  // After 0xe0 a second byte below 0xa0 would encode something under U+0800, which fits in two
  // bytes; after 0xed one above 0x9f would reach the surrogates at U+D800.
  unsigned char lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;  // the second byte's range
  unsigned char hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; k++)
    if ((p[k] >> 6) != 2) return 0;
  return len;
}

}  // namespace

// Well-formed UTF-8 passes through; any other byte is taken as Latin-1.
void json_chars(std::string_view s, std::string& j) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    // ASCII gives 1 and an ill-formed byte gives 0; both go on to the single-byte branches below.
    std::size_t len = utf8_length(p + i, n - i);
    if (len > 1) {
      j.append(s.substr(i, len));
      // The loop's own i++ steps over the last byte of the sequence.
      i += len - 1;
    } else if (c == '"' || c == '\\') {
      j += '\\';
      j += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      j += buf;
    } else {
      j += static_cast<char>(c);
    }
  }
}

namespace {

std::string json_string(std::string_view s) {
  std::string j = "\"";
  json_chars(s, j);
  return j + "\"";
}

// Nothing is escaped here, so h must hold plain hex digits.
std::string quoted_hex(const std::string& h) {
  return "\"" + h + "\"";
}

// The first key also opens the document's object and clears first; later keys start with the comma
// that ends the value before them. The closing brace is left to view_json.
void key(std::string& out, bool& first, const char* name) {
  out += first ? "{\n  \"" : ",\n  \"";
  out += name;
  out += "\": ";
  first = false;
}

// Appends `[` item, item `]` with one item per line.
template <typename F>
void array(DumpOut& o, std::size_t n, F item) {
  // item is called once for each index, in ascending order. Callers that walk an iterator of their
  // own and ignore the index depend on this.
  o.text += "[";
  for (std::size_t i = 0; i < n; i++) {
    o.text += i ? ",\n    " : "\n    ";
    item(i);
    o.spill();
  }
  o.text += n ? "\n  ]" : "]";
}

std::string signed_number(Octa v) {
  // The top bit of hi is the sign. With hi 0xffffffff and lo 0xfffffffc, zero minus v is 4, and
  // the result is "-4".
  if (v.hi & 0x80000000) return "-" + std::to_string(octa_key(octa_sub(Octa{0, 0}, v)));
  return std::to_string(octa_key(v));
}

// A record's kind and operands as fields; for each kind the values that
// --records shows in its text.
void record_fields(const DumpFile& f, const DumpTetra& t, std::string& out) {
  // The low half of the tetra is read both as two bytes and as one number: if it is 0x0102, y is
  // 1, z is 2 and yz is 258.
  int kind = t.kind, y = (t.value >> 8) & 0xff, z = t.value & 0xff, yz = t.value & 0xffff;
  if (kind > REC_END)
    out += ", \"kind\": \"unknown\", \"code\": " + std::to_string(kind);
  else
    out += std::string(", \"kind\": \"") + record_kind_name(static_cast<unsigned>(kind)) + "\"";
  out += ", \"y\": " + std::to_string(y) + ", \"z\": " + std::to_string(z);
  // Octas are written as strings of hex digits, so a reader that keeps numbers as doubles loses
  // none of their 64 bits.
  auto hex = [&](const char* name, Octa v) {
    out += std::string(", \"") + name + "\": \"" + hex16(v) + "\"";
  };
  // v is appended as it stands, so it must already be valid JSON; REC_FILE uses this to pass a
  // name that json_string has quoted.
  auto number = [&](const char* name, const std::string& v) {
    out += std::string(", \"") + name + "\": " + v;
  };
  bool counted = z == 1 || z == 2;  // a location of one or two tetras
  switch (kind) {
    case REC_LOC:
      // With another z the location is left out, while the y and z written above still show what
      // the record held.
      if (counted) hex("location", t.address);
      break;
    case REC_SKIP:
      number("bytes", std::to_string(yz));
      hex("location", t.address);
      break;
    case REC_FIX_OCTA:
      if (!counted) break;
      hex("address", t.address);
      hex("value", t.operand);
      break;
    case REC_FIX_REL:
      number("distance", std::to_string(yz));
      hex("address", t.address);
      break;
    case REC_FIX_REL_EXT:
      // Other operands get no width, distance or address, just the kind, y and z.
      if (y != 0 || (z != 16 && z != 24)) break;
      number("width", std::to_string(z));
      number("distance", signed_number(t.operand));
      hex("address", t.address);
      break;
    case REC_FILE: {
      number("file", std::to_string(y));
      const std::string& name = f.file_names[static_cast<std::size_t>(y)];
      // A file number without a name yet gives "file" alone.
      if (!name.empty()) number("name", json_string(name));
      break;
    }
    case REC_LINE:
      number("line", std::to_string(yz));
      break;
    case REC_SPEC:
      number("operand", std::to_string(yz));
      break;
    case REC_POSTAMBLE:
      number("G", std::to_string(z));
      break;
    case REC_END:
      number("tetras", std::to_string(yz));
      break;
    default:  // REC_QUOTE, REC_PREAMBLE, REC_SYMTAB: nothing more
      break;
  }
}

}  // namespace

void json_record(const DumpFile& f, std::size_t i, const DumpTetra& t, const DumpTetra& rec,
                 DumpOut& o) {
  std::string& out = o.text;
  // Indexed by t.role, so the order must follow the values of the role constants.
  static const char* const roles[] = {"record",  "operand",      "data",
                                      "special", "symbol table", "not decoded"};
  // Tetra 0 comes right after the bracket that json_head left open and takes no comma; this needs
  // the calls to start at index 0.
  out += i ? ",\n    " : "\n    ";
  // The longest result, with a 20-digit offset and the role "symbol table", takes 76 characters
  // and the terminator.
  char buf[80];
  std::snprintf(buf, sizeof buf, "{\"offset\": %zu, \"tetra\": \"%08x\", \"role\": \"%s\"", 4 * i,
                t.value, roles[t.role]);
  out += buf;
  if (t.role == ROLE_RECORD) record_fields(f, t, out);
  if (t.role == ROLE_OPERAND || t.role == ROLE_STREAM)
    out += std::string(", \"kind\": \"") + record_kind_name(rec.kind) +
           "\", \"record\": " + std::to_string(4 * std::size_t{t.record});
  if (t.role == ROLE_DATA || t.role == ROLE_SPECIAL) {
    std::snprintf(buf, sizeof buf, ", \"address\": \"%08x%08x\"", t.address.hi, t.address.lo);
    out += buf;
  }
  std::string text;
  if (t.role == ROLE_DATA) {
    // An empty result means no known position, and "source" is left out; otherwise the two
    // characters in front of the position are cut off.
    append_position(f, t.address, t.file, t.line, text);
    if (!text.empty()) out += ", \"source\": " + json_string(std::string_view(text).substr(2));
  }
  text.clear();
  describe_tetra(f, t, rec, text);  // never blank: every role has its words
  // The leading blanks are cut. A blank text would make find_first_not_of return npos, and substr
  // would throw.
  out += ", \"text\": " + json_string(std::string_view(text).substr(text.find_first_not_of(' '))) +
         "}";
  o.spill();
}

namespace {

// Writes four keys of the top-level object, not one nested object: memory, special, registers and
// G.
void memory(const DumpFile& f, DumpOut& o, bool& first) {
  std::string& out = o.text;
  key(out, first, "memory");
  // Moved on by the lambda, once per item, since the image is walked by iterator and not by index.
  auto it = f.memory.begin();
  std::string pos;
  array(o, f.memory.size(), [&](std::size_t) {
    const auto [a, m] = *it;
    ++it;
    char buf[64];
    std::snprintf(buf, sizeof buf, "{\"address\": \"%016llx\", \"tetra\": \"%08x\"",
                  static_cast<unsigned long long>(a), m.value);
    out += buf;
    pos.clear();
    append_position(f, key_octa(a), m.file, m.line, pos);
    if (!pos.empty()) out += ", \"source\": " + json_string(std::string_view(pos).substr(2));
    std::snprintf(buf, sizeof buf, ", \"writes\": %d}", m.writes);
    out += buf;
  });
  key(out, first, "special");
  array(o, f.special.size(), [&](std::size_t i) {
    const SpecialBlock& b = f.special[i];
    out += "{\"operand\": " + std::to_string(b.operand) + ", \"tetras\": [";
    for (std::size_t k = 0; k < b.tetras.size(); k++) {
      if (k) out += ", ";
      out += quoted_hex(hex8(b.tetras[k]));
    }
    out += "]}";
  });
  key(out, first, "registers");
  // The global registers run from G to 255: a G of 254 gives two entries, 254 and 255. Without a
  // postamble the list is empty and G is null.
  std::size_t n = f.have_postamble ? static_cast<std::size_t>(256 - f.g) : 0;
  array(o, n, [&](std::size_t i) {
    int r = f.g + static_cast<int>(i);
    out += "{\"register\": " + std::to_string(r) +
           ", \"value\": " + quoted_hex(hex16(f.registers[r])) + "}";
  });
  key(out, first, "G");
  if (f.have_postamble)
    out += std::to_string(f.g);
  else
    out += "null";
}

void symbols(const DumpFile& f, DumpOut& o) {
  std::string& out = o.text;
  array(o, f.symbols.size(), [&](std::size_t i) {
    const DumpSymbol& s = f.symbols[i];
    out += "{\"name\": " + json_string(s.name) + ", ";
    // A symbol gets exactly one of "value", "register" and "undefined", so readers can tell the
    // kinds apart by the key.
    if (s.kind == SYMBOL_VALUE)
      out += "\"value\": " + quoted_hex(hex16(s.value));
    else if (s.kind == SYMBOL_REGISTER)
      out += "\"register\": " + std::to_string(s.value.lo);
    else
      out += "\"undefined\": true";
    out += ", \"serial\": " + std::to_string(s.serial) + "}";
  });
}

// Tetras above the text segment are data.
Disassembly disassemble_at(std::uint64_t a, tetra t) {
  // relative is false here, so the zero target is not printed.
  if (a >= 0x2000000000000000ull) return {"TETRA #" + hex8(t), false, {0, 0}};
  return disassemble(t, key_octa(a));
}

void disassembly(const DumpFile& f, DumpOut& o) {
  std::string& out = o.text;
  auto by_value = symbols_by_value(f);
  auto it = f.memory.begin();
  array(o, f.memory.size(), [&](std::size_t) {
    // Dereferencing the iterator would also look up the write count and the source position, which
    // this view does not show.
    std::uint64_t a = it.address();
    tetra t = it.value();
    ++it;
    Disassembly d = disassemble_at(a, t);
    out += "{\"address\": " + quoted_hex(hex16(key_octa(a))) +
           ", \"tetra\": " + quoted_hex(hex8(t)) + ", \"text\": " + json_string(d.text);
    if (d.relative) {
      out += ", \"target\": " + quoted_hex(hex16(d.target));
      // This it hides the memory iterator of the same name, which has already moved on.
      auto it = by_value.find(octa_key(d.target));
      if (it != by_value.end()) out += ", \"symbol\": " + json_string(it->second->name);
    }
    out += "}";
  });
}

}  // namespace

// Leaves the object open, and the records array too if it is wanted. The json_record calls must
// come next, then view_json, which closes both.
void json_head(const DumpOptions& opt, DumpOut& o) {
  bool first = true;
  key(o.text, first, "file");
  o.text += json_string(opt.file_name);
  // No view at all counts as every view. This must agree with the test in view_json, or the
  // bracket opened here would stay unmatched.
  if (!opt.views || opt.views & VIEW_RECORDS) {
    key(o.text, first, "records");
    o.text += "[";
  }
}

// After the head and the records that json_head and json_record wrote.
void view_json(const DumpFile& f, const DumpOptions& opt, DumpOut& o) {
  std::string& out = o.text;
  unsigned views = opt.views ? opt.views : ~0u;
  // json_head has already opened the object with "file", so each key from here on needs a comma.
  bool first = false;
  // A file of at least four bytes has a whole tetra, hence an item to break the line after; a
  // shorter one gives "[]", as array does for no items.
  if (views & VIEW_RECORDS) out += f.size >= 4 ? "\n  ]" : "]";
  if (views & VIEW_MEMORY) memory(f, o, first);
  if (views & VIEW_SYMBOLS) {
    key(out, first, "symbols");
    symbols(f, o);
  }
  if (views & VIEW_DISASSEMBLE) {
    key(out, first, "disassembly");
    disassembly(f, o);
  }
  if (views & VIEW_SOURCE) {
    key(out, first, "source");
    // view_source appends to the output itself, so json_string cannot wrap its text and the quotes
    // are set around the call.
    out += '"';
    view_source(f, opt.file_name, o, true);
    out += '"';
  }
  if (views & VIEW_CHECK) {
    key(out, first, "well_formed");
    out += f.faults.empty() ? "true" : "false";
  }
  // Written whatever views were chosen, as an empty array when there are no faults.
  key(out, first, "faults");
  array(o, f.faults.size(), [&](std::size_t i) {
    out += "{\"offset\": " + std::to_string(f.faults[i].offset) +
           ", \"message\": " + json_string(f.faults[i].message) + "}";
  });
  out += "\n}\n";
}
