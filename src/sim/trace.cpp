// What qvsim says about a run: source positions, the messages of a stop,
// the trace of each instruction, the profile by source line and the totals.
// None of it is on the path of an untraced, unprofiled run.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <map>

#include "dump/dump.h"
#include "sim/run.h"
#include "sim/sim.h"
#include "symbols/symbols.h"

namespace sim {

namespace {

// Binary search, so `positions` must stay sorted by address. An address inside a tetra is rounded
// down first: #102 finds the entry for #100. Only an exact match counts; there is no falling back
// to the nearest earlier entry. A non-null result also promises a file number that is in range and
// a non-empty file name, so callers index `file_names` without checking again. The pointer goes
// into `s.positions` and lasts only as long as that vector is unchanged.
const SourcePos* position_of(const Sim& s, u64 address) {
  address &= ~u64{3};
  auto it = std::lower_bound(s.positions.begin(), s.positions.end(), address,
                             [](const SourcePos& p, u64 a) { return p.address < a; });
  if (it == s.positions.end() || it->address != address) return nullptr;
  if (it->file < 0 || it->line <= 0) return nullptr;
  if (static_cast<std::size_t>(it->file) >= s.file_names.size()) return nullptr;
  if (s.file_names[static_cast<std::size_t>(it->file)].empty()) return nullptr;
  return &*it;
}

// `digits` is a minimum, padded with zeros: hex(10, 4) gives "#000a". The longest result for 16
// digits is 17 characters, which the buffer holds.
std::string hex(u64 v, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "#%0*" PRIx64, digits, v);
  return buf;
}

// The tetra in hex and disassembled, `gap` blanks apart.
std::string instruction_text(u32 inst, u64 at, int gap = 1) {
  char buf[16];
  // The empty string printed in a field `gap` wide makes the blanks. Eight digits and the
  // terminator leave room for a gap of at most 7.
  std::snprintf(buf, sizeof buf, "%08x%*s", inst, gap, "");
  Octa where{static_cast<tetra>(at >> 32), static_cast<tetra>(at)};
  return buf + disassemble(inst, where).text;
}

// Special registers the trace leaves out: they change with every instruction.
bool ticking(unsigned k) {
  return k == rC || k == rU || k == rI;
}

// The ticking registers read as 0 both before and after an instruction, so the comparison in
// trace_end never finds them changed.
u64 special_seen(const Sim& s, unsigned k) {
  return ticking(k) ? 0 : sim_get_special(s, k);
}

}  // namespace

std::string sim_position(const Sim& s, u64 address) {
  const SourcePos* p = position_of(s, address);
  if (!p) return "";
  return s.file_names[static_cast<std::size_t>(p->file)] + ":" + std::to_string(p->line);
}

std::string location_text(const Sim& s, u64 at) {
  std::string out = "qvsim: " + s.object_name + ": " + hex(at, 16);
  std::string pos = sim_position(s, at);
  if (!pos.empty()) out += " (" + pos + ")";
  return out + ": ";
}

std::string error_message(const Sim& s, u64 at, u32 inst, const char* what) {
  return location_text(s, at) + instruction_text(inst, at) + ": " + what;
}

void trip_warning(Sim& s, u64 at, const char* cause) {
  std::string line = location_text(s, at) + "warning: trip for " + cause + " with no handler\n";
  std::fputs(line.c_str(), s.err);
  std::fflush(s.err);
}

// ------------------------------------------------------------ trace

void trace_begin(Sim& s, u64 at, u32 inst) {
  // Cleared before the early returns, so that for an instruction that is not traced note_store
  // records nothing and trace_end prints nothing.
  s.tracing_now = false;
  if (!s.trace_armed) {
    // Arming happens once: after @ first equals `trace_from`, tracing goes on wherever control
    // moves. The instruction at `trace_from` is itself traced and counted.
    if (at != s.trace_from) return;
    s.trace_armed = true;
  }
  // With a count of 2, two instructions are traced and the third call switches the trace off.
  if (s.trace_count == 0) {
    s.trace = false;
    return;
  }
  s.trace_count--;
  s.tracing_now = true;
  s.trace_at = at;
  s.trace_inst = inst;
  // The general registers fill places 0 to 255 and the special ones 256 to 287; trace_end compares
  // in the same layout.
  for (unsigned k = 0; k < 256; k++) s.trace_before[k] = sim_get_reg(s, k);
  for (unsigned k = 0; k < 32; k++) s.trace_before[256 + k] = special_seen(s, k);
  s.trace_stores.clear();
  s.trace_trip = false;
}

