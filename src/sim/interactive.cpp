// `qvsim -i`: the debugger's command loop. Commands come one a line from
// the command stream; the dialogue (prompt, answers, stops) goes to its own
// stream, the standard error, so that the program's standard output stays
// the program's. Everything it knows about the machine comes from the
// debugger core (debug.h); this file only reads commands and writes text.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sim/debug.h"

namespace sim {

namespace {

// The state of one session, passed by reference to each command handler. It borrows the debugger
// and the stream, so both must outlive it; cmd_quit sets `quit`, which ends the loop in
// debug_interactive.
struct Repl {
  Debugger& d;
  std::FILE* out;
  bool quit = false;
  // Where a bare `list` goes on: the file and the next line, and the @ it
  // was for (a new @ centres it again).
  int list_file = -1, list_next = 0;
  // sim_load starts the program at a multiple of 4, which all ones is not, so the first bare
  // `list` centres on @; a negative list_file forces the same.
  u64 list_pc = ~u64{0};
};

void say(Repl& r, const std::string& text) {
  std::fputs(text.c_str(), r.out);
  std::fputc('\n', r.out);
}

// The result is a view into the caller's text and lives no longer than that. The carriage return
// is cut at the back alone, for command streams with CR LF line ends.
std::string_view trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
  return t;
}

std::string numbered(bool mark, int line, const std::string& text) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%s%5d", mark ? "=>" : "  ", line);
  return buf + (text.empty() ? std::string() : "  " + text);
}

// The stop's place: the instruction, then its source line when it can be read.
void show_where(Repl& r) {
  Debugger& d = r.d;
  say(r, debug_instruction(d, d.s->pc));
  auto [file, line] = debug_line_of(d, d.s->pc);
  const std::vector<std::string>* text = debug_source(d, file);
  // The source may be unreadable (null) or shorter than the recorded line; then the instruction
  // alone is shown. substr(2) takes off the blank mark column, since a single line needs no mark.
  if (text && line <= static_cast<int>(text->size()))
    say(r, numbered(false, line, (*text)[static_cast<std::size_t>(line - 1)]).substr(2));
}

// A phrase without a subject, so that show_end and running can each build their own sentence on
// it. The statuses repeat the exit constants of main.cpp and have to change with them. The default
// also takes STOP_NONE, so callers ask only once the program has ended.
std::string ended_text(Stop ended) {
  switch (ended) {
    case STOP_HALT: return "halted (exit status 0)";
    case STOP_LIMIT: return "stopped at the instruction limit (exit status 3)";
    default: return "stopped with an error (exit status 4)";
  }
}

// An error or the limit gets a line with its cause first; a halt needs none and goes straight to
// the closing sentence.
void show_end(Repl& r) {
  Sim& s = *r.d.s;
  if (r.d.ended == STOP_ERROR)
    say(r, s.message);
  else if (r.d.ended == STOP_LIMIT)
    say(r, location_text(s, sim_next_location(s)) + "stopped after " + std::to_string(s.instructions) +
               " instructions (the limit)");
  say(r, "The program " + ended_text(r.d.ended) + ".");
}

// Turns the event of a finished run command into text. Each reason but the end falls through to
// show_where, because after the end there is no next instruction to show.
void report(Repl& r, const Event& e) {
  std::fflush(stdout);  // the program's output so far comes before the stop
  Debugger& d = r.d;
  switch (e.reason) {
    case REASON_END: show_end(r); return;
    case REASON_PAUSE: say(r, "Paused."); break;
    case REASON_BREAKPOINT: {
      std::string t = "Breakpoint " + std::to_string(e.number);
      // The event carries just the number; the place as the user wrote it is looked up in the
      // list.
      for (const Breakpoint& b : d.breaks)
        if (b.number == e.number) t += ", " + b.where;
      say(r, t);
      break;
    }
    case REASON_WATCH: {
      for (const Watchpoint& w : d.watches)
        if (w.number == e.number) {
          // changed_at is the instruction that did the store, while show_where below prints the
          // one at pc, so the two places usually differ.
          std::string pos = sim_position(*d.s, e.changed_at);
          say(r, "Watchpoint " + std::to_string(w.number) + ": M" + std::to_string(w.width) + "[" +
                     debug_format(w.address, 8).hex + "] changed by the instruction at " +
                     debug_format(e.changed_at, 8).hex + (pos.empty() ? "" : " (" + pos + ")"));
          say(r, "Old value = " + debug_format_line(e.old_value, w.width));
          say(r, "New value = " + debug_format_line(e.new_value, w.width));
        }
      break;
    }
    case REASON_STEP: break;
  }
  show_where(r);
}

