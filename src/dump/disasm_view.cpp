// The disassembly view: the memory image as instructions under the labels
// that name their addresses, with what a reader wants beside each line (the
// symbol a target lies in, the address a base register reaches, a reference
// that still waits for a symbol, the characters of data), optionally the
// source position and the source lines. Every text before the comment
// reassembles to its tetra at its address.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dump/dump.h"
#include "symbols/symbols.h"

namespace {

// The symbols defined as values, by value; the table's order among equals.
using Names = std::vector<std::pair<std::uint64_t, const DumpSymbol*>>;

Names names_by_value(const DumpFile& f) {
  Names n;
  for (const DumpSymbol& s : f.symbols)
    if (s.kind == SYMBOL_VALUE) n.emplace_back(octa_key(s.value), &s);
  std::stable_sort(n.begin(), n.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return n;
}

// NAME or NAME+0xOFF for the nearest symbol at or below `a` in a's segment,
// or an empty text.
std::string symbolic(const Names& n, std::uint64_t a) {
  auto it = std::upper_bound(n.begin(), n.end(), a,
                             [](std::uint64_t v, const auto& e) { return v < e.first; });
  if (it == n.begin()) return "";
  std::uint64_t base = (it - 1)->first;
  if (base >> 61 != a >> 61) return "";
  // The first of the symbols at that value, in the table's order.
  auto first = std::lower_bound(n.begin(), it, base,
                                [](const auto& e, std::uint64_t v) { return e.first < v; });
  std::string text = printable(first->second->name);
  if (a != base) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(a - base));
    text += buf;
  }
  return text;
}

// A source file for -S: its text and where each line starts.
struct SourceText {
  bool tried = false, readable = false;
  std::string text;
  std::vector<std::size_t> starts;  // of line 1, 2, ...
  int shown = 0;                    // the last line printed
};

bool read_whole(const std::string& name, std::string& text) {
  std::FILE* in = std::fopen(name.c_str(), "rb");
  if (!in) return false;
  char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, got);
  bool ok = !std::ferror(in);
  std::fclose(in);
  return ok;
}

void load_source(SourceText& s, const std::string& name, const DumpOptions& opt, std::string& err) {
  s.tried = true;
  s.readable = read_whole(name, s.text);
  int saved = errno;
  if (!s.readable && !opt.source_dir.empty() && name[0] != '/') {
    s.text.clear();
    s.readable = read_whole(opt.source_dir + "/" + name, s.text);
  }
  if (!s.readable) {
    err += "qvdump: " + printable(opt.file_name) + ": cannot read the source file " +
           printable(name) + ": " + std::strerror(saved) + "\n";
    return;
  }
  s.starts.push_back(0);
  for (std::size_t i = 0; i < s.text.size(); i++)
    if (s.text[i] == '\n' && i + 1 < s.text.size()) s.starts.push_back(i + 1);
}

void print_source_line(const SourceText& s, int line, std::string& out) {
  std::size_t b = s.starts[static_cast<std::size_t>(line) - 1];
  std::size_t e = s.text.find('\n', b);
  out.append(s.text, b, e == std::string::npos ? std::string::npos : e - b);
  out += '\n';
}

struct Lister {
  const DumpFile& f;
  const DumpOptions& opt;
  DumpOut& o;
  std::string& err;
  Names names;
  bool waiting;  // the table records an undefined symbol
  std::vector<SourceText> sources;
  int last_file = -1, last_line = 0;
};

// A line that holds only a comment: one that begins with neither white
// space nor a symbol character.
bool comment_line(const SourceText& s, int line) {
  unsigned char c =
      static_cast<unsigned char>(s.text[s.starts[static_cast<std::size_t>(line) - 1]]);
  return c != ' ' && c != '\t' && c != '\n' && c != '\r' && !is_symbol_char(c);
}

// The source line of this tetra, after the comment lines just above it
// that were not shown yet.
void source_lines(Lister& l, int file, int line) {
  if (file < 0 || line <= 0 || (file == l.last_file && line == l.last_line)) return;
  l.last_file = file;
  l.last_line = line;
  const std::string& name = l.f.file_names[static_cast<std::size_t>(file)];
  if (name.empty()) return;
  SourceText& s = l.sources[static_cast<std::size_t>(file)];
  if (!s.tried) load_source(s, name, l.opt, l.err);
  if (!s.readable || static_cast<std::size_t>(line) > s.starts.size()) return;
  constexpr int CONTEXT = 8;
  int from = line;
  while (from > 1 && from - 1 > s.shown && line - from < CONTEXT && comment_line(s, from - 1))
    from--;
  for (int k = from; k <= line; k++) print_source_line(s, k, l.o.text);
  s.shown = line;
}

