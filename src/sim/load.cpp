// Loading: qvdump's decoder reads the object by the loader's rule (every
// tetra and fix-up combined with memory by exclusive or); this copies its
// image into the machine and sets up the state a program starts in.
#include "dump/dump.h"
#include "sim/run.h"
#include "sim/sim.h"

namespace sim {

namespace {

constexpr u32 DEFAULT_HANDLER[3] = {0x00000001, 0xFEFF0000, 0xF9000000};  // TRAP 0,Halt,1; GET $255,rB; RESUME

// A handler of three tetras at #00, #10, ..., #80 wherever the object put
// nothing into any of them, so that a trip without a handler is reported.
void install_handlers(Sim& s, const DumpFile& f) {
  for (u64 h = 0; h <= 0x80; h += 0x10) {
    bool written = false;
    for (u64 k = 0; k < 3; k++) written |= f.memory.count(h + 4 * k) != 0;
    if (written) continue;
    for (u64 k = 0; k < 3; k++) mem_store4(s, h + 4 * k, DEFAULT_HANDLER[k]);
  }
}

// argv in the pool segment: the pointers, a null, then the strings, each
// padded with at least one zero byte to a multiple of 8.
u64 store_arguments(Sim& s, const std::vector<std::string>& args) {
  u64 n = args.size(), p = POOL_SEGMENT, at = p + 8 * (n + 2);
  for (u64 k = 0; k < n; k++) {
    mem_store8(s, p + 8 + 8 * k, at);
    const std::string& a = args[k];
    for (std::size_t i = 0; i < a.size(); i++)
      mem_store1(s, at + i, static_cast<unsigned char>(a[i]));
    at += 8 * (a.size() / 8 + 1);
  }
  mem_store8(s, p + 8 + 8 * n, 0);
  mem_store8(s, p, at);
  return n;
}

// The context an UNSAVE at start-up takes: argc, argv and rL = 2 as the
// frame, the postamble's globals, zero specials, and rG on top.
u64 store_context(Sim& s, const DumpFile& f, u64 argc) {
  u64 a = STACK_SEGMENT;
  mem_store8(s, a, argc);
  mem_store8(s, a + 8, POOL_SEGMENT + 8);
  mem_store8(s, a + 16, 2);
  a += 24;
  for (int j = f.g; j < 256; j++, a += 8) {
    const Octa& r = f.registers[j];
    mem_store8(s, a, (u64{r.hi} << 32) | r.lo);
  }
  a += 8 * 12;
  mem_store8(s, a, u64(static_cast<unsigned>(f.g)) << 56);
  return a;
}

void keep_positions(Sim& s, const DumpFile& f) {
  s.positions.reserve(f.memory.size());
  for (const auto& [key, m] : f.memory) s.positions.push_back({key, m.file, m.line});
  s.file_names = f.file_names;
  for (const DumpSymbol& sym : f.symbols)
    if (sym.kind == SYMBOL_VALUE && sym.named)
      s.symbols.emplace_back(sym.name, (u64{sym.value.hi} << 32) | sym.value.lo);
}

}  // namespace

bool sim_load(Sim& s, const unsigned char* data, std::size_t size,
              const std::vector<std::string>& args, std::string& error) {
  DumpFile f;
  dump_decode(data, size, f);
  if (f.faults.empty() && f.g < 32) f.faults.push_back({0, "REC_POSTAMBLE with G below 32"});
  if (!f.faults.empty()) {
    for (const DumpFault& fault : f.faults) error += fault_line("qvsim", s.object_name, fault);
    return false;
  }
  for (const auto& [key, m] : f.memory) mem_store4(s, key, m.value);
  if (s.mem.over_limit) {
    error += "qvsim: " + printable(s.object_name) + ": the object needs more memory than the limit\n";
    return false;
  }
  install_handlers(s, f);
  u64 argc = store_arguments(s, args);
  u64 top = store_context(s, f, argc);
  keep_positions(s, f);
  s.sp[rN] = 0x0100000000000000;
  s.sp[rT] = 0x8000000500000000;
  s.sp[rTT] = 0x8000000600000000;
  s.sp[rV] = 0x369C200400000000;
  s.O = s.S = STACK_SEGMENT;
  sim_unsave(s, top);  // cannot fail: G is at least 32
  s.pc = s.r[255] & ~u64{3};
  if (s.mem.over_limit) {  // the arguments or the saved context found no room
    error += "qvsim: " + printable(s.object_name) + ": the object needs more memory than the limit\n";
    return false;
  }
  return true;
}

}  // namespace sim
