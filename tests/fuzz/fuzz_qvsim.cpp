// libFuzzer target for the simulator: one fresh machine per input.
//
// The first byte chooses the settings, the rest is the program:
//   bit 0     the rest is raw code (tetras, run from #100 with $255 = #100)
//             rather than an object file
//   bit 1     the trace on
//   bit 2     the profile on (else the statistics) after the run
//   bit 3     run in slices of 2^k instructions, k = bits 5..7 (else 128)
//   bit 4     a memory limit of 64 KB rather than 4 MB
// Besides the sanitizers, each run checks what the simulator promises: a
// malformed object refused with qvsim's messages, a raw-code object loaded,
// a run that ends in a stop (or at the time budget) within the instruction
// and memory limits, a register stack and rA in their bounds after every
// slice, marginal registers zero, and a message that begins "qvsim: " on an
// error stop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace {

constexpr sim::u64 LIMIT = 20000;
constexpr sim::u64 TRACE_COUNT = 2000;  // keeps a traced run cheap; the rest runs untraced
constexpr sim::u64 BIG_MEMORY = 4 << 20, SMALL_MEMORY = 64 << 10;
constexpr sim::u64 CODE_START = 0x100;
// One system call may read 2^32 bytes of memory, so the instruction limit
// alone does not bound a run's time: the run is checked in slices against a
// budget, and the program's output goes to a bounded buffer, on which a long
// Fwrite fails after its first chunk.
constexpr sim::u64 MAX_SLICE = 128;
constexpr auto TIME_BUDGET = std::chrono::milliseconds(1000);
constexpr std::size_t OUTPUT_BYTES = 1 << 16;
// The trie of the one symbol Main = #100, serial 1.
constexpr std::uint32_t MAIN_SYMTAB[] = {0x203a4040, 0x10404020, 0x4d206120, 0x69026e01,
                                         0x00810000};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_qvsim: %s\n", what);
    std::abort();
  }
}

// The streams of every run: input at end of file at once, output to a
// buffer of OUTPUT_BYTES (rewound for each run), the messages and the trace
// nowhere. Opened once, never closed (Fclose only detaches).
std::FILE* null_in() {
  static std::FILE* f = std::fopen("/dev/null", "rb");
  return f;
}
std::FILE* null_out() {
  static std::FILE* f = std::fopen("/dev/null", "wb");
  return f;
}
std::FILE* bounded_out() {
  static char buffer[OUTPUT_BYTES];
  static std::FILE* f = fmemopen(buffer, sizeof buffer, "wb");
  std::rewind(f);
  return f;
}

void put_tetra(std::vector<unsigned char>& o, std::uint32_t t) {
  for (int k = 24; k >= 0; k -= 8) o.push_back(static_cast<unsigned char>(t >> k));
}

// A well-formed object around raw tetras: the code at #100, Main = #100,
// G = 255, a symbol table of Main alone (as the assembler writes it). A
// partial last tetra is padded with zeros.
std::vector<unsigned char> wrap_code(const std::uint8_t* code, std::size_t size) {
  std::vector<unsigned char> o;
  put_tetra(o, 0x98090101);  // preamble and its time stamp
  put_tetra(o, 0);
  put_tetra(o, 0x98010001);  // loc #100
  put_tetra(o, static_cast<std::uint32_t>(CODE_START));
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t t = 0;
    for (std::size_t k = 0; k < 4; k++) t = (t << 8) | (i + k < size ? code[i + k] : 0);
    if ((t >> 24) == 0x98) put_tetra(o, 0x98000001);  // quote
    put_tetra(o, t);
  }
  put_tetra(o, 0x980a00ff);  // postamble: $255 = #100
  put_tetra(o, 0);
  put_tetra(o, static_cast<std::uint32_t>(CODE_START));
  put_tetra(o, 0x980b0000);  // symtab
  for (std::uint32_t t : MAIN_SYMTAB) put_tetra(o, t);
  put_tetra(o, 0x980c0000 | static_cast<std::uint32_t>(std::size(MAIN_SYMTAB)));  // end
  return o;
}

bool starts_with(const std::string& s, const char* head) {
  return s.compare(0, std::char_traits<char>::length(head), head) == 0;
}

// Every line of a refusal is one of qvsim's messages.
void check_refusal(const std::string& error) {
  check(!error.empty() && error.back() == '\n', "a refused object without a message");
  for (std::size_t at = 0; at < error.size(); at = error.find('\n', at) + 1)
    check(starts_with(error.substr(at), "qvsim: "), "a refusal line not from qvsim");
}

