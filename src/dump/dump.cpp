// The entry point of the decoder and views, callable in-process: bytes in,
// the chosen views and the fault messages out.
#include "dump/dump.h"

#include <cstdio>

namespace {

struct ViewName {
  unsigned view;
  const char* name;
};
constexpr ViewName VIEW_NAMES[] = {
    {VIEW_RECORDS, "records"}, {VIEW_MEMORY, "memory"},           {VIEW_HEX, "hex"},
    {VIEW_SYMBOLS, "symbols"}, {VIEW_DISASSEMBLE, "disassemble"}, {VIEW_SOURCE, "source"},
    {VIEW_CHECK, "check"}};

}  // namespace

void DumpOut::flush() {
  if (!file) return;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) failed = true;
  text.clear();
}

namespace {

struct RecordsTo {
  const DumpFile* f;
  DumpOut* out;
};

void take_record_line(void* c, std::size_t i, const DumpTetra& t, const DumpTetra& rec) {
  auto* to = static_cast<RecordsTo*>(c);
  record_line(*to->f, i, t, rec, *to->out);
}

void take_json_record(void* c, std::size_t i, const DumpTetra& t, const DumpTetra& rec) {
  auto* to = static_cast<RecordsTo*>(c);
  json_record(*to->f, i, t, rec, *to->out);
}

void count_carrier(void* context, std::uint64_t a, const MemoryTetra& m) {
  static_cast<CarrierCount*>(context)->take(a, m.value);
}

// The carriers of the image, read from the file again where `stream` is set
// (f.memory holds no values then); only for a file with undefined symbols.
std::size_t carriers(DumpInput& in, const DumpFile& f, const DumpStream* stream, bool& whole) {
  if (!source_needs_carriers(f)) return 0;
  CarrierCount c;
  if (stream)
    whole &= dump_stream_image(in, f, *stream, count_carrier, &c);
  else
    for (const auto& [a, m] : f.memory) c.take(a, m.value);
  return c.n;
}

}  // namespace

int dump_views(DumpInput& in, const DumpOptions& opt, DumpOut& out, std::string& err) {
  DumpFile f;
  // The records come first in every form: they are written while the
  // file is decoded, so that no view holds every tetra.
  RecordsTo to{&f, &out};
  TetraSink sink{nullptr, &to};
  int chosen = 0;
  for (const ViewName& v : VIEW_NAMES) chosen += (opt.views & v.view) != 0;
  if (opt.json) {
    json_head(opt, out);
    if (!opt.views || opt.views & VIEW_RECORDS) sink.take = take_json_record;
  } else if (opt.views & VIEW_RECORDS) {
    if (chosen > 1) out.text += "== records\n";
    sink.take = take_record_line;
  }
  const TetraSink* records = sink.take ? &sink : nullptr;
  // Only these views show the image's values all at once; the others read
  // the file again and hold what fix-ups and runs of data need.
  bool image = opt.json || (opt.views & (VIEW_MEMORY | VIEW_HEX | VIEW_SOURCE));
  DumpStream stream;
  bool whole = true;
  if (!image)
    whole = dump_decode_twice(in, f, records,
                              opt.views & (VIEW_DISASSEMBLE | VIEW_CHECK) ? &stream : nullptr,
                              opt.line_numbers || opt.source_lines);
  else if (in.file)
    whole = dump_decode_file(in.file, in.size, f, records);
  else
    dump_decode(in.data, in.size, f, records);
  if (opt.json) {
    view_json(f, opt, out);
  } else {
    for (const ViewName& v : VIEW_NAMES) {
      if (!(opt.views & v.view) || v.view == VIEW_RECORDS) continue;
      if (chosen > 1) out.text += std::string("== ") + v.name + "\n";
      switch (v.view) {
        case VIEW_MEMORY:
          view_memory(f, opt.no_lines, out);
          break;
        case VIEW_HEX:
          view_hex(f, out);
          break;
        case VIEW_SYMBOLS:
          view_symbols(f, out);
          break;
        case VIEW_DISASSEMBLE:
          whole &= view_disassemble(f, opt, out, err, &in, image ? nullptr : &stream);
          break;
        case VIEW_SOURCE:
          view_source(f, opt.file_name, out);
          break;
        default:  // VIEW_CHECK
          view_check(f, opt.file_name, out.text, carriers(in, f, image ? nullptr : &stream, whole));
      }
      out.spill();
    }
  }
  out.flush();
  in.read_failed = !whole;
  for (const DumpFault& fault : f.faults) err += fault_line("qvdump", opt.file_name, fault);
  return f.faults.empty() ? 0 : 1;
}

std::string fault_line(const char* program, const std::string& file_name, const DumpFault& fault) {
  char head[32];
  std::snprintf(head, sizeof head, ": offset 0x%x: ", fault.offset);
  return std::string(program) + ": " + printable(file_name) + head + fault.message + "\n";
}

int dump_buffer(const unsigned char* data, std::size_t size, const DumpOptions& opt,
                std::string& out, std::string& err) {
  DumpOut o;
  DumpInput in{data, size};
  int status = dump_views(in, opt, o, err);
  out += o.text;
  return status;
}