// Ctrl-C during a run pauses it (a lock-free atomic may be set from a
// signal handler); at the prompt it ends qvsim as usual.
static_assert(std::atomic<bool>::is_always_lock_free);
// A signal handler gets no argument of ours, so the flag to set is reached through this global. It
// is null except while interruptible runs the program.
std::atomic<bool>* interrupt_flag = nullptr;
extern "C" void on_interrupt(int) {
  if (interrupt_flag) interrupt_flag->store(true);
}

// Runs any callable that takes the Debugger and returns an Event, with Ctrl-C turned into a pause.
// The order matters: the flag is set before the handler goes in and cleared after the old one is
// back, so the handler finds a valid pointer whenever it is installed.
template <typename F>
Event interruptible(Repl& r, F run) {
  interrupt_flag = &r.d.pause;
  auto old = std::signal(SIGINT, on_interrupt);
  Event e = run(r.d);
  // SIG_ERR is a failure mark and no handler, so it cannot be put back; the default action takes
  // its place.
  std::signal(SIGINT, old == SIG_ERR ? SIG_DFL : old);
  interrupt_flag = nullptr;
  return e;
}

// False (with the message said) when the program can run no more.
bool running(Repl& r) {
  // The commands that run instructions ask this first. Those that inspect do not, so registers,
  // memory and frames can still be looked at after the program has ended.
  if (r.d.ended == STOP_NONE) return true;
  say(r, "The program is not running: it " + ended_text(r.d.ended) + ".");
  return false;
}

// ------------------------------------------------------------ commands

void cmd_break(Repl& r, std::string_view arg) {
  // A bare `break` becomes the location *@, the current instruction.
  Location loc = debug_resolve(r.d, arg.empty() ? std::string_view("*@") : arg);
  if (!loc.ok) return say(r, loc.error);
  // A note is information and no error: the breakpoint is set all the same.
  if (!loc.note.empty()) say(r, loc.note);
  int n = debug_add_break(r.d, loc);
  std::string pos = sim_position(*r.d.s, loc.address);
  say(r, "Breakpoint " + std::to_string(n) + " at " + debug_format(loc.address, 8).hex +
             (pos.empty() ? "" : " " + pos));
}

// Each word is handled by itself, so a bad one is reported and the rest still count: `delete 1 x
// 3` tries 1 and 3 and complains about x.
void cmd_delete(Repl& r, std::string_view arg) {
  if (arg.empty()) {
    debug_delete_all(r.d);
    return say(r, "Deleted all breakpoints and watchpoints.");
  }
  while (!arg.empty()) {
    std::size_t end = arg.find_first_of(" \t");
    std::string word(arg.substr(0, end));
    arg = trim(end == std::string_view::npos ? std::string_view() : arg.substr(end));
    char* stop;
    long n = std::strtol(word.c_str(), &stop, 10);
    // strtol would accept a sign, and the bound comes before the cast because a larger number
    // could be narrowed to that of another breakpoint. debug_delete stands last so that it sees
    // valid numbers alone.
    if (*stop || word[0] == '-' || word[0] == '+' || n > 0x7fffffff ||
        !debug_delete(r.d, static_cast<int>(n)))
      say(r, "no breakpoint or watchpoint " + word);
    else
      say(r, "Deleted " + word + ".");
  }
}

