// qvsim's debugger core: what `qvsim -i` and a Debug Adapter Protocol
// server both need. Locations (symbols, addresses, file:line), numbered
// breakpoints and watchpoints, stepping, next over a call, finish, continue,
// expressions and their values, setting registers and memory, the frames of
// the register stack, source lines and disassembly. No text of a dialogue
// is made here beyond what both front ends show the same way.
//
// Owns: the Debugger record (breakpoints, watchpoints, the source cache).
// Touches: the Sim it is given: s.breakpoints (kept sorted from the
// breakpoints here), s.record_calls and s.calls, registers and memory.
#pragma once
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/sim.h"

namespace sim {

struct Breakpoint {
  int number;
  u64 address;
  std::string where;  // as the user gave it, resolved: "prog.qvs:12", "Loop", "#100"
};

// M1..M8[address]: stops the run after the instruction that changed it.
struct Watchpoint {
  int number;
  int width;  // 1, 2, 4, 8
  u64 address;  // aligned to the width
  u64 value;    // as last seen
};

struct SourceText {
  bool readable = false;
  std::vector<std::string> lines;
};

struct Debugger {
  Sim* s = nullptr;
  std::vector<Breakpoint> breaks;
  std::vector<Watchpoint> watches;
  int next_number = 1;  // breakpoints and watchpoints share the numbers
  Stop ended = STOP_NONE;  // STOP_HALT, STOP_LIMIT or STOP_ERROR once the run is over
  int current_file = -1;   // for a bare line number: the file of @, or of the last location
  u64 start_o = 0;         // rO of the frame the program started in
  std::map<int, SourceText> sources;                 // by file number, read on first use
  std::map<std::pair<int, int>, u64> line_code;      // (file, line) -> its lowest code address
  std::vector<std::pair<u64, std::string>> labels;   // symbols at loaded addresses, sorted
  // Set from another thread (a pause request): a run stops within a few
  // thousand instructions with REASON_PAUSE.
  std::atomic<bool> pause{false};
};

void debug_init(Debugger& d, Sim& s);

// ------------------------------------------------------------ locations

struct Location {
  bool ok = false;
  u64 address = 0;
  int file = -1, line = 0;  // the line the address is on (0: none)
  std::string where;        // resolved text: "prog.qvs:12", "Loop", "#0000000000000100"
  std::string note;         // "line 5 has no code; using line 7", or ""
  std::string error;        // when !ok
};

// A symbol, `*EXPR` (an address: `*#100`, `*256`, `*Loop+8`), `#hex`,
// `file:line`, or `line` in the current file. A line with no code moves to
// the next line of the file that has code, and `note` says so.
// With `need_code` false a line is taken as it is (for listing it): then
// `address` is 0 and only `file` and `line` count.
Location debug_resolve(Debugger& d, std::string_view text, bool need_code = true);
// The file and line of the code at `address` (file -1 when not known).
std::pair<int, int> debug_line_of(const Debugger& d, u64 address);

// ------------------------------------------------------------ break and watch

int debug_add_break(Debugger& d, const Location& loc);  // its number
bool debug_delete(Debugger& d, int number);             // a breakpoint or watchpoint
void debug_delete_all(Debugger& d);
const Breakpoint* debug_break_at(const Debugger& d, u64 address);
int debug_add_watch(Debugger& d, int width, u64 address);

// ------------------------------------------------------------ running

enum Reason : int {
  REASON_STEP,        // the steps, next or finish are done
  REASON_BREAKPOINT,  // `number`
  REASON_WATCH,       // `number`, `old_value`, `new_value`, changed by the one at `changed_at`
  REASON_PAUSE,
  REASON_END,         // the run is over: d.ended says how (or it was already over)
};

struct Event {
  Reason reason = REASON_STEP;
  int number = 0;
  u64 old_value = 0, new_value = 0, changed_at = 0;
};

// Each runs at least one instruction (unless the run is over) and stops at
// breakpoints, watchpoints, a pause request and the end of the run.
Event debug_step(Debugger& d, u64 n);
Event debug_next(Debugger& d);    // a PUSHJ or PUSHGO and all it calls, else one step
Event debug_finish(Debugger& d);  // until the current frame has been popped
Event debug_continue(Debugger& d);
// The first run of a session: like continue, but a breakpoint at the very
// first instruction stops it before anything runs (a client's breakpoint
// on Main's line).
Event debug_launch(Debugger& d);
bool debug_in_call(const Debugger& d);  // false: finish has nothing to finish
// The run's exit status as without the debugger: 0 halt, 3 limit, 4 error.
int debug_status(Stop ended);

// ------------------------------------------------------------ expressions

// A value; `width` is 8 but for M1, M2, M4 (which it is zero-extended from).
struct Value {
  bool ok = false;
  u64 v = 0;
  int width = 8;
  bool label = false;  // a symbol whose value is an address the object loaded
  std::string error;
};

// `$k`, `rX`, `M1[e]`..`M8[e]`, a symbol, `@`, a decimal number, `#hex`,
// `(e)`, unary `-`, and sums and differences of these.
Value debug_eval(Debugger& d, std::string_view text);

// A value as hex (2*width digits), signed and unsigned decimal, and a
// float: binary64 for a width of 8, binary32 for 4, none below.
struct Formatted {
  std::string hex, sdec, udec, flt;
};
Formatted debug_format(u64 v, int width);
// "#hhhh  signed  unsigned  float": the pieces above in one line.
std::string debug_format_line(u64 v, int width);

// "Mn[e]" (n 1, 2, 4, 8): the width and the address (aligned), else an error.
bool debug_memory_ref(Debugger& d, std::string_view text, int* width, u64* address,
                      std::string* error);

// `set`: "$k", "rX" (the ones a PUT may set, with PUT's checks) or
// "Mn[e]". Returns "" or the error.
std::string debug_set(Debugger& d, std::string_view target, u64 value);

// ------------------------------------------------------------ frames, source, code

struct Frame {
  u64 pc;       // the instruction about to run (innermost) or the PUSHJ/PUSHGO
  u64 frame_o;  // rO of the frame
  int file, line;
  std::string function;  // "Sub", "Sub+8", or "" with no label below it
};
// Innermost first; the outermost is the frame the program started in.
std::vector<Frame> debug_frames(const Debugger& d);

// The local registers of frame `k` of debug_frames: $0..$(rL-1) for the
// innermost; for a caller, the registers its PUSHJ or PUSHGO hid, below
// the hole (they are in the ring, or in memory once spilled).
std::vector<u64> debug_frame_locals(Debugger& d, std::size_t k);

// The label at or below `address` as "Label" or "Label+offset", or "".
std::string debug_function(const Debugger& d, u64 address);

// The source of file number `file`: as named in the object, else beside
// the object file. Null when it cannot be read.
const std::vector<std::string>* debug_source(Debugger& d, int file);
std::string debug_file_name(const Debugger& d, int file);  // "" when unknown

// "#LLLLLLLLLLLLLLLL file:line  TTTTTTTT  DISASSEMBLY" ("?" for no position).
std::string debug_instruction(Debugger& d, u64 address);

// The name of special register k, or null.
const char* debug_special_name(unsigned k);
int debug_special_number(std::string_view name);  // -1 when none

// ------------------------------------------------------------ the REPL

// `qvsim -i` (interactive.cpp): commands from `in`, the dialogue on `out`.
// Returns the exit status: the run's (0, 3, 4) once it is over, else 0.
int debug_interactive(Sim& s, std::FILE* in, std::FILE* out);

}  // namespace sim