void check_state(const sim::Sim& s, sim::u64 memory) {
  using namespace sim;
  u64 L = sim_get_special(s, rL), G = sim_get_special(s, rG);
  u64 O = sim_get_special(s, rO), S = sim_get_special(s, rS);
  check(s.instructions <= s.limit, "more instructions than the limit");
  check(mem_bytes_touched(s) <= memory + PAGE_BYTES, "more memory than the limit");
  check(L <= G && G >= 32 && G <= 255, "rL or rG out of bounds");
  // rS <= rO modulo 2^64: an UNSAVE of a context near address 0 moves the
  // stack across it (the corpus keeps such a case: finding-unsave-stack-wraps-past-zero).
  check(S % 8 == 0 && O % 8 == 0, "rS or rO unaligned");
  check((O - S) / 8 + L <= 255, "rS above rO, or the register ring holds more than 255");
  check(sim_get_special(s, rA) < (u64{1} << 18), "rA has bits above 17");
  for (u64 k = L; k < G; k++) check(sim_get_reg(s, static_cast<unsigned>(k)) == 0, "a marginal register not zero");
}

// File names of the object become names that cannot be opened, so that the
// profile never reads a host file the input chose (/dev/stdin would hang).
void hide_sources(sim::Sim& s) {
  for (std::size_t k = 0; k < s.file_names.size(); k++)
    if (!s.file_names[k].empty()) s.file_names[k] = "/nonexistent/fuzz-" + std::to_string(k);
}

// The stop, or STOP_NONE when the time budget ends the run first.
sim::Stop run(sim::Sim& s, unsigned flags, sim::u64 memory) {
  sim::u64 steps = (flags & 8) ? sim::u64{1} << (flags >> 5) : MAX_SLICE;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    sim::Stop stop = sim::sim_run(s, steps);
    check_state(s, memory);
    if (stop != sim::STOP_NONE) return stop;
    check(s.instructions < s.limit, "STOP_NONE at the limit");
    if (std::chrono::steady_clock::now() - start > TIME_BUDGET) return stop;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  unsigned flags = data[0];
  bool raw = flags & 1;
  std::vector<unsigned char> object;
  const unsigned char* bytes = data + 1;
  std::size_t length = size - 1;
  if (raw) {
    object = wrap_code(data + 1, size - 1);
    bytes = object.data();
    length = object.size();
  }

  auto s = std::make_unique<sim::Sim>();
  s->object_name = "fuzz.qvo";
  s->no_host_files = true;
  s->limit = LIMIT;
  sim::u64 memory = (flags & 16) ? SMALL_MEMORY : BIG_MEMORY;
  s->mem.limit_pages = memory / sim::PAGE_BYTES;
  s->err = null_out();
  std::string error;
  if (!sim::sim_load(*s, bytes, length, {"fuzz.qvo", "a"}, error)) {
    check(!raw, "the wrapped raw code was refused");
    check_refusal(error);
    return 0;
  }
  check(error.empty(), "a message from a load that succeeded");
  check_state(*s, memory);

  s->trace = flags & 2;
  s->trace_count = TRACE_COUNT;
  s->profile = flags & 4;
  std::FILE* out = bounded_out();
  sim::sim_open_standard(*s, null_in(), out, out);
  sim::Stop stop = run(*s, flags, memory);
  sim::sim_close_all(*s);

  // No breakpoints are set: the stops are these, or the time budget.
  check(stop == sim::STOP_NONE || stop == sim::STOP_HALT || stop == sim::STOP_LIMIT ||
            stop == sim::STOP_ERROR,
        "sim_run returned another stop");
  check(stop != sim::STOP_NONE || s->instructions < s->limit, "no stop at the limit");
  check(stop != sim::STOP_LIMIT || s->instructions == s->limit, "STOP_LIMIT before the limit");
  check(stop != sim::STOP_ERROR || starts_with(s->message, "qvsim: "),
        "an error stop without a qvsim message");
  check(stop == sim::STOP_ERROR || s->message.empty(), "a message without an error stop");
  (void)sim::location_text(*s, s->pc);
  if (s->profile) {
    hide_sources(*s);
    sim::sim_print_profile(*s);
  } else {
    sim::sim_print_stats(*s);
  }
  return 0;
}
