// qvdump's promises about an object, checked in process: the verdict, the
// --source round trip, the -d lines one by one and the JSON view.
#include "fuzz_check.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "dump/dump.h"

namespace {

// The slow-input guard's budget of CPU time: a fixed part for start-up and
// the dumps, and a part per input byte (see fuzz_budget).
constexpr double BUDGET_FIXED = 0.05, BUDGET_PER_BYTE = 50e-6;

OutStream again;  // the object of a reassembly, kept for reuse

// What --check says that --source cannot reproduce, and so where the
// comparison of the two images stops: at the registers (which the symbol
// table follows), or at the symbol table; "" where it can reproduce all.
const char LIMIT[] = ": note: --source cannot reproduce ";
const char REGISTERS[] = "the global registers and symbol table: ";

std::string compared_up_to(const std::string& verdict) {
  std::string from;
  for (std::size_t at = verdict.find(LIMIT); at != std::string::npos;
       at = verdict.find(LIMIT, at + 1)) {
    if (verdict.compare(at + sizeof LIMIT - 1, sizeof REGISTERS - 1, REGISTERS) == 0) return "\n$";
    from = "== symbols";
  }
  return from;
}

int dump(const unsigned char* data, std::size_t size, unsigned views, bool json, std::string& out) {
  DumpOptions opt;
  opt.file_name = "f.qvo";
  opt.views = views;
  opt.json = json;
  std::string err;
  int status = dump_buffer(data, size, opt, out, err);
  out += err;
  return status;
}

const unsigned char* bytes(const OutStream& s) {
  return reinterpret_cast<const unsigned char*>(s.buf);
}

// One assembly of `source` into `again`: its status, and every message but
// (where `undefined_allowed`) the undefined-symbol lines and the summary
// that a reassembly of an object with undefined symbols must give.
struct Reassembly {
  int status;
  bool undefined_allowed;
  std::string unexpected;
};

void note_message(void* context, const DiagRecord& r) {
  Reassembly& a = *static_cast<Reassembly*>(context);
  std::string& out = a.unexpected;
  if (r.kind == DIAG_PLAIN && a.undefined_allowed) {
    std::string_view t = r.text;
    if (t.starts_with("undefined symbol: ") || (t.starts_with("(") && t.ends_with("found.)\n")))
      return;
    out += t;
    return;
  }
  out += std::to_string(r.kind) + " line " + std::to_string(r.line) + ": " + r.text + "\n";
}

Reassembly reassemble(const std::string& source, int b, bool undefined_allowed) {
  QvOptions options;
  options.src_file_name = "r.qvs";
  options.line_buf_size = b;
  Reassembly r{0, undefined_allowed, {}};
  QvIo io;
  io.source = source.data();
  io.source_len = source.size();
  io.object = &again;
  io.sink = {note_message, &r};
  r.status = qv_assemble(options, io);
  return r;
}

// The memory and symbol lines without the source positions and write notes
// that follow a memory line's tetra, which differ between the two sources;
// without Main's line where `drop_main`.
std::string comparable(const std::string& text, bool drop_main) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(i, end - i);
    i = end + 1;
    if (line.size() > 26 && line[16] == ':' && line[17] == ' ') line.resize(26);
    if (drop_main && line.starts_with(" Main = ") && line.ends_with(" (1)")) continue;
    out += line + "\n";
  }
  return out;
}

void check_round_trip(const unsigned char* data, std::size_t size) {
  std::string first, source, second;
  dump(data, size, VIEW_CHECK | VIEW_MEMORY | VIEW_SYMBOLS, false, first);
  dump(data, size, VIEW_SOURCE, false, source);
  int b = 0;
  if (std::sscanf(source.c_str(), "%% assemble with -b %d", &b) != 1) b = 0;
  Reassembly r = reassemble(source, b, true);
  if (r.status == QV_STATUS_FATAL || !r.unexpected.empty())
    fuzz_fail("--source does not reassemble", source + "---\n" + r.unexpected);
  dump(bytes(again), again.len, VIEW_CHECK | VIEW_MEMORY | VIEW_SYMBOLS, false, second);
  // A table without serial number 1 gets Main in its place, as qvasm gives
  // every table; nothing else may be new.
  bool no_serial_one = first.find(" (1)\n") == std::string::npos;
  if (std::string from = compared_up_to(first); !from.empty()) {
    first.resize(std::min(first.size(), first.find(from)));
    second.resize(std::min(second.size(), second.find(from)));
  }
  if (comparable(first, false) != comparable(second, no_serial_one))
    fuzz_fail("--source reassembles to another image", source + "---\n" + first + "---\n" + second);
}

struct Tetra {
  std::uint64_t address;
  tetra value;
};

// The instruction lines of -d ("ADDRESS: TETRA  TEXT  % NOTE") as one source
// that places each text at its address, with the tetras it must give.
std::string disassembly_source(const std::string& text, std::vector<Tetra>& want) {
  std::string source = "Main IS 0\n";  // every program defines it
  std::uint64_t next = 0;
  bool placed = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + i, end - i);
    i = end + 1;
    if (line.size() < 29 || line[16] != ':' || line[17] != ' ' || line.substr(26, 2) != "  ")
      continue;
    Tetra t{std::strtoull(std::string(line.substr(0, 16)).c_str(), nullptr, 16),
            static_cast<tetra>(std::strtoul(std::string(line.substr(18, 8)).c_str(), nullptr, 16))};
    std::string_view code = line.substr(28, line.find("  %", 28) - 28);
    if (!placed || t.address != next) source += " LOC #" + hex16(key_octa(t.address)) + "\n";
    source += " " + std::string(code) + "\n";
    want.push_back(t);
    placed = true;
    next = t.address + 4;
  }
  return source;
}

