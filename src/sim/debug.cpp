// The debugger core. Stepping goes through sim_run: a run without
// watchpoints and without a frame to wait for goes at full speed in chunks
// (the engine stops at breakpoints itself); otherwise it goes one
// instruction at a time and looks after each. Nothing here is on the path
// of a run without the debugger.
#include "sim/debug.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <tuple>

#include "dump/dump.h"
#include "symbols/symbols.h"

namespace sim {

namespace {

// Bounds how long a full-speed run can ignore a pause. A count of 3000000 with no other stop goes
// to sim_run as 1048576, 1048576 and 902848 instructions, with one look at the pause flag before
// each.
constexpr u64 CHUNK = u64{1} << 20;  // instructions between looks at a pause request

std::string hex16(u64 v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "#%016" PRIx64, v);
  return buf;
}

// Finds the entry for the tetrabyte that holds `address`, so #102 finds an entry at #100. The
// binary search needs s.positions sorted by address. Null means that nothing is recorded for
// exactly that tetrabyte; the nearest entry is not used instead.
const SourcePos* position_of(const Sim& s, u64 address) {
  address &= ~u64{3};
  auto it = std::lower_bound(s.positions.begin(), s.positions.end(), address,
                             [](const SourcePos& p, u64 a) { return p.address < a; });
  if (it == s.positions.end() || it->address != address) return nullptr;
  return &*it;
}

// The check to make before indexing file_names: a file number may be negative or past the table,
// and an entry with an empty name also counts as unknown.
bool known_file(const Sim& s, int file) {
  return file >= 0 && static_cast<std::size_t>(file) < s.file_names.size() &&
         !s.file_names[static_cast<std::size_t>(file)].empty();
}

std::string_view trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
  return t;
}

bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number that fits 64 bits.
bool decimal(std::string_view t, u64* out) {
  if (!all_digits(t)) return false;
  u64 v = 0;
  for (char c : t) {
    u64 digit = static_cast<u64>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a last digit of 5
    // gives the largest u64 and passes, while a 6 is refused. On failure *out is left as it was.
    if (v > (~u64{0} - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// A leading ':' is dropped before the comparison, so `:Main` and `Main` find the same symbol. The
// result points into s.symbols and must not be kept across a change to that table.
const u64* symbol_value(const Sim& s, std::string_view name) {
  if (!name.empty() && name[0] == ':') name.remove_prefix(1);
  for (const auto& [n, v] : s.symbols)
    if (n == name) return &v;
  return nullptr;
}

// Rebuilds the engine's address list from d.breaks, and has to follow each change to them. Two
// breakpoints may share an address: the engine gets it once, and since the list is rebuilt rather
// than edited, deleting one of them keeps the other working.
void sync_breakpoints(Debugger& d) {
  std::vector<u64>& b = d.s->breakpoints;
  b.clear();
  for (const Breakpoint& x : d.breaks) b.push_back(x.address);
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
}

u64 load(Sim& s, int width, u64 a) {
  switch (width) {
    case 1: return mem_load1(s, a);
    case 2: return mem_load2(s, a);
    case 4: return mem_load4(s, a);
    default: return mem_load8(s, a);
  }
}

void store(Sim& s, int width, u64 a, u64 v) {
  switch (width) {
    case 1: mem_store1(s, a, static_cast<unsigned>(v & 0xff)); break;
    case 2: mem_store2(s, a, static_cast<unsigned>(v & 0xffff)); break;
    case 4: mem_store4(s, a, static_cast<u32>(v)); break;
    default: mem_store8(s, a, v); break;
  }
}

// Bytes from 0x80 up are accepted so that names may hold UTF-8 text. A digit may not come first,
// which lets the parser tell a number from a name by one character.
bool name_char(char c, bool first) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80 ||
         (!first && u >= '0' && u <= '9');
}

}  // namespace

// ------------------------------------------------------------ set-up

void debug_init(Debugger& d, Sim& s) {
  d.s = &s;
  // The call record is what debug_frames and debug_in_call read, so it has to be switched on
  // before the program runs.
  s.record_calls = true;
  // The outermost frame has no caller entry to give its rO, so debug_frames takes it from here.
  // This assumes that debug_init is called before the first instruction.
  d.start_o = s.O;
  for (const SourcePos& p : s.positions) {
    if (p.address >= DATA_SEGMENT || p.line <= 0 || !known_file(s, p.file)) continue;
    d.line_code.emplace(std::make_pair(p.file, p.line), p.address);  // positions are sorted: the lowest stays
  }
  // A symbol becomes a label only if its value falls in a tetrabyte with a recorded position. This
  // leaves out symbols whose values are plain numbers rather than places in the program.
  for (const auto& [name, value] : s.symbols)
    if (position_of(s, value)) d.labels.emplace_back(value, name);
  // The sort is stable so that symbols sharing an address stay in table order; debug_function
  // relies on this to choose the first of them.
  std::stable_sort(d.labels.begin(), d.labels.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  d.current_file = debug_line_of(d, s.pc).first;
}

// The pair {-1, 0} stands for no usable line: no position, a line number below 1 or an unknown
// file. Callers test the file number for being negative.
std::pair<int, int> debug_line_of(const Debugger& d, u64 address) {
  const SourcePos* p = position_of(*d.s, address);
  if (!p || p->line <= 0 || !known_file(*d.s, p->file)) return {-1, 0};
  return {p->file, p->line};
}

std::string debug_file_name(const Debugger& d, int file) {
  return known_file(*d.s, file) ? d.s->file_names[static_cast<std::size_t>(file)] : "";
}

// Reads a file at the first request and keeps the result in d.sources, failures included, so an
// unreadable file is not tried again. Null means unknown or unreadable; an empty file gives an
// empty list.
const std::vector<std::string>* debug_source(Debugger& d, int file) {
  if (!known_file(*d.s, file)) return nullptr;
  auto [it, fresh] = d.sources.try_emplace(file);
  SourceText& t = it->second;
  if (fresh) {
    const std::string& name = d.s->file_names[static_cast<std::size_t>(file)];
    std::ifstream in(name, std::ios::binary);
    const std::string& obj = d.s->object_name;
    std::size_t slash = obj.rfind('/');
    // A relative name that does not open from the working directory is tried beside the object
    // file. With the object `out/a.mmo`, the name `a.mms` is tried as `out/a.mms`. A successful
    // open also clears the failed state of the stream.
    if (!in && slash != std::string::npos && name[0] != '/')
      in.open(obj.substr(0, slash + 1) + name, std::ios::binary);
    t.readable = static_cast<bool>(in);
    std::string l;
    while (t.readable && std::getline(in, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      t.lines.push_back(l);
    }
  }
  return t.readable ? &t.lines : nullptr;
}

// ------------------------------------------------------------ locations

namespace {

Location at_address(Debugger& d, u64 a, std::string where) {
  Location loc;
  loc.ok = true;
  // Instructions are tetrabytes, so the two low bits are dropped: #103 becomes #100. A breakpoint
  // left at an unaligned address would not match a pc.
  loc.address = a & ~u64{3};
  std::tie(loc.file, loc.line) = debug_line_of(d, loc.address);
  loc.where = std::move(where);
  return loc;
}

Location at_line(Debugger& d, int file, u64 line, bool need_code) {
  Location loc;
  std::string name = debug_file_name(d, file);
  const std::vector<std::string>* text = debug_source(d, file);
  if (line == 0) {
    loc.error = "line numbers start at 1";
    return loc;
  }
  // This check needs the text. When the source cannot be read, the line is judged only by the
  // table of lines with code.
  if (text && line > text->size()) {
    loc.error = "line " + std::to_string(line) + " is past the end of " + name + " (" +
                std::to_string(text->size()) + " lines)";
    return loc;
  }
  // Line numbers in the tables are int, so a larger one is clamped rather than converted to some
  // unrelated or negative value.
  int l = line > 0x7fffffff ? 0x7fffffff : static_cast<int>(line);
  if (!need_code) {
    loc.ok = true;
    loc.file = file;
    loc.line = l;
    loc.where = name + ":" + std::to_string(l);
    return loc;
  }
  auto it = d.line_code.lower_bound({file, l});
  if (it == d.line_code.end() || it->first.first != file) {
    loc.error = "no code at or after line " + std::to_string(line) + " of " + name;
    return loc;
  }
  loc = at_address(d, it->second, name + ":" + std::to_string(it->first.second));
  if (it->first.second != l)
    loc.note = "line " + std::to_string(line) + " has no code; using line " +
               std::to_string(it->first.second);
  // Only a successful lookup that needed code moves the current file; a bare line number typed
  // later refers to it.
  d.current_file = file;
  return loc;
}

// A file of the object by its name as recorded, or by its last component.
int file_named(const Debugger& d, std::string_view name) {
  // Exact names are tried over the whole table before last components, so a file recorded as
  // `a.mms` wins over an earlier `lib/a.mms`. Among equal last components the lowest number wins.
  const std::vector<std::string>& names = d.s->file_names;
  for (std::size_t k = 0; k < names.size(); k++)
    if (!names[k].empty() && names[k] == name) return static_cast<int>(k);
  for (std::size_t k = 0; k < names.size(); k++) {
    std::string_view n = names[k];
    std::size_t slash = n.rfind('/');
    if (!n.empty() && slash != std::string::npos && n.substr(slash + 1) == name)
      return static_cast<int>(k);
  }
  return -1;
}

}  // namespace

// Tries the forms in a fixed order: `*expression` or `#hex`, a bare line, file:line, then a
// symbol. `need_code` matters only for the two line forms; an address or symbol is accepted as it
// is.
Location debug_resolve(Debugger& d, std::string_view text, bool need_code) {
  text = trim(text);
  Location loc;
  if (text.empty()) {
    loc.error = "no location";
    return loc;
  }
  if (text[0] == '*' || text[0] == '#') {
    // The '*' is only a marker and is removed, while '#' belongs to the number and must reach the
    // parser.
    Value v = debug_eval(d, text[0] == '*' ? text.substr(1) : text);
    if (!v.ok) {
      loc.error = v.error;
      return loc;
    }
    std::string pos = sim_position(*d.s, v.v);
    return at_address(d, v.v, pos.empty() ? hex16(v.v & ~u64{3}) : pos);
  }
  u64 line;
  if (decimal(text, &line)) {
    if (d.current_file < 0) {
      loc.error = "no current source file: give file:line";
      return loc;
    }
    return at_line(d, d.current_file, line, need_code);
  }
  // Digits only, yet decimal() refused them: the number does not fit 64 bits. Without this test it
  // would be reported as an unknown symbol.
  if (all_digits(text)) {
    loc.error = "line number too large: " + std::string(text);
    return loc;
  }
  // The last colon splits the text, so a file name may itself contain colons. A colon in first
  // place is left to the symbol lookup, where it is a prefix.
  std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && colon > 0 && all_digits(text.substr(colon + 1))) {
    std::string_view name = text.substr(0, colon);
    int file = file_named(d, name);
    if (file < 0) {
      loc.error = "no source file " + std::string(name) + " in the object";
      return loc;
    }
    // A number that overflows becomes the largest u64, so at_line reports it as past the end when
    // the source is readable.
    if (!decimal(text.substr(colon + 1), &line)) line = ~u64{0};
    return at_line(d, file, line, need_code);
  }
  const u64* v = symbol_value(*d.s, text);
  if (!v) {
    loc.error = "unknown symbol " + std::string(text);
    return loc;
  }
  Location found = at_address(d, *v, std::string(text));
  if (found.file >= 0) d.current_file = found.file;
  return found;
}

// ------------------------------------------------------------ break and watch

int debug_add_break(Debugger& d, const Location& loc) {
  // Breakpoints and watchpoints draw from one counter, which is not reset by deletion. One number
  // therefore names at most one of them, and debug_delete can take a bare number.
  int n = d.next_number++;
  d.breaks.push_back({n, loc.address, loc.where});
  sync_breakpoints(d);
  return n;
}

bool debug_delete(Debugger& d, int number) {
  auto b = std::find_if(d.breaks.begin(), d.breaks.end(),
                        [number](const Breakpoint& x) { return x.number == number; });
  if (b != d.breaks.end()) {
    d.breaks.erase(b);
    sync_breakpoints(d);
    return true;
  }
  auto w = std::find_if(d.watches.begin(), d.watches.end(),
                        [number](const Watchpoint& x) { return x.number == number; });
  if (w == d.watches.end()) return false;
  d.watches.erase(w);
  return true;
}

void debug_delete_all(Debugger& d) {
  d.breaks.clear();
  d.watches.clear();
  sync_breakpoints(d);
}

// With several breakpoints at one address the one added first is reported.
const Breakpoint* debug_break_at(const Debugger& d, u64 address) {
  for (const Breakpoint& b : d.breaks)
    if (b.address == address) return &b;
  return nullptr;
}

int debug_add_watch(Debugger& d, int width, u64 address) {
  // Rounds down to a multiple of the width, which must be a power of two: width 4 turns #1007 into
  // #1004.
  address &= ~static_cast<u64>(width - 1);
  int n = d.next_number++;
  // The present value is stored as the baseline, so only later changes stop a run.
  d.watches.push_back({n, width, address, load(*d.s, width, address)});
  return n;
}

// ------------------------------------------------------------ running

namespace {

// GOAL_COUNT stops after n instructions, GOAL_RETURN once rO is back at or below o, GOAL_OUT once
// rO is below o. GOAL_NONE leaves the stop to breakpoints, watchpoints, a pause or the program's
// end.
enum Goal { GOAL_COUNT, GOAL_RETURN, GOAL_OUT, GOAL_NONE };

bool goal_met(const Sim& s, Goal goal, u64 done, u64 n, u64 o) {
  switch (goal) {
    case GOAL_COUNT: return done >= n;
    case GOAL_RETURN: return s.O <= o;
    case GOAL_OUT: return s.O < o;
    default: return false;
  }
}

// A watchpoint whose value changed: all take their new values, the first is told.
bool watch_changed(Debugger& d, u64 at, Event& e) {
  bool changed = false;
  for (Watchpoint& w : d.watches) {
    // The loop goes on after the first change so that all baselines are brought up to date.
    // Otherwise a second watchpoint changed by the same store would stop the next run for an old
    // change.
    u64 v = load(*d.s, w.width, w.address);
    if (v == w.value) continue;
    if (!changed) e = {REASON_WATCH, w.number, w.value, v, at};
    changed = true;
    w.value = v;
  }
  return changed;
}

// The one loop behind step, next, finish and continue. After each sim_run the causes are tested in
// order: program end, watchpoint, goal, breakpoint. So a counted step that lands on a breakpoint
// is reported as a step.
Event run(Debugger& d, Goal goal, u64 n, u64 o) {
  Sim& s = *d.s;
  if (d.ended != STOP_NONE) return {REASON_END};
  // Drops a request left from an earlier run, which would otherwise stop this one at once.
  d.pause.store(false);
  bool single = !d.watches.empty() || goal == GOAL_RETURN || goal == GOAL_OUT;
  u64 done = 0;
  for (unsigned looks = 0;; looks++) {
    // In single mode an atomic exchange per instruction would be costly, so the flag is looked at
    // every 4096 instructions. The exchange also consumes the request.
    if ((!single || looks % 4096 == 0) && d.pause.exchange(false)) return {REASON_PAUSE};
    u64 chunk = single ? 1 : goal == GOAL_COUNT ? std::min(CHUNK, n - done) : CHUNK;
    u64 before = s.instructions, at = s.pc;
    Stop st = sim_run(s, chunk);
    // Counted from the Sim's own counter, since sim_run may return before the chunk is used up.
    done += s.instructions - before;
    if (st == STOP_HALT || st == STOP_LIMIT || st == STOP_ERROR) {
      // The end is remembered: from here on each further run returns REASON_END without touching
      // the Sim.
      d.ended = st;
      return {REASON_END};
    }
    Event e;
    if (single && watch_changed(d, at, e)) return e;
    if (goal_met(s, goal, done, n, o)) return {REASON_STEP};
    // A one-instruction run can use up its count just as it arrives at a breakpoint, so in single
    // mode the new pc is checked here as well.
    if (st == STOP_BREAK || (single && debug_break_at(d, s.pc))) {
      const Breakpoint* b = debug_break_at(d, s.pc);
      return {REASON_BREAKPOINT, b ? b->number : 0};
    }
  }
}

bool is_call(u32 inst) {
  unsigned op = inst >> 24;
  return op == 0xF2 || op == 0xF3 || op == 0xBE || op == 0xBF;  // PUSHJ, PUSHGO
}

}  // namespace

Event debug_step(Debugger& d, u64 n) {
  return run(d, GOAL_COUNT, n, 0);
}

Event debug_next(Debugger& d) {
  if (d.ended != STOP_NONE) return {REASON_END};
  Sim& s = *d.s;
  u64 o = s.O;
  // The instruction has to be read before the step, because afterwards pc points into the
  // subroutine.
  bool call = is_call(mem_load4(s, s.pc));
  Event e = run(d, GOAL_COUNT, 1, 0);
  // Only a completed step into a subroutine, seen by rO having grown, goes on to wait for the
  // return. Anything else is already the answer.
  if (!call || e.reason != REASON_STEP || s.O <= o) return e;
  // The subroutine's first instruction: a run would pass a breakpoint there.
  if (const Breakpoint* b = debug_break_at(d, s.pc)) return {REASON_BREAKPOINT, b->number};
  // Deeper and recursive calls keep rO above o, so the goal is met only when this call has
  // returned. Breakpoints and watchpoints inside the subroutine still stop the run.
  return run(d, GOAL_RETURN, 0, o);
}

Event debug_finish(Debugger& d) {
  return run(d, GOAL_OUT, 0, d.s->O);
}

Event debug_continue(Debugger& d) {
  return run(d, GOAL_NONE, 0, 0);
}

Event debug_launch(Debugger& d) {
  // A run leaves the instruction it starts on without stopping there, so a breakpoint on the very
  // first instruction must be checked before anything executes.
  if (d.ended == STOP_NONE)
    if (const Breakpoint* b = debug_break_at(d, d.s->pc)) return {REASON_BREAKPOINT, b->number};
  return debug_continue(d);
}

bool debug_in_call(const Debugger& d) {
  return !d.s->calls.empty();
}

int debug_status(Stop ended) {
  return ended == STOP_LIMIT ? 3 : ended == STOP_ERROR ? 4 : 0;
}

// ------------------------------------------------------------ expressions

namespace {

// A recursive descent parser: sum() reads terms joined by + and -, term() guards the nesting,
// operand() reads one item. Methods return false on failure with `error` set. Counters are not
// restored then, so a failed Parser must not be used further.
struct Parser {
  Debugger& d;
  std::string_view t;
  std::size_t i = 0;
  std::string error;
  int terms = 0;     // operands read at the top level
  int depth = 0;     // inside Mn[..] or (..)
  int nest = 0;      // terms within terms: bounded, so that no input exhausts the stack
  int width = 8;     // of the last operand: an Mn
  bool label = false;  // the last operand is a symbol at a loaded address

  void blanks() {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) i++;
  }
  bool fail(std::string m) {
    // Keeps the first message, which comes from the innermost point of failure.
    if (error.empty()) error = std::move(m);
    return false;
  }
  std::string_view name() {
    std::size_t from = i;
    while (i < t.size() && name_char(t[i], i == from)) i++;
    return t.substr(from, i - from);
  }

  bool sum(u64& v) {
    if (!term(v)) return false;
    for (;;) {
      blanks();
      if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return true;
      char op = t[i++];
      u64 w;
      if (!term(w)) return false;
      // Evaluates from left to right, modulo 2^64: `1-2+3` is (1-2)+3, or 2, although the middle
      // result wraps.
      v = op == '+' ? v + w : v - w;
    }
  }

  bool number(u64& v) {
    std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    if (!decimal(t.substr(from, i - from), &v))
      return fail("number too large: " + std::string(t.substr(from, i - from)));
    return true;
  }

  bool hex(u64& v) {
    std::size_t from = ++i;
    v = 0;
    while (i < t.size() && std::isxdigit(static_cast<unsigned char>(t[i]))) {
      // Four free top bits are needed for another digit. Sixteen significant digits fit and a
      // seventeenth is refused, while leading zeros cost nothing.
      if (v >> 60) return fail("number too large: #" + std::string(t.substr(from)));
      char c = t[i++];
      v = v * 16 + static_cast<u64>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (i == from) return fail("# needs hexadecimal digits");
    return true;
  }

  bool reg(u64& v) {
    std::size_t from = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    u64 k;
    if (!decimal(t.substr(from, i - from), &k)) return fail("$ needs a register number");
    if (k > 255) return fail("no register $" + std::string(t.substr(from, i - from)) +
                             ": they are $0 to $255");
    v = sim_get_reg(*d.s, static_cast<unsigned>(k));
    return true;
  }

  // Mn[e], when `n` is M1, M2, M4 or M8 and a '[' follows.
  bool memory(std::string_view n, u64& v, bool& was) {
    // Returning true with `was` false means that this is no memory operand, and the caller goes on
    // to treat the name as a register or symbol. So a symbol called M2 can be used when no '['
    // follows.
    was = false;
    if (n.size() != 2 || n[0] != 'M' || !std::strchr("1248", n[1])) return true;
    blanks();
    if (i >= t.size() || t[i] != '[') return true;
    was = true;
    i++;
    u64 a;
    depth++;
    if (!sum(a)) return false;
    depth--;
    blanks();
    if (i >= t.size() || t[i] != ']') return fail("missing ] after " + std::string(n) + "[");
    i++;
    // Set after the address was parsed, because operands inside the brackets overwrite `width`:
    // `M1[M8[#20]]` ends with 1.
    width = n[1] - '0';
    label = false;
    v = load(*d.s, width, a);
    return true;
  }

  bool term(u64& v) {
    // Counts open terms, not all terms: a long `1+1+1` stays shallow, while each '(' , '[' or
    // unary sign adds a level.
    if (++nest > 200) return fail("the expression is nested too deeply");
    bool ok = operand(v);
    nest--;
    return ok;
  }

  bool operand(u64& v) {
    blanks();
    // A unary sign counts here and its operand counts again, so `-M4[#20]` has two terms and is
    // not shown as a 4-byte value. In `M4[#20+8]` only the outer operand counts.
    if (depth == 0) terms++;
    width = 8;
    label = false;
    if (i >= t.size()) return fail(terms == 1 && depth == 0 ? "no expression" : "an operand is missing");
    char c = t[i];
    if (c == '(') {
      i++;
      depth++;
      if (!sum(v)) return false;
      depth--;
      blanks();
      if (i >= t.size() || t[i] != ')') return fail("missing )");
      i++;
      width = 8;
      label = false;
      return true;
    }
    if (c == '-' || c == '+') {
      i++;
      if (!term(v)) return false;
      if (c == '-') v = 0 - v;
      width = 8;
      label = false;
      return true;
    }
    if (c == '@') {
      i++;
      v = d.s->pc;
      return true;
    }
    if (c == '#') return hex(v);
    if (c == '$') return reg(v);
    if (c >= '0' && c <= '9') return number(v);
    if (!name_char(c, true)) return fail(std::string("unexpected ") + c + " in the expression");
    std::string_view n = name();
    bool was;
    if (!memory(n, v, was)) return false;
    if (was) return true;
    // Special registers are looked up before symbols. A symbol of the same name can be reached
    // with a colon: `:rA` matches no register name, and symbol_value drops the colon.
    if (int k = debug_special_number(n); k >= 0) {
      v = sim_get_special(*d.s, static_cast<unsigned>(k));
      return true;
    }
    const u64* s = symbol_value(*d.s, n);
    if (!s) return fail("unknown symbol " + std::string(n));
    v = *s;
    label = position_of(*d.s, v) != nullptr;
    return true;
  }
};

}  // namespace

Value debug_eval(Debugger& d, std::string_view text) {
  Parser p{d, trim(text), 0, {}};
  Value r;
  if (!p.sum(r.v)) {
    r.error = p.error;
    return r;
  }
  p.blanks();
  // sum() stops at the first character that cannot continue it, so leftover text such as the `x`
  // in `12x` is an error here.
  if (p.i < p.t.size()) {
    r.error = std::string("unexpected ") + p.t[p.i] + " in the expression";
    return r;
  }
  r.ok = true;
  // Width and label describe the value only if it is a single operand. `M4[#20]` keeps width 4;
  // `M4[#20]+1` is a computed number and keeps the defaults of Value.
  if (p.terms == 1) {
    r.width = p.width;
    r.label = p.label;
  }
  return r;
}

namespace {

std::string float_text(double x, int digits) {
  if (std::isnan(x)) return std::signbit(x) ? "-nan" : "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*g", digits, x);
  return buf;
}

}  // namespace

Formatted debug_format(u64 v, int width) {
  Formatted f;
  char buf[32];
  int bits = 8 * width;
  // A shift by 64 is undefined, so the full mask is a case of its own.
  u64 mask = bits == 64 ? ~u64{0} : (u64{1} << bits) - 1;
  v &= mask;
  std::snprintf(buf, sizeof buf, "#%0*" PRIx64, 2 * width, v);
  f.hex = buf;
  u64 sign = u64{1} << (bits - 1);
  // Sign extension without branches. For width 1 and v = #fe: #fe ^ #80 is #7e, and #7e - #80 is
  // -2.
  std::int64_t sv = static_cast<std::int64_t>((v ^ sign) - sign);
  std::snprintf(buf, sizeof buf, "%" PRId64, sv);
  f.sdec = buf;
  std::snprintf(buf, sizeof buf, "%" PRIu64, v);
  f.udec = buf;
  if (width == 8) {
    double x;
    std::memcpy(&x, &v, 8);
    // 17 significant digits are enough to read back the same double, and 9 below do this for a
    // float. Widths 1 and 2 leave `flt` empty, which debug_format_line tests.
    f.flt = float_text(x, 17);
  } else if (width == 4) {
    float x;
    u32 w = static_cast<u32>(v);
    std::memcpy(&x, &w, 4);
    f.flt = float_text(x, 9);
  }
  return f;
}

std::string debug_format_line(u64 v, int width) {
  Formatted f = debug_format(v, width);
  std::string out = f.hex + "  signed " + f.sdec + "  unsigned " + f.udec;
  if (!f.flt.empty()) out += "  float " + f.flt;
  return out;
}

// ------------------------------------------------------------ set

namespace {

void clear_regs(Sim& s, unsigned from, unsigned to) {
  for (unsigned k = from; k < to; k++) s.r[k] = 0;
}

// PUT's rules for X = k.
std::string put_special(Sim& s, int k, u64 v) {
  std::string name = special_register_names[k];
  switch (k) {
    case rC: case rI: case rT: case rTT: case rK: case rQ: case rU: case rV:
      return name + " cannot be set: a PUT to it is privileged";
    case rN: case rO: case rS:
      return name + " cannot be set: a PUT to it is illegal";
    case rA:
      // Any bit from 18 up is refused, so the largest value accepted is #3ffff.
      if (v >> 18) return "rA has 18 bits: " + hex16(v) + " does not fit";
      s.sp[rA] = v;
      return "";
    case rG:
      if (v > 255 || v < 32 || v < s.L)
        return "rG must be 32 to 255 and at least rL (" + std::to_string(s.L) + ")";
      // One of these two loops is always empty. Lowering rG from 255 to 250 clears 250 to 254 in
      // the first; raising it back clears the same ones in the second. Both must come before s.G
      // changes.
      clear_regs(s, static_cast<unsigned>(v), s.G);
      clear_regs(s, s.G, static_cast<unsigned>(v));
      s.G = static_cast<unsigned>(v);
      return "";
    case rL:
      if (v > s.L) return "rL can only be lowered (it is " + std::to_string(s.L) + ")";
      clear_regs(s, static_cast<unsigned>(v), s.L);
      s.L = static_cast<unsigned>(v);
      return "";
    default:
      s.sp[k] = v;
      return "";
  }
}

}  // namespace

bool debug_memory_ref(Debugger& d, std::string_view text, int* width, u64* address,
                      std::string* error) {
  text = trim(text);
  // strchr also matches the terminating zero of its string, so a zero byte in the text has to be
  // excluded by the last test.
  if (text.size() < 2 || text[0] != 'M' || !std::strchr("1248", text[1]) || !text[1]) {
    *error = "not M1[...], M2[...], M4[...] or M8[...]: " + std::string(text);
    return false;
  }
  std::string_view inner = trim(text.substr(2));
  // The first and last characters must be different brackets, so `inner` has at least two
  // characters and the substr below cannot underflow.
  if (inner.empty() || inner.front() != '[' || inner.back() != ']') {
    *error = "not M1[...], M2[...], M4[...] or M8[...]: " + std::string(text);
    return false;
  }
  Value a = debug_eval(d, inner.substr(1, inner.size() - 2));
  if (!a.ok) {
    *error = a.error;
    return false;
  }
  *width = text[1] - '0';
  *address = a.v & ~static_cast<u64>(*width - 1);
  return true;
}

std::string debug_set(Debugger& d, std::string_view target, u64 value) {
  Sim& s = *d.s;
  target = trim(target);
  const std::string usage = "set needs $k, rX or M1..M8[address] before =";
  if (target.empty()) return usage;
  if (target[0] == '$') {
    u64 k;
    if (!decimal(target.substr(1), &k)) return usage;
    if (k > 255) return "no register " + std::string(target) + ": they are $0 to $255";
    sim_set_reg(s, static_cast<unsigned>(k), value);
    return "";
  }
  // Special registers follow the rules of put_special, whose empty string means success, as in
  // this function.
  if (int k = debug_special_number(target); k >= 0) return put_special(s, k, value);
  if (target[0] == 'M') {
    int width;
    u64 a;
    std::string error;
    if (!debug_memory_ref(d, target, &width, &a, &error)) return error;
    // The flag may have been set before this store. Only a change from clear to set shows that
    // this store failed, and only then may it be cleared.
    bool was_over = s.mem.over_limit;
    store(s, width, a, value);
    if (s.mem.over_limit && !was_over) {
      s.mem.over_limit = false;  // the store went nowhere; the run must not stop for it
      return "the memory limit leaves no room for a new page at " + hex16(a);
    }
    // All watchpoints are refreshed because the store may overlap any of them, whatever their
    // widths.
    for (Watchpoint& w : d.watches) w.value = load(s, w.width, w.address);  // not the program's change
    return "";
  }
  return usage;
}

// ------------------------------------------------------------ frames, code

std::string debug_function(const Debugger& d, u64 address) {
  // Steps to the last label at or below the address, then back to the first one sharing its
  // address. With A and B both at #100, #108 gives `A+8`. There is no upper limit to the offset,
  // and an address below all labels gives an empty string.
  auto it = std::upper_bound(d.labels.begin(), d.labels.end(), address,
                             [](u64 a, const auto& l) { return a < l.first; });
  if (it == d.labels.begin()) return "";
  u64 base = std::prev(it)->first;
  // The first label in table order among those at that address.
  auto first = std::lower_bound(d.labels.begin(), d.labels.end(), base,
                                [](const auto& l, u64 a) { return l.first < a; });
  std::string out = first->second;
  if (address != base) out += "+" + std::to_string(address - base);
  return out;
}

std::vector<Frame> debug_frames(const Debugger& d) {
  const Sim& s = *d.s;
  std::vector<Frame> out;
  auto add = [&](u64 pc, u64 o) {
    auto [file, line] = debug_line_of(d, pc);
    out.push_back({pc, o, file, line, debug_function(d, pc)});
  };
  add(s.pc, s.O);
  // Calls are recorded outermost first and the frames go out innermost first. An entry holds the
  // call's address and the callee's rO, so the caller's rO comes from the entry before it. With
  // two calls, frame 1 pairs calls[1].at with calls[0].frame, and frame 2 pairs calls[0].at with
  // start_o.
  for (std::size_t k = s.calls.size(); k-- > 0;)
    add(s.calls[k].at, k > 0 ? s.calls[k - 1].frame : d.start_o);
  return out;
}

std::vector<u64> debug_frame_locals(Debugger& d, std::size_t k) {
  Sim& s = *d.s;
  std::vector<u64> out;
  if (k == 0) {
    for (unsigned j = 0; j < s.L; j++) out.push_back(sim_get_reg(s, j));
    return out;
  }
  std::vector<Frame> frames = debug_frames(d);
  if (k >= frames.size()) return out;
  // The octabyte just below the callee's frame is the hole that PUSHJ leaves, not a local. A PUSHJ
  // $3 at rO = #100 gives the callee #120; the hole is at #118 and the locals are at #100, #108
  // and #110.
  u64 from = frames[k].frame_o, hole = frames[k - 1].frame_o - 8;
  // Stack octabytes from rS up are still in the 256-entry ring, and those below have been spilled
  // to memory. The limit of 256 bounds the list even if the recorded frames lie far apart.
  for (u64 a = from; a < hole && out.size() < 256; a += 8)
    out.push_back(a >= s.S ? s.ring[(a >> 3) & 255] : mem_load8(s, a));
  return out;
}

std::string debug_instruction(Debugger& d, u64 address) {
  address &= ~u64{3};
  u32 inst = mem_load4(*d.s, address);
  std::string pos = sim_position(*d.s, address);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", inst);
  // The address is split into high and low tetrabytes for the disassembler, which takes it along
  // with the instruction.
  Octa where{static_cast<tetra>(address >> 32), static_cast<tetra>(address)};
  return hex16(address) + " " + (pos.empty() ? "?" : pos) + "  " + buf + "  " +
         disassemble(inst, where).text;
}

const char* debug_special_name(unsigned k) {
  return k < 32 ? special_register_names[k] : nullptr;
}

// The match is exact and case matters. Callers test for k >= 0, since 0 is a valid register
// number.
int debug_special_number(std::string_view name) {
  for (int k = 0; k < 32; k++)
    if (name == special_register_names[k]) return k;
  return -1;
}

}  // namespace sim