void cmd_info_breaks(Repl& r) {
  Debugger& d = r.d;
  if (d.breaks.empty() && d.watches.empty()) return say(r, "No breakpoints or watchpoints.");
  say(r, "Num  What");
  std::size_t b = 0, w = 0;
  // Merges the two lists into one ordered by number, which needs each list in ascending order:
  // breakpoints 1 and 4 with watchpoints 2 and 3 come out as 1, 2, 3, 4.
  while (b < d.breaks.size() || w < d.watches.size()) {
    char num[32];
    // Takes the breakpoint when no watchpoint is left or when its number is the lower one.
    if (w >= d.watches.size() || (b < d.breaks.size() && d.breaks[b].number < d.watches[w].number)) {
      const Breakpoint& x = d.breaks[b++];
      std::snprintf(num, sizeof num, "%-4d ", x.number);
      // `where` is added in brackets only if it says something other than the source position.
      std::string pos = sim_position(*d.s, x.address);
      say(r, num + ("breakpoint at " + debug_format(x.address, 8).hex) +
                 (pos.empty() ? "" : " " + pos) + (x.where != pos ? " (" + x.where + ")" : ""));
    } else {
      const Watchpoint& x = d.watches[w++];
      std::snprintf(num, sizeof num, "%-4d ", x.number);
      say(r, num + ("watchpoint M" + std::to_string(x.width) + "[" +
                    debug_format(x.address, 8).hex + "] = " + debug_format(x.value, x.width).hex));
    }
  }
}

void cmd_watch(Repl& r, std::string_view arg) {
  int width;
  u64 a;
  std::string error;
  if (arg.empty()) return say(r, "watch needs Mn[ADDRESS]");
  // width and a have no value until this succeeds; on failure the error text is all there is to
  // use.
  if (!debug_memory_ref(r.d, arg, &width, &a, &error)) return say(r, error);
  int n = debug_add_watch(r.d, width, a);
  // Reads the starting value from the back of the list, which relies on debug_add_watch appending
  // the new entry.
  say(r, "Watchpoint " + std::to_string(n) + ": M" + std::to_string(width) + "[" +
             debug_format(a, 8).hex + "] = " + debug_format_line(r.d.watches.back().value, width));
}

void cmd_step(Repl& r, std::string_view arg) {
  u64 n = 1;
  if (!arg.empty()) {
    char* stop;
    std::string t(arg);
    n = std::strtoull(t.c_str(), &stop, 10);
    // `*stop` refuses trailing text such as "3x". The sign is tested because strtoull accepts "-1"
    // and wraps it to a huge count.
    if (*stop || t[0] == '-' || t[0] == '+' || n == 0) return say(r, "step takes a count of 1 or more");
  }
  // The lambda binds the count, so that the call has the one-argument form interruptible expects.
  if (running(r)) report(r, interruptible(r, [n](Debugger& d) { return debug_step(d, n); }));
}

void cmd_next(Repl& r, std::string_view) {
  if (running(r)) report(r, interruptible(r, debug_next));
}

void cmd_finish(Repl& r, std::string_view) {
  if (!running(r)) return;
  // Without a subroutine there is no return to wait for, so the command is refused before anything
  // runs.
  if (!debug_in_call(r.d)) return say(r, "finish: @ is not inside a subroutine");
  report(r, interruptible(r, debug_finish));
}

void cmd_continue(Repl& r, std::string_view) {
  if (running(r)) report(r, interruptible(r, debug_continue));
}

void cmd_print(Repl& r, std::string_view arg) {
  Value v = debug_eval(r.d, arg);
  if (!v.ok) return say(r, v.error);
  std::string name(arg);
  say(r, name + " = " + debug_format_line(v.v, v.width));
  // For a result flagged as a label the octabyte stored there is shown too. mem_load8 drops the
  // low three address bits, so #105 shows the octabyte at #100.
  if (v.label) say(r, "M8[" + name + "] = " + debug_format_line(mem_load8(*r.d.s, v.v), 8));
}

void cmd_set(Repl& r, std::string_view arg) {
  std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return say(r, "set needs TARGET = VALUE");
  std::string_view target = trim(arg.substr(0, eq));
  // The value is evaluated before the target is touched, so a faulty expression changes nothing.
  Value v = debug_eval(r.d, arg.substr(eq + 1));
  if (!v.ok) return say(r, v.error);
  std::string error = debug_set(r.d, target, v.v);
  if (!error.empty()) return say(r, error);
  // The target is read back, so the answer shows what it holds now and not what was typed.
  Value now = debug_eval(r.d, target);
  if (now.ok) say(r, std::string(target) + " = " + debug_format_line(now.v, now.width));
}

