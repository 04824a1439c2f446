// qvsim: runs an object file. A simulated machine is one plain record, Sim:
// its sparse memory, the general registers as a ring of locals plus the
// globals, the special registers, the file handles of the system calls, the
// cost counters and what the trace and the profile keep. Two machines can
// live in one process.
//
// Owns: the Sim record and everything in it.
// Touches: qvdump's decoder (to load an object by the loader's rule), the
// disassembler (for messages and the trace) and the floating-point
// functions of sim/float.h; nothing of the assembler's state.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

// Special register numbers.
enum : int {
  rB, rD, rE, rH, rJ, rM, rR, rBB, rC, rN, rO, rS, rI, rT, rTT, rK,
  rQ, rU, rV, rG, rL, rA, rF, rP, rW, rX, rY, rZ, rWW, rXX, rYY, rZZ
};

// Arithmetic events as rA's bits 0-7 (the enable bit of each is 8 higher).
constexpr unsigned EV_X = 0x01, EV_Z = 0x02, EV_U = 0x04, EV_O = 0x08, EV_I = 0x10, EV_W = 0x20,
                   EV_V = 0x40, EV_D = 0x80;

constexpr u64 DATA_SEGMENT = 0x2000000000000000, POOL_SEGMENT = 0x4000000000000000,
              STACK_SEGMENT = 0x6000000000000000;

// Memory: pages of 512 octabytes in host order, made on the first store.
// Reading an untouched address gives zero and makes nothing.
constexpr int PAGE_SHIFT = 12;
constexpr u64 PAGE_BYTES = u64{1} << PAGE_SHIFT;
struct Page {
  u64 octa[PAGE_BYTES / 8];
};
constexpr int PAGE_CACHE = 64;  // direct-mapped cache of page lookups
struct Memory {
  std::unordered_map<u64, std::unique_ptr<Page>> pages;  // by page number
  u64 cache_key[PAGE_CACHE]{};
  Page* cache_page[PAGE_CACHE]{};
  u64 limit_pages = ~u64{0};     // --memory-limit
  bool over_limit = false;       // a store needed a page past the limit
  std::unique_ptr<Page> scratch;  // takes that store; the run stops before it is read
};

// A host file behind one of the 256 handles.
constexpr int MODE_TEXT_READ = 0, MODE_TEXT_WRITE = 1, MODE_BINARY_READ = 2,
              MODE_BINARY_WRITE = 3, MODE_BINARY_READ_WRITE = 4;
struct Handle {
  std::FILE* file = nullptr;  // null: closed
  bool owned = false;         // false for the simulator's own standard streams
  bool readable = false, writable = false;
  int last = 0;  // 1 after a read, 2 after a write: a switch repositions first
};

// Where a loaded tetra came from, for messages, the trace and the profile.
struct SourcePos {
  u64 address;
  int file, line;  // -1, 0: not known
};

// Why sim_run returned.
enum Stop : int {
  STOP_NONE,     // still running (the step budget was used up)
  STOP_HALT,     // TRAP 0,Halt,0
  STOP_LIMIT,    // the instruction limit
  STOP_ERROR,    // an illegal, privileged or unknown instruction; see `message`
  STOP_BREAK,    // @ reached a breakpoint; the instruction there has not run
};

// A subroutine call the debugger keeps: where the PUSHJ or PUSHGO was and
// the rO of the frame it made.
struct Call {
  u64 at;
  u64 frame;
};

struct Sim {
  // Registers as the program sees them: r[0..rL-1] the current frame's
  // locals, r[rL..rG-1] the marginal ones (kept zero), r[rG..255] the
  // globals. The frames below are in the ring: the octabyte that belongs to
  // address a (rS <= a < rO) is ring[(a/8) mod 256]; rS is where the ring's
  // oldest octabyte goes to memory when all 256 places are needed.
  u64 r[256]{};
  u64 ring[256]{};
  u64 sp[32]{};  // special registers; rL, rG, rO, rS, rC, rU, rI live below
  unsigned L = 0, G = 255;
  u64 O = STACK_SEGMENT, S = STACK_SEGMENT;
  u64 pc = 0;  // @

  Memory mem;
  Handle handles[256];
  bool no_host_files = false;  // Fopen always fails (a sandboxed run, such as fuzzing)

  // The debugger's: addresses to stop at (sorted), and the calls under way
  // when `record_calls` is set (at most MAX_CALLS of the innermost).
  std::vector<u64> breakpoints;
  bool record_calls = false;
  std::vector<Call> calls;
  static constexpr std::size_t MAX_CALLS = std::size_t{1} << 20;