void check_disassembly(const unsigned char* data, std::size_t size) {
  std::string text;
  dump(data, size, VIEW_DISASSEMBLE, false, text);
  std::vector<Tetra> want;
  std::string source = disassembly_source(text, want);
  if (want.empty()) return;
  Reassembly r = reassemble(source, 0, false);
  if (r.status != 0) fuzz_fail("a -d line does not reassemble", text + "---\n" + r.unexpected);
  DumpFile f;
  dump_decode(bytes(again), again.len, f);
  for (const Tetra& t : want) {
    tetra* got = f.memory.at(t.address);
    if (!got || *got != t.value) {
      char where[64];
      std::snprintf(where, sizeof where, "at %016llx: %08x, reassembled %08x\n",
                    static_cast<unsigned long long>(t.address), t.value, got ? *got : 0);
      fuzz_fail("a -d line reassembles to another tetra", where + text);
    }
  }
}

void check_json(const unsigned char* data, std::size_t size) {
  std::string out;
  DumpOptions opt;
  opt.file_name = "f.qvo";
  opt.json = true;
  opt.views = VIEW_RECORDS | VIEW_MEMORY | VIEW_SYMBOLS | VIEW_DISASSEMBLE | VIEW_SOURCE |
              VIEW_CHECK | VIEW_HEX;
  std::string err;
  dump_buffer(data, size, opt, out, err);
  if (!json_well_formed(out)) fuzz_fail("--json is not well formed", out);
}

// ---------------------------------------------------------------- JSON

struct Json {
  std::string_view s;
  std::size_t i = 0;
  int depth = 0;

  void space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  }
  bool take(char c) {
    if (i < s.size() && s[i] == c) {
      i++;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  unsigned char at(std::size_t k) const { return k < s.size() ? s[k] : 0; }
  bool digits() {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i > start;
  }
  bool number() {
    take('-');
    if (take('0')) {
      if (at(i) >= '0' && at(i) <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  // One UTF-8 sequence of a code point: no overlong form, no surrogate.
  bool utf8() {
    unsigned char c = at(i);
    int len = c < 0x80 ? 1 : c < 0xc0 ? 0 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf8 ? 4 : 0;
    unsigned lo = 0x80, hi = 0xbf;  // the second byte's range
    if (c == 0xc0 || c == 0xc1 || c > 0xf4) len = 0;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
    if (!len) return false;
    for (int k = 1; k < len; k++) {
      unsigned char d = at(i + k);
      if (k == 1 ? d < lo || d > hi : (d >> 6) != 2) return false;
    }
    i += len;
    return true;
  }
  bool string() {
    if (!take('"')) return false;
    for (;;) {
      unsigned char c = at(i);
      if (i >= s.size() || c < 0x20) return false;
      if (take('"')) return true;
      if (take('\\')) {
        char e = at(i++);
        if (e == 'u') {
          for (int k = 0; k < 4; k++)
            if (!std::isxdigit(at(i++))) return false;
        } else if (!std::strchr("\"\\/bfnrt", e) || !e) {
          return false;
        }
      } else if (!utf8()) {
        return false;
      }
    }
  }
  template <class Item>
  bool list(char close, Item item) {
    space();
    if (take(close)) return true;
    do {
      space();
      if (!item()) return false;
      space();
    } while (take(','));
    return take(close);
  }
  bool value() {
    if (++depth > 200) return false;
    space();
    bool ok;
    if (take('{'))
      ok = list('}', [&] {
        if (!string()) return false;
        space();
        return take(':') && value();
      });
    else if (take('['))
      ok = list(']', [&] { return value(); });
    else if (at(i) == '"')
      ok = string();
    else
      ok = word("true") || word("false") || word("null") || number();
    depth--;
    return ok;
  }
};

}  // namespace

bool json_well_formed(std::string_view text) {
  Json j{text};
  if (!j.value()) return false;
  j.space();
  return j.i == text.size();
}

void fuzz_check_promises(const unsigned char* data, std::size_t size) {
  check_round_trip(data, size);
  check_disassembly(data, size);
}

void fuzz_check_object(const char* data, std::size_t size) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  std::string verdict;
  if (dump(p, size, VIEW_CHECK, false, verdict) != 0)
    fuzz_fail("qvdump finds the object malformed", verdict);
  fuzz_check_promises(p, size);
  check_json(p, size);
}

namespace {

double allowance;  // what the running input's own fixed costs add

double budget(std::size_t size) {
  static double scale = [] {
    const char* s = std::getenv("QVASM_FUZZ_BUDGET");
    return s ? std::atof(s) : 1.0;
  }();
  return scale * (BUDGET_FIXED + BUDGET_PER_BYTE * static_cast<double>(size) + allowance);
}

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

void fuzz_guarded(void (*one_input)(const unsigned char*, std::size_t), const unsigned char* data,
                  std::size_t size) {
  for (int attempt = 0;; attempt++) {
    allowance = 0;
    double start = cpu_seconds();
    one_input(data, size);
    double spent = cpu_seconds() - start;
    if (spent <= budget(size)) return;
    if (attempt == 1) {
      char text[96];
      std::snprintf(text, sizeof text, "%.3f s of CPU time for %zu bytes (budget %.3f s)", spent,
                    size, budget(size));
      fuzz_fail("slow input", text);
    }
  }
}

void fuzz_allow(double seconds) {
  allowance += seconds;
}

void fuzz_fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_check: %s\n", what);
  std::fwrite(detail.data(), 1, detail.size(), stderr);  // may hold NUL bytes
  std::fputc('\n', stderr);
  std::abort();
}