void cmd_where(Repl& r, std::string_view arg) {
  // All ones stands for no limit. Unlike step, a count of 0 is accepted and prints no frame.
  std::size_t count = ~std::size_t{0};
  if (!arg.empty()) {
    char* stop;
    std::string t(arg);
    count = std::strtoull(t.c_str(), &stop, 10);
    if (*stop || t[0] == '-' || t[0] == '+') return say(r, "where takes a count of frames");
  }
  std::vector<Frame> frames = debug_frames(r.d);
  // The index k printed here is the number that `info frame` takes, as both count through
  // debug_frames.
  for (std::size_t k = 0; k < frames.size() && k < count; k++) {
    const Frame& f = frames[k];
    std::string pos = sim_position(*r.d.s, f.pc);
    char num[32];
    std::snprintf(num, sizeof num, "#%-3zu ", k);
    say(r, num + debug_format(f.pc, 8).hex + " " + (pos.empty() ? "?" : pos) +
               (f.function.empty() ? "" : "  " + f.function));
  }
}

// Prints at most ten lines and remembers where to go on. In a file of 12 lines, first = 7 prints 7
// to 12 and leaves list_next at 13, so the next bare `list` reports the end. The early returns
// leave the remembered place alone.
void list_lines(Repl& r, int file, int first) {
  Debugger& d = r.d;
  const std::vector<std::string>* text = debug_source(d, file);
  if (!text) return say(r, "cannot read " + debug_file_name(d, file));
  int size = static_cast<int>(text->size());
  if (first > size) return say(r, "line " + std::to_string(first) + " is past the end of " +
                                      debug_file_name(d, file) + " (" + std::to_string(size) + " lines)");
  if (first < 1) first = 1;
  auto [pc_file, pc_line] = debug_line_of(d, d.s->pc);
  int last = std::min(size, first + 9);
  for (int n = first; n <= last; n++)
    say(r, numbered(pc_file == file && pc_line == n, n, (*text)[static_cast<std::size_t>(n - 1)]));
  r.list_file = file;
  r.list_next = last + 1;
}

void cmd_list(Repl& r, std::string_view arg) {
  Debugger& d = r.d;
  if (!arg.empty()) {
    Location loc = debug_resolve(d, arg, false);
    if (!loc.ok) return say(r, loc.error);
    if (loc.file < 0) return say(r, "no source line for " + debug_format(loc.address, 8).hex);
    // Recording @ here makes a following bare `list` go on after these lines instead of centring
    // on @ again.
    r.list_pc = d.s->pc;
    return list_lines(r, loc.file, loc.line - 5);
  }
  // Centres when @ has moved since the last listing or nothing has been listed yet; otherwise the
  // listing continues.
  if (r.list_pc != d.s->pc || r.list_file < 0) {
    auto [file, line] = debug_line_of(d, d.s->pc);
    if (file < 0) return say(r, "no source line for " + debug_format(d.s->pc, 8).hex);
    r.list_pc = d.s->pc;
    return list_lines(r, file, line - 5);
  }
  list_lines(r, r.list_file, r.list_next);
}

void reg_line(Repl& r, const std::string& name, u64 v) {
  Formatted f = debug_format(v, 8);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%-5s %s  %s", name.c_str(), f.hex.c_str(), f.sdec.c_str());
  say(r, buf);
}

// Locals run from $0 to rL-1 and globals from rG to $255; the registers between them are left out.
void cmd_registers(Repl& r) {
  Sim& s = *r.d.s;
  say(r, "Local registers (rL = " + std::to_string(s.L) + "):");
  for (unsigned k = 0; k < s.L; k++) reg_line(r, "$" + std::to_string(k), sim_get_reg(s, k));
  say(r, "Global registers (rG = " + std::to_string(s.G) + "):");
  for (unsigned k = s.G; k < 256; k++) reg_line(r, "$" + std::to_string(k), sim_get_reg(s, k));
  say(r, "Special registers:");
  // rA, rL and rG lead the list, and the loop over all 32 skips them so that none appears twice.
  const int first[3] = {rA, rL, rG};
  for (int k : first) reg_line(r, debug_special_name(static_cast<unsigned>(k)), sim_get_special(s, static_cast<unsigned>(k)));
  for (unsigned k = 0; k < 32; k++)
    if (k != rA && k != rL && k != rG) reg_line(r, debug_special_name(k), sim_get_special(s, k));
}