  // Counters: instructions, mems and oops; rC, rU and rI are read off them.
  u64 instructions = 0, mems = 0, oops = 0, good_guesses = 0, bad_guesses = 0;
  u64 limit = ~u64{0};  // --limit
  u64 check_at = 0;     // the count at which the loop next looks at its stops
  unsigned pending_resume = 0;  // RESUME's instruction in rX waits: resume code + 1

  // What the loader found.
  std::vector<SourcePos> positions;      // sorted by address
  std::vector<std::string> file_names;   // by file number
  std::vector<std::pair<std::string, u64>> symbols;  // defined values, table order
  std::string object_name;               // as given on the command line

  // Output of the run.
  std::FILE* err = stderr;  // warnings, messages, trace, profile, statistics
  std::string message;      // STOP_ERROR: the whole message line

  // Trace (-t) and profile (--profile).
  bool trace = false;
  u64 trace_from = 0;       // start tracing when @ reaches it (trace_armed false)
  bool trace_armed = true;  // false: wait for trace_from
  u64 trace_count = ~u64{0};
  bool profile = false;
  std::unordered_map<u64, std::unique_ptr<struct ProfilePage>> profile_pages;  // by page number

  // Set during a traced instruction: the stores it made and a trip it took.
  struct TraceStore {
    u64 address;
    int width;
    u64 value;
  };
  std::vector<TraceStore> trace_stores;
  bool tracing_now = false;  // this instruction is traced
  u64 trace_at = 0;
  u32 trace_inst = 0;
  u64 trace_before[256 + 32]{};  // the registers as the program saw them before it
  bool trace_trip = false;
  u64 trace_trip_to = 0;
};

// Per instruction of a code page: how often it ran and what it cost.
struct ProfilePage {
  u64 runs[PAGE_BYTES / 4]{};
  u64 mems[PAGE_BYTES / 4]{};
  u64 oops[PAGE_BYTES / 4]{};
};

// Memory access (addresses as the program gives them; the alignment rule
// is applied here). Loads never allocate.
u64 mem_load8(Sim& s, u64 a);
u32 mem_load4(Sim& s, u64 a);
unsigned mem_load2(Sim& s, u64 a);
unsigned mem_load1(Sim& s, u64 a);
void mem_store8(Sim& s, u64 a, u64 v);
void mem_store4(Sim& s, u64 a, u32 v);
void mem_store2(Sim& s, u64 a, unsigned v);
void mem_store1(Sim& s, u64 a, unsigned v);
void mem_read_bytes(Sim& s, u64 a, unsigned char* out, std::size_t n);  // wraps past 2^64
void mem_write_bytes(Sim& s, u64 a, const unsigned char* in, std::size_t n);
u64 mem_bytes_touched(const Sim& s);  // pages made, in bytes

// Loads the object file's bytes by the loader's rule and sets up the
// start-up state (default trip handlers, arguments, the saved context and
// its UNSAVE). On a malformed file returns false with qvdump's messages in
// `error`, one per line.
bool sim_load(Sim& s, const unsigned char* data, std::size_t size,
              const std::vector<std::string>& args, std::string& error);

// Runs until a stop or until `steps` more instructions have run.
Stop sim_run(Sim& s, u64 steps = ~u64{0});

// The system call of TRAP 0,Y,Z (Y <= 10, Y = Halt excepted): the result
// for $255. Reads the parameter block at $255 where the call has one.
u64 sim_syscall(Sim& s, int y, int z, u64 r255);
void sim_close_all(Sim& s);  // flushes and closes the program's files
// Handles 0-2 on the simulator's own streams (TextRead, TextWrite,
// TextWrite); Fclose and Fopen detach them and never close them on the host.
void sim_open_standard(Sim& s, std::FILE* in, std::FILE* out, std::FILE* err);

// Register access as the program sees it.
u64 sim_get_reg(const Sim& s, unsigned k);
u64 sim_get_special(const Sim& s, unsigned k);
// $k := v as an instruction writes it: a marginal $k becomes local first.
void sim_set_reg(Sim& s, unsigned k, u64 v);

// "qvsim: OBJ: #LOC (FILE:LINE): ", the start of a message about `address`.
std::string location_text(const Sim& s, u64 address);
// Where the next instruction stands: @, or before rW for RESUME's waiting one.
u64 sim_next_location(const Sim& s);

// "file:line" of the tetra at `address`, or "" when the object does not say.
std::string sim_position(const Sim& s, u64 address);

// The profile and the statistics, written to s.err after a run.
void sim_print_profile(Sim& s);
void sim_print_stats(Sim& s);

}  // namespace sim
