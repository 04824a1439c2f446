// The JSON view: the chosen views' content as one document, keyed as the
// text views name things, with the faults always included.
#include <cstdio>

#include "dump/dump.h"

namespace {

// Valid UTF-8 passes through; any other byte is taken as Latin-1.
std::string json_string(const std::string& s) {
  std::string j = "\"";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 1 && i + static_cast<std::size_t>(len) <= n;
    for (int k = 1; ok && k < len; k++) ok = (p[i + static_cast<std::size_t>(k)] >> 6) == 2;
    if (ok) {
      j.append(s, i, static_cast<std::size_t>(len));
      i += static_cast<std::size_t>(len) - 1;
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
  return j + "\"";
}

std::string quoted_hex(const std::string& h) {
  return "\"" + h + "\"";
}

void key(std::string& out, bool& first, const char* name) {
  out += first ? "{\n  \"" : ",\n  \"";
  out += name;
  out += "\": ";
  first = false;
}

// Appends `[` item, item `]` with one item per line.
template <typename F>
void array(std::string& out, std::size_t n, F item) {
  out += "[";
  for (std::size_t i = 0; i < n; i++) {
    out += i ? ",\n    " : "\n    ";
    item(i);
  }
  out += n ? "\n  ]" : "]";
}

void records(const DumpFile& f, std::string& out) {
  static const char* const roles[] = {"record", "operand", "data", "special", "symbol table",
                                      "not decoded"};
  array(out, f.tetras.size(), [&](std::size_t i) {
    const DumpTetra& t = f.tetras[i];
    out += "{\"offset\": " + std::to_string(4 * i) + ", \"tetra\": " + quoted_hex(hex8(t.value)) +
           ", \"role\": \"" + roles[t.role] + "\"";
    if (t.role == ROLE_DATA || t.role == ROLE_SPECIAL)
      out += ", \"address\": " + quoted_hex(hex16(t.address));
    std::string pos = t.role == ROLE_DATA && octa_key(t.address) < 0x2000000000000000ull
                          ? position_text(f, t.file, t.line)
                          : "";
    if (!pos.empty()) out += ", \"source\": " + json_string(pos);
    std::string text = tetra_description(f, t);
    out += ", \"text\": " + json_string(text.substr(text.find_first_not_of(' '))) + "}";
  });
}

void memory(const DumpFile& f, std::string& out, bool& first) {
  key(out, first, "memory");
  std::vector<std::pair<std::uint64_t, MemoryTetra>> cells(f.memory.begin(), f.memory.end());
  array(out, cells.size(), [&](std::size_t i) {
    const auto& [a, m] = cells[i];
    out += "{\"address\": " + quoted_hex(hex16(key_octa(a))) + ", \"tetra\": " +
           quoted_hex(hex8(m.value));
    std::string pos = a < 0x2000000000000000ull ? position_text(f, m.file, m.line) : "";
    if (!pos.empty()) out += ", \"source\": " + json_string(pos);
    out += ", \"writes\": " + std::to_string(m.writes) + "}";
  });
  key(out, first, "special");
  array(out, f.special.size(), [&](std::size_t i) {
    const SpecialBlock& b = f.special[i];
    out += "{\"operand\": " + std::to_string(b.operand) + ", \"tetras\": [";
    for (std::size_t k = 0; k < b.tetras.size(); k++) {
      if (k) out += ", ";
      out += quoted_hex(hex8(b.tetras[k]));
    }
    out += "]}";
  });
  key(out, first, "registers");
  std::size_t n = f.have_postamble ? static_cast<std::size_t>(256 - f.g) : 0;
  array(out, n, [&](std::size_t i) {
    int r = f.g + static_cast<int>(i);
    out += "{\"register\": " + std::to_string(r) + ", \"value\": " +
           quoted_hex(hex16(f.registers[r])) + "}";
  });
  key(out, first, "G");
  out += f.have_postamble ? std::to_string(f.g) : "null";
}

void symbols(const DumpFile& f, std::string& out) {
  array(out, f.symbols.size(), [&](std::size_t i) {
    const DumpSymbol& s = f.symbols[i];
    out += "{\"name\": " + json_string(s.name) + ", ";
    if (s.kind == SYMBOL_VALUE)
      out += "\"value\": " + quoted_hex(hex16(s.value));
    else if (s.kind == SYMBOL_REGISTER)
      out += "\"register\": " + std::to_string(s.value.lo);
    else
      out += "\"undefined\": true";
    out += ", \"serial\": " + std::to_string(s.serial) + "}";
  });
}

void disassembly(const DumpFile& f, std::string& out) {
  auto by_value = symbols_by_value(f);
  std::vector<std::pair<std::uint64_t, tetra>> cells;
  for (const auto& [a, m] : f.memory) cells.emplace_back(a, m.value);
  array(out, cells.size(), [&](std::size_t i) {
    auto [a, t] = cells[i];
    Disassembly d = a >= 0x2000000000000000ull ? Disassembly{"TETRA #" + hex8(t), false, {0, 0}}
                                                : disassemble(t, key_octa(a));
    out += "{\"address\": " + quoted_hex(hex16(key_octa(a))) + ", \"tetra\": " +
           quoted_hex(hex8(t)) + ", \"text\": " + json_string(d.text);
    if (d.relative) {
      out += ", \"target\": " + quoted_hex(hex16(d.target));
      auto it = by_value.find(octa_key(d.target));
      if (it != by_value.end()) out += ", \"symbol\": " + json_string(it->second->name);
    }
    out += "}";
  });
}

}  // namespace

void view_json(const DumpFile& f, const DumpOptions& opt, std::string& out) {
  unsigned views = opt.views ? opt.views : ~0u;
  bool first = true;
  key(out, first, "file");
  out += json_string(opt.file_name);
  if (views & VIEW_RECORDS) {
    key(out, first, "records");
    records(f, out);
  }
  if (views & VIEW_MEMORY) memory(f, out, first);
  if (views & VIEW_SYMBOLS) {
    key(out, first, "symbols");
    symbols(f, out);
  }
  if (views & VIEW_DISASSEMBLE) {
    key(out, first, "disassembly");
    disassembly(f, out);
  }
  if (views & VIEW_SOURCE) {
    std::string text;
    view_source(f, opt.file_name, text);
    key(out, first, "source");
    out += json_string(text);
  }
  if (views & VIEW_CHECK) {
    key(out, first, "well_formed");
    out += f.faults.empty() ? "true" : "false";
  }
  key(out, first, "faults");
  array(out, f.faults.size(), [&](std::size_t i) {
    out += "{\"offset\": " + std::to_string(f.faults[i].offset) +
           ", \"message\": " + json_string(f.faults[i].message) + "}";
  });
  out += "\n}\n";
}