void cmd_frame(Repl& r, std::string_view arg) {
  std::size_t k = 0;
  if (!arg.empty()) {
    char* stop;
    std::string t(arg);
    k = std::strtoull(t.c_str(), &stop, 10);
    if (*stop || t[0] == '-' || t[0] == '+') return say(r, "info frame takes a frame number");
  }
  std::vector<Frame> frames = debug_frames(r.d);
  // A number too large for strtoull comes back as the maximum and is refused here as well.
  if (k >= frames.size()) return say(r, "no frame " + std::string(arg) + "; where lists them");
  const Frame& f = frames[k];
  std::string pos = sim_position(*r.d.s, f.pc);
  say(r, "Frame " + std::to_string(k) + ", " + debug_format(f.pc, 8).hex + " " +
             (pos.empty() ? "?" : pos) + (f.function.empty() ? "" : "  " + f.function) +
             ", rO = " + debug_format(f.frame_o, 8).hex + ":");
  std::vector<u64> locals = debug_frame_locals(r.d, k);
  for (std::size_t j = 0; j < locals.size(); j++) reg_line(r, "$" + std::to_string(j), locals[j]);
}

// The breakpoint and register words must be the whole argument, while `frame` is compared by its
// first word because a number may follow. So `info r x` ends at the usage line.
void cmd_info(Repl& r, std::string_view arg) {
  static const char* const BREAKS[] = {"b", "break", "breakpoints", "watch", "watchpoints"};
  static const char* const REGS[] = {"r", "reg", "registers"};
  for (const char* w : BREAKS)
    if (arg == w) return cmd_info_breaks(r);
  for (const char* w : REGS)
    if (arg == w) return cmd_registers(r);
  std::string_view word = arg.substr(0, arg.find_first_of(" \t"));
  if (word == "f" || word == "frame")
    return cmd_frame(r, word.size() == arg.size() ? std::string_view() : trim(arg.substr(word.size())));
  say(r, "info takes breakpoints (b), registers (r) or frame (f)");
}

void cmd_disassemble(Repl& r, std::string_view arg) {
  Debugger& d = r.d;
  // Four instructions of 4 bytes come before @, which makes it the fifth of ten. Below address 16
  // the start is held at 0, as the unsigned subtraction would wrap.
  u64 from = d.s->pc >= 16 ? d.s->pc - 16 : 0;
  if (!arg.empty()) {
    Location loc = debug_resolve(d, arg);
    if (!loc.ok) return say(r, loc.error);
    from = loc.address;
  }
  // `a >= from` ends the listing when the address wraps past the top of memory.
  for (u64 k = 0, a = from; k < 10 && a >= from; k++, a += 4)
    say(r, (a == d.s->pc ? "=> " : "   ") + debug_instruction(d, a));
}

// Declared ahead because the table names cmd_help and cmd_help walks the table.
void cmd_help(Repl& r, std::string_view);

void cmd_quit(Repl& r, std::string_view) {
  r.quit = true;
}

// One row of the table. Empty names with a null `run` make a row of help text alone; find_command
// cannot return it, so execute has no null to check.
struct Command {
  const char* names;  // the name, then its short forms, blank-separated
  void (*run)(Repl&, std::string_view);
  const char* help;
};