bool is_printable(int c) {
  return c >= 0x20 && c < 0x7f;
}

// The characters of a data tetra, where it has any, dots for the others.
std::string chars_of(tetra t) {
  std::string c = "\"";
  bool any = false;
  for (int s = 24; s >= 0; s -= 8) {
    int b = (t >> s) & 0xff;
    any |= is_printable(b);
    c += is_printable(b) ? static_cast<char>(b) : '.';
  }
  return any ? c + '"' : "";
}

// The address that a load, store or LDA with an immediate offset reaches
// through a global register whose postamble gives it a value; $255 is left
// out, since it holds Main only until the program uses it.
bool base_address(const DumpFile& f, tetra t, std::uint64_t* a) {
  unsigned code = t >> 24, y = (t >> 8) & 0xff;
  bool memory = (code >= 0x80 && code < 0xc0) || code == 0x23;  // 0x23: LDA, ADDU
  if (!memory || code % 2 == 0 || !f.have_postamble || static_cast<int>(y) < f.g || y == 255)
    return false;
  std::uint64_t base = octa_key(f.registers[y]);
  if (base == 0) return false;
  *a = base + (t & 0xff);
  return true;
}

void line(Lister& l, std::uint64_t a, const MemoryTetra& m) {
  std::string& out = l.o.text;
  Octa address = key_octa(a);
  bool text_segment = a < DATA_SEGMENT;
  if (l.opt.source_lines && text_segment) source_lines(l, m.file, m.line);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%08x%08x: %08x  ", address.hi, address.lo, m.value);
  out += buf;
  std::size_t comment = std::string::npos;  // where the comment's parts go
  auto note = [&] {
    out += comment == std::string::npos ? "  % " : "  ";
    comment = out.size();
  };
  Disassembly d{"", false, {0, 0}};
  if (text_segment) d = disassemble(m.value, address);
  if (!text_segment || d.text.compare(0, 6, "TETRA ") == 0) {
    std::snprintf(buf, sizeof buf, "TETRA #%08x", m.value);
    out += buf;
    std::string chars = chars_of(m.value);
    if (!chars.empty()) {
      note();
      out += chars;
    }
  } else {
    out += d.text;
    std::uint64_t reached;
    if (l.waiting && waiting_form(a, m.value)) {
      note();
      out += "waits for an undefined symbol";
    } else if (d.relative) {
      std::string name = symbolic(l.names, octa_key(d.target));
      if (!name.empty()) {
        note();
        out += "<" + name + ">";
      }
    } else if (base_address(l.f, m.value, &reached)) {
      note();
      std::string name = symbolic(l.names, reached);
      out += name.empty() ? address_text(key_octa(reached)) : name;
    }
  }
  if (l.opt.line_numbers && text_segment && m.file >= 0) {
    std::string pos;
    append_position(l.f, address, m.file, m.line, pos);
    note();
    out.append(pos, 2);
  }
  out += '\n';
}

}  // namespace

namespace {

struct Listing {
  Lister l;
  std::size_t next = 0;  // the first name not yet passed
  bool first = true;
};

void list_tetra(void* context, std::uint64_t a, const MemoryTetra& m) {
  Listing& g = *static_cast<Listing*>(context);
  Lister& l = g.l;
  while (g.next < l.names.size() && l.names[g.next].first < a) g.next++;
  // Every symbol whose value lies in this tetra heads it.
  bool headed = false;
  for (; g.next < l.names.size() && l.names[g.next].first - a < 4; g.next++) {
    if (!headed && !g.first) l.o.text += '\n';
    headed = true;
    Octa v = key_octa(l.names[g.next].first);
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08x%08x <", v.hi, v.lo);
    l.o.text += buf + printable(l.names[g.next].second->name) + ">:\n";
  }
  g.first = false;
  line(l, a, m);
  l.o.spill();
}

}  // namespace

bool view_disassemble(const DumpFile& f, const DumpOptions& opt, DumpOut& o, std::string& err,
                      DumpInput* in, const DumpStream* stream) {
  Listing g{{f, opt, o, err, names_by_value(f), false, {}}};
  for (const DumpSymbol& s : f.symbols) g.l.waiting |= s.kind == SYMBOL_UNDEFINED;
  if (opt.source_lines) g.l.sources.resize(f.file_names.size());
  if (stream) return dump_stream_image(*in, f, *stream, list_tetra, &g);
  for (const auto& [a, m] : f.memory) list_tetra(&g, a, m);
  return true;
}
