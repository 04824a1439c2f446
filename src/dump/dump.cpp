// The entry point of the decoder and views, callable in-process: bytes in,
// the chosen views and the fault messages out. Also the disassembly view.
#include "dump/dump.h"

#include <cstdio>

namespace {

constexpr std::uint64_t DATA_SEGMENT = 0x2000000000000000ull;

struct ViewName {
  unsigned view;
  const char* name;
};
constexpr ViewName VIEW_NAMES[] = {{VIEW_RECORDS, "records"}, {VIEW_MEMORY, "memory"},
                                   {VIEW_SYMBOLS, "symbols"}, {VIEW_DISASSEMBLE, "disassemble"},
                                   {VIEW_SOURCE, "source"},   {VIEW_CHECK, "check"}};

}  // namespace

// The symbol that names a relative target, for the trailing comment.
static const DumpSymbol* target_name(
    const std::multimap<std::uint64_t, const DumpSymbol*>& by_value, Octa target) {
  auto it = by_value.find(octa_key(target));
  return it == by_value.end() ? nullptr : it->second;
}

void view_disassemble(const DumpFile& f, DumpOut& o) {
  std::string& out = o.text;
  auto by_value = symbols_by_value(f);
  char buf[48];
  for (const auto& [a, m] : f.memory) {
    Octa address = key_octa(a);
    std::snprintf(buf, sizeof buf, "%08x%08x: %08x  ", address.hi, address.lo, m.value);
    out += buf;
    if (a >= DATA_SEGMENT) {
      std::snprintf(buf, sizeof buf, "TETRA #%08x\n", m.value);
      out += buf;
      o.spill();
      continue;
    }
    Disassembly d = disassemble(m.value, address);
    out += d.text;
    if (d.relative)
      if (const DumpSymbol* s = target_name(by_value, d.target)) out += "  % " + printable(s->name);
    out += '\n';
    o.spill();
  }
}

void DumpOut::flush() {
  if (!file) return;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) failed = true;
  text.clear();
}

int dump_views(const unsigned char* data, std::size_t size, const DumpOptions& opt, DumpOut& out,
               std::string& err) {
  DumpFile f;
  dump_decode(data, size, f);
  if (opt.json) {
    view_json(f, opt, out);
  } else {
    int chosen = 0;
    for (const ViewName& v : VIEW_NAMES) chosen += (opt.views & v.view) != 0;
    for (const ViewName& v : VIEW_NAMES) {
      if (!(opt.views & v.view)) continue;
      if (chosen > 1) out.text += std::string("== ") + v.name + "\n";
      switch (v.view) {
        case VIEW_RECORDS:
          view_records(f, out);
          break;
        case VIEW_MEMORY:
          view_memory(f, out);
          break;
        case VIEW_SYMBOLS:
          view_symbols(f, out);
          break;
        case VIEW_DISASSEMBLE:
          view_disassemble(f, out);
          break;
        case VIEW_SOURCE:
          view_source(f, opt.file_name, out.text);
          break;
        default:  // VIEW_CHECK
          view_check(f, opt.file_name, out.text);
      }
      out.spill();
    }
  }
  out.flush();
  for (const DumpFault& fault : f.faults) {
    char head[32];
    std::snprintf(head, sizeof head, ": offset 0x%x: ", fault.offset);
    err += "qvdump: " + printable(opt.file_name) + head + fault.message + "\n";
  }
  return f.faults.empty() ? 0 : 1;
}

int dump_buffer(const unsigned char* data, std::size_t size, const DumpOptions& opt,
                std::string& out, std::string& err) {
  DumpOut o;
  int status = dump_views(data, size, opt, o, err);
  out += o.text;
  return status;
}