// The order is that of the help text. The first match wins, so a short form must not occur in two
// rows.
const Command COMMANDS[] = {
    {"break b br", cmd_break, "break [LOCATION]      stop before the instruction there (default @)"},
    {"delete d", cmd_delete, "delete [N...]         the breakpoints or watchpoints N (default all)"},
    {"info i", cmd_info, "info breakpoints      (i b) the breakpoints and watchpoints"},
    {"", nullptr, "info registers        (i r) locals, globals, special registers"},
    {"", nullptr, "info frame [N]        (i f) the local registers of frame N of where"},
    {"watch", cmd_watch, "watch Mn[ADDRESS]     stop after an instruction that changes it"},
    {"step s stepi si", cmd_step, "step [N]              run N instructions (default 1)"},
    {"next n nexti ni", cmd_next, "next                  one instruction, a PUSHJ or PUSHGO to its return"},
    {"finish fin", cmd_finish, "finish                until the current subroutine has returned"},
    {"continue c cont", cmd_continue, "continue              until a breakpoint, a watchpoint or the end"},
    {"print p", cmd_print, "print EXPRESSION      its value in hex, decimal and as a float"},
    {"set", cmd_set, "set TARGET = VALUE    TARGET: $k, rX or Mn[ADDRESS]"},
    {"where bt backtrace", cmd_where, "where [N]             the (innermost N) frames of the register stack"},
    {"list l", cmd_list, "list [LOCATION]       source lines around @ (again: the next ones)"},
    {"disassemble disas", cmd_disassemble, "disassemble [LOCATION] instructions around @, or from LOCATION"},
    {"help h", cmd_help, "help                  this text"},
    {"quit q exit", cmd_quit, "quit                  end the session"},
};

void cmd_help(Repl& r, std::string_view) {
  for (const Command& c : COMMANDS) say(r, c.help);
  say(r, "LOCATION: SYMBOL, FILE:LINE, LINE, #HEX or *EXPRESSION (an address).");
  say(r, "EXPRESSION: $k, rX, Mn[EXPRESSION], SYMBOL, @, a number, #HEX, (..), + and -.");
}

// Compares whole names, not prefixes: "si" is tried against step, s, stepi and then si, while
// "ste" finds nothing.
const Command* find_command(std::string_view word) {
  for (const Command& c : COMMANDS) {
    std::string_view names = c.names;
    while (!names.empty()) {
      std::size_t end = names.find(' ');
      if (names.substr(0, end) == word) return &c;
      // The last name has no blank after it; without this break, end + 1 would wrap to 0 and the
      // loop would never advance.
      if (end == std::string_view::npos) break;
      names.remove_prefix(end + 1);
    }
  }
  return nullptr;
}

// word and arg are views into the caller's line, so a handler must copy what it wants to keep. A
// blank line does nothing; it does not repeat the last command.
void execute(Repl& r, std::string_view line) {
  line = trim(line);
  if (line.empty()) return;
  std::size_t end = line.find_first_of(" \t");
  std::string_view word = line.substr(0, end);
  std::string_view arg = end == std::string_view::npos ? std::string_view() : trim(line.substr(end));
  const Command* c = find_command(word);
  if (!c) return say(r, "unknown command " + std::string(word) + "; help lists the commands");
  c->run(r, arg);
}

// One line of the command stream without its newline; false at its end.
bool read_line(std::FILE* in, std::string& line) {
  line.clear();
  // An int, so that EOF stays distinct from the byte 0xff.
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
  // A last line without a newline still counts; the call after it reports the end.
  return c != EOF || !line.empty();
}

}  // namespace

// Runs a whole session on a loaded machine and returns the exit status, 0 if the user leaves
// before the program has ended. The streams stay the caller's to close.
int debug_interactive(Sim& s, std::FILE* in, std::FILE* out) {
  Debugger d;
  debug_init(d, s);
  Repl r{d, out};
  say(r, "qvsim: " + s.object_name + ": stopped at the start; help lists the commands");
  show_where(r);
  std::string line;
  while (!r.quit) {
    std::fputs("(qvsim) ", out);
    std::fflush(stdout);
    // main.cpp passes a fully buffered standard error, so without this flush the prompt would not
    // appear before the read.
    std::fflush(out);
    // The end of the commands ends the session like `quit`; the newline finishes the prompt's
    // line.
    if (!read_line(in, line)) {
      std::fputc('\n', out);
      break;
    }
    execute(r, line);
  }
  std::fflush(out);
  // The Sim outlives this Debugger and is still used by the caller, so the debugging state left in
  // it is cleared.
  s.record_calls = false;
  s.breakpoints.clear();
  return d.ended == STOP_NONE ? 0 : debug_status(d.ended);
}

}  // namespace sim