void trace_end(Sim& s) {
  if (!s.tracing_now) return;
  s.tracing_now = false;
  std::string pos = sim_position(s, s.trace_at);
  std::string line = hex(s.trace_at, 16) + " " + (pos.empty() ? "?" : pos) + " " +
                     instruction_text(s.trace_inst, s.trace_at, 2);
  for (unsigned k = 0; k < 256; k++) {
    // Compared by value as the program numbers its registers: rewriting the same value shows
    // nothing, while a shift of the register frame can show many changes.
    u64 v = sim_get_reg(s, k);
    if (v != s.trace_before[k]) line += "  $" + std::to_string(k) + " = " + hex(v, 16);
  }
  for (unsigned k = 0; k < 32; k++) {
    u64 v = special_seen(s, k);
    if (v == s.trace_before[256 + k]) continue;
    line += "  ";
    line += special_register_names[k];
    // rL and rG are counts of registers, so they read better in decimal.
    line += " = " + ((k == rL || k == rG) ? std::to_string(v) : hex(v, 16));
  }
  // Stores appear in the order they were made, with two hex digits per byte: a 4-byte store prints
  // as M4[...] with 8 digits.
  for (const Sim::TraceStore& st : s.trace_stores)
    line += "  M" + std::to_string(st.width) + "[" + hex(st.address, 16) +
            "] = " + hex(st.value, 2 * st.width);
  if (s.trace_trip) line += "  trip to " + hex(s.trace_trip_to, 16);
  line += '\n';
  std::fputs(line.c_str(), s.err);
}

// ------------------------------------------------------------ profile

namespace {

struct LineCost {
  u64 runs = 0, mems = 0, oops = 0;
};

// The three columns with their blanks take 33 characters, the same width that sim_print_profile
// leaves empty before a line that never ran.
void print_costs(std::FILE* out, const LineCost& c, const std::string& rest) {
  std::fprintf(out, "%10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %s\n", c.runs, c.mems, c.oops,
               rest.c_str());
}

std::string numbered(int line, const std::string& text) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%5d", line);
  return buf + std::string(text.empty() ? "" : "  ") + text;
}

// The source file named in the object: as named, else beside the object.
bool read_source(const Sim& s, const std::string& name, std::vector<std::string>& lines) {
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    // For object "out/a.o" and name "b.s" the second try is "out/b.s". Without a slash that path
    // would be the one that just failed, and an absolute name is not moved.
    std::size_t slash = s.object_name.rfind('/');
    if (slash == std::string::npos || name.empty() || name[0] == '/') return false;
    in.open(s.object_name.substr(0, slash + 1) + name, std::ios::binary);
    if (!in) return false;
  }
  std::string l;
  while (std::getline(in, l)) {
    // Binary mode keeps the carriage return of a CRLF line end, which would otherwise go into the
    // listing.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return true;
}

}  // namespace

void sim_print_profile(Sim& s) {
  // Costs by file and line; instructions without a position by address.
  std::map<int, std::map<int, LineCost>> by_line;
  std::map<u64, LineCost> by_address;
  for (const auto& [page, prof] : s.profile_pages)
    for (unsigned i = 0; i < PAGE_BYTES / 4; i++) {
      if (!prof->runs[i]) continue;
      // For page 2 and i = 3 this is #2000 + 12 = #200c.
      u64 address = (page << PAGE_SHIFT) + 4 * u64{i};
      const SourcePos* p = position_of(s, address);
      // Several tetras of one source line add up in one entry, which starts at zero when first
      // looked up.
      LineCost& c = p ? by_line[p->file][p->line] : by_address[address];
      c.runs += prof->runs[i];
      c.mems += prof->mems[i];
      c.oops += prof->oops[i];
    }
  std::FILE* out = s.err;
  std::fputs("      runs       mems       oops  line\n", out);
  for (const auto& [file, lines] : by_line) {
    const std::string& name = s.file_names[static_cast<std::size_t>(file)];
    std::fprintf(out, "== %s\n", name.c_str());
    std::vector<std::string> text;
    if (!read_source(s, name, text)) {
      std::fprintf(out, "qvsim: cannot read %s: the profile shows line numbers only\n",
                   name.c_str());
      for (const auto& [line, c] : lines) print_costs(out, c, numbered(line, ""));
      continue;
    }
    // The whole source is listed, including lines without costs. Line numbers start at 1 and
    // `text` at 0.
    for (std::size_t n = 1; n <= text.size(); n++) {
      auto it = lines.find(static_cast<int>(n));
      std::string rest = numbered(static_cast<int>(n), text[n - 1]);
      if (it != lines.end())
        print_costs(out, it->second, rest);
      else
        std::fprintf(out, "%33s%s\n", "", rest.c_str());
    }
    // Lines past the end of the file as it is now (it changed since).
    for (auto it = lines.upper_bound(static_cast<int>(text.size())); it != lines.end(); ++it)
      print_costs(out, it->second, numbered(it->first, ""));
  }
  if (!by_address.empty()) {
    std::fputs("== ?\n", out);
    for (const auto& [address, c] : by_address) print_costs(out, c, "      " + hex(address, 16));
  }
  // The totals end the profile, so a caller that wants both needs only sim_print_profile.
  sim_print_stats(s);
}

void sim_print_stats(Sim& s) {
  std::fprintf(s.err,
               "qvsim: %" PRIu64 " instructions, %" PRIu64 " mems, %" PRIu64 " oops; %" PRIu64
               " good and %" PRIu64 " bad branch guesses; %" PRIu64 " bytes of memory touched\n",
               s.instructions, s.mems, s.oops, s.good_guesses, s.bad_guesses,
               mem_bytes_touched(s));
}

}  // namespace sim
