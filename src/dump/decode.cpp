// The decoder: one pass over the file as a loader reads it, keeping the
// reader's location, file and line, building the sparse memory image,
// applying fix-ups, and noting every structural fault with its offset.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "dump/dump.h"
#include "object/object.h"

namespace {

// Records that may lie inside a run of data tetras: they neither move the
// location nor begin special data, so that reading the run again skips
// them (and their operands) without decoding the file before it.
bool leaves_location(int kind) {
  return kind == REC_QUOTE || kind == REC_LINE || kind == REC_FILE || kind == REC_FIX_REL ||
         kind == REC_FIX_REL_EXT || kind == REC_FIX_OCTA;
}

std::size_t operands_inside(int kind, int z) {
  if (kind == REC_FILE) return static_cast<std::size_t>(z);
  if (kind == REC_FIX_OCTA) return z == 1 || z == 2 ? static_cast<std::size_t>(z) : 0;
  return kind == REC_FIX_REL_EXT ? 1 : 0;
}

// What a data tetra adds to the sum that tells whether the runs read again
// are what was read first, in whatever order they are read.
std::uint64_t run_mix(std::size_t i, tetra v) {
  std::uint64_t x = (std::uint64_t{i} * 0x9e3779b97f4a7c15ull) ^ v;
  x = (x ^ (x >> 31)) * 0xbf58476d1ce4e5b9ull;
  return x ^ (x >> 29);
}

struct Reader {
  const unsigned char* data;  // the whole file, or null when it is read from `input`
  std::size_t n;              // whole tetras
  DumpFile& f;
  const TetraSink* sink;
  std::FILE* input = nullptr;
  std::vector<unsigned char> window = {};  // bytes [base, base + window.size()) of the file
  std::size_t base = 0;
  bool short_read = false;
  DumpTetra rec{};          // the record being decoded
  std::size_t taken = 0;    // its operand tetras present in the file
  std::size_t emitted = 0;  // tetras given to the sink so far
  Octa loc{0, 0};
  int file = -1, line = 0;
  bool in_special = false;
  bool seen_postamble = false, seen_symtab = false;  // a REC_SYMTAB is never followed by another
  bool stop = false;        // decoding is over: REC_END, or a fault that ends it
  bool cut_inside = false;  // the length is no multiple of 4
  // The passes of dump_decode_twice. The first collects the tetras that
  // fix-ups reach (and checks none) and the runs of data tetras; the
  // second keeps the values of the collected tetras only.
  std::vector<std::uint64_t>* targets = nullptr;
  std::vector<DumpRun>* runs = nullptr;
  std::uint64_t* sum = nullptr;  // of the runs' data tetras
  bool run_open = false;         // the next data tetra may go on the last run
  const std::vector<std::uint64_t>* kept = nullptr;
  std::vector<tetra> kept_values = {};
  std::vector<int> kept_writes = {};
  std::uint64_t hash = 0;  // of the bytes read from `input`
};

// A file is read front to back through a window that holds the record
// being decoded and what it can need ahead (a record's operands, at most
// 512 tetras), so that the file is never held whole.
constexpr std::size_t LOOKAHEAD = 4 * 514, CHUNK = std::size_t{1} << 16;

// Makes bytes [keep, to) of the whole tetras readable; those before `keep`
// may go.
void ensure(Reader& r, std::size_t keep, std::size_t to) {
  if (r.data) return;
  to = std::min(to, 4 * r.n);
  if (to <= r.base + r.window.size()) return;
  std::size_t drop = std::min(std::max(keep, r.base), r.base + r.window.size()) - r.base;
  r.window.erase(r.window.begin(), r.window.begin() + static_cast<std::ptrdiff_t>(drop));
  r.base += drop;
  std::size_t have = r.window.size();
  std::size_t want = std::min(std::max(to - r.base, have + CHUNK), 4 * r.n - r.base);
  r.window.resize(want);
  std::size_t got = std::fread(r.window.data() + have, 1, want - have, r.input);
  for (std::size_t k = have; k < have + got; k++) r.hash = r.hash * 0x100000001b3ull + r.window[k];
  if (got < want - have) {
    r.short_read = true;  // what is missing reads as zero
    std::fill(r.window.begin() + static_cast<std::ptrdiff_t>(have + got), r.window.end(), 0);
  }
}

const unsigned char* bytes_at(const Reader& r, std::size_t b) {
  return r.data ? r.data + b : r.window.data() + (b - r.base);
}

tetra tetra_at(const Reader& r, std::size_t i) {
  const unsigned char* p = bytes_at(r, 4 * i);
  return (tetra{p[0]} << 24) | (tetra{p[1]} << 16) | (tetra{p[2]} << 8) | tetra{p[3]};
}

void emit(Reader& r, std::size_t i, const DumpTetra& t) {
  if (r.sink) r.sink->take(r.sink->context, i, t, r.rec);
  r.emitted = i + 1;
}

// The record at i and its operands, once: before the tetras that follow.
void emit_record(Reader& r, std::size_t i) {
  if (r.emitted > i) return;
  emit(r, i, r.rec);
  for (std::size_t k = 0; k < r.taken; k++) {
    DumpTetra t{};
    t.value = tetra_at(r, i + 1 + k);
    t.role = ROLE_OPERAND;
    t.kind = r.rec.kind;
    t.index = static_cast<std::uint16_t>(k);
    t.record = static_cast<std::uint32_t>(i);
    t.file = -1;
    emit(r, i + 1 + k, t);
  }
}

void fault(Reader& r, std::size_t offset, std::string message) {
  r.f.faults.push_back({static_cast<std::uint32_t>(offset), std::move(message)});
}

std::string format(const char* fmt, long long a, long long b = 0, long long c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

// A fault about where the file ends; a length that is no multiple of 4
// already says that the file was cut, so it is the only one reported then.
void fault_end(Reader& r, std::size_t offset, std::string message) {
  if (!r.cut_inside) fault(r, offset, std::move(message));
  r.stop = true;
}

std::string kind_name(int kind) {
  return record_kind_name(kind);
}

// Marks `count` operand tetras of the record at i; false if the file ends first.
bool take_operands(Reader& r, std::size_t i, std::size_t count) {
  std::size_t have = r.n - i - 1 < count ? r.n - i - 1 : count;
  r.taken = have;
  if (have == count) return true;
  fault_end(r, 4 * i,
            kind_name(r.rec.kind) + ": the file ends after " + std::to_string(have) + " of its " +
                std::to_string(count) + " operand tetras");
  return false;
}

// The location of REC_LOC and REC_FIX_OCTA: Y and one tetra, or two tetras.
bool location_operand(Reader& r, std::size_t i, Octa* where, std::size_t* used) {
  tetra t = r.rec.value;
  int y = (t >> 8) & 0xff, z = t & 0xff;
  *used = 0;
  if (z != 1 && z != 2) {
    fault(r, 4 * i, kind_name((t >> 16) & 0xff) + format(" with Z = %lld (1 or 2 expected)", z));
    return false;
  }
  if (z == 2 && y != 0)
    fault(r, 4 * i,
          kind_name((t >> 16) & 0xff) + format(" with Z = 2 and Y = %lld (0 expected)", y));
  *used = static_cast<std::size_t>(z);
  if (!take_operands(r, i, *used)) return false;
  tetra hi = z == 2 ? tetra_at(r, i + 1) : 0;
  *where = Octa{hi | (static_cast<tetra>(y) << 24), tetra_at(r, i + z)};
  return true;
}

// The index of the kept tetra at a, or -1.
std::ptrdiff_t kept_index(const Reader& r, std::uint64_t a) {
  const std::vector<std::uint64_t>& k = *r.kept;
  if (k.empty() || a < k.front() || a > k.back()) return -1;
  auto it = std::lower_bound(k.begin(), k.end(), a);
  return *it == a ? it - k.begin() : -1;
}

tetra* loaded(Reader& r, Octa address) {
  std::uint64_t a = octa_key(Octa{address.hi, address.lo & ~tetra{3}});
  if (!r.kept) return r.f.memory.at(a);
  std::ptrdiff_t k = kept_index(r, a);
  return k < 0 || !r.kept_writes[static_cast<std::size_t>(k)]
             ? nullptr
             : &r.kept_values[static_cast<std::size_t>(k)];
}

int writes(const Reader& r, std::uint64_t a) {
  if (!r.kept) return r.f.memory.writes(a);
  return r.kept_writes[static_cast<std::size_t>(kept_index(r, a))];  // a tetra found loaded
}

// The loader's rule: every data tetra is combined with what memory holds
// by exclusive or. Bytes not assembled are zero, so a tetra written in
// pieces comes together; code written twice mixes.
void store(Reader& r, std::size_t i, const DumpTetra& t) {
  std::uint64_t a = octa_key(t.address);
  if (!r.kept) {
    r.f.memory.store(a, t.value, t.file, t.line);
  } else if (std::ptrdiff_t k = kept_index(r, a); k >= 0) {
    r.kept_values[static_cast<std::size_t>(k)] ^= t.value;
    r.kept_writes[static_cast<std::size_t>(k)]++;
  }
  if (!r.runs) return;
  *r.sum += run_mix(i, t.value);
  DumpRun* last = r.runs->empty() ? nullptr : &r.runs->back();
  if (r.run_open && a > last->address && a - last->address == 4 * last->count) {
    last->count++;
    last->last = i;
  } else {
    r.runs->push_back({a, 1, i, i});
  }
  r.run_open = true;
}

void data_tetra(Reader& r, std::size_t i) {
  DumpTetra t{};
  t.value = tetra_at(r, i);
  Octa at{r.loc.hi, r.loc.lo & ~tetra{3}};
  t.address = at;
  t.file = r.file;
  t.line = r.line;
  if (r.seen_postamble) fault(r, 4 * i, "a data tetra after REC_POSTAMBLE");
  if (r.in_special) {
    t.role = ROLE_SPECIAL;
    r.f.special.back().tetras.push_back(t.value);
    r.run_open = false;
  } else {
    t.role = ROLE_DATA;
    store(r, i, t);
  }
  emit(r, i, t);
  r.loc = octa_incr(r.loc, 4);
  r.loc.lo &= ~tetra{3};
  if (r.line != 0) r.line++;
}

void fix_octa(Reader& r, std::size_t i) {
  Octa p;
  std::size_t used;
  if (!location_operand(r, i, &p, &used)) return;
  DumpTetra& rec = r.rec;
  rec.address = p;
  rec.operand = r.loc;
  // The text of a fault only when there is one: fix-ups are many.
  auto where = [&](const char* what) { fault(r, 4 * i, "REC_FIX_OCTA to #" + hex16(p) + what); };
  if (p.lo & 7) where(": not a multiple of 8");
  Octa first{p.hi, p.lo & ~tetra{7}};
  if (r.targets) {
    r.targets->push_back(octa_key(first));
    r.targets->push_back(octa_key(first) + 4);
    return;
  }
  tetra* hi = loaded(r, first);
  tetra* lo = loaded(r, octa_incr(first, 4));
  if (!hi || !lo) {
    where(": nothing was loaded there");
    return;
  }
  // Code written again over a waiting reference (LOC back) is the program's
  // choice, not a fault of the file: only a tetra loaded once must be zero.
  if ((*hi || *lo) && writes(r, octa_key(first)) == 1 && writes(r, octa_key(first) + 4) == 1)
    where(": the octabyte there is not zero");
  *hi ^= r.loc.hi;  // the field was assembled as zero
  *lo ^= r.loc.lo;
}

// Puts `bits` (the distance and, backwards, the low bit of the operation
// code) into the instruction delta tetras before the reader's location.
// `width` is the field's, 24 for JMP alone, 16 for the others; 0 for
// REC_FIX_REL, which serves both.
void fix_relative(Reader& r, std::size_t i, Octa delta, tetra bits, int width) {
  DumpTetra& rec = r.rec;
  Octa target = octa_sub(r.loc, octa_shl(delta, 2));
  rec.address = target;
  rec.operand = delta;
  auto where = [&](const char* what) {
    fault(r, 4 * i, kind_name(rec.kind) + " to #" + hex16(target) + what);
  };
  if (r.targets) {
    r.targets->push_back(octa_key(target) & ~std::uint64_t{3});
    return;
  }
  tetra* m = loaded(r, target);
  if (!m) {
    where(": nothing was loaded there");
    return;
  }
  // What was loaded once is what the assembler left waiting: the forward
  // form of an instruction with a field of this width, the field zero.
  if (writes(r, octa_key(target) & ~std::uint64_t{3}) == 1) {
    int has = forward_relative_width(*m >> 24);
    if (!has)
      where(": the tetra there is no relative instruction in its forward form");
    else if (width && has != width)
      where(width == 24 ? ": the tetra there is no JMP" : ": a JMP there has a 24-bit field");
    else if (*m & ((tetra{1} << has) - 1))
      where(": its address field is not zero");
  }
  *m ^= bits;  // the field was assembled as zero
}

void fix_rel_ext(Reader& r, std::size_t i) {
  tetra t = r.rec.value;
  int y = (t >> 8) & 0xff, z = t & 0xff;
  if (!take_operands(r, i, 1)) return;
  if (y != 0 || (z != 16 && z != 24)) {
    fault(r, 4 * i,
          format("REC_FIX_REL_EXT with Y = %lld, Z = %lld (0 and 16 or 24 expected)", y, z));
    return;
  }
  tetra x = tetra_at(r, i + 1);
  tetra mask = (tetra{1} << z) - 1;
  if (x & ~(mask | 0x1000000))
    fault(r, 4 * i + 4, format("REC_FIX_REL_EXT operand #%08llx has bits outside its field", x));
  bool backward = x & 0x1000000;
  Octa delta{0, x & mask};
  if (backward) delta = octa_sub(delta, Octa{0, mask + 1});
  fix_relative(r, i, delta, x & (mask | 0x1000000), z);
}

bool padding_wrong(const std::string& bytes) {
  std::size_t end = bytes.find('\0');
  if (end == std::string::npos) return false;
  return bytes.find_first_not_of('\0', end) != std::string::npos || bytes.size() - end > 3;
}

void file_record(Reader& r, std::size_t i) {
  tetra t = r.rec.value;
  int y = (t >> 8) & 0xff, z = t & 0xff;
  if (!take_operands(r, i, static_cast<std::size_t>(z))) return;
  r.rec.address = Octa{0, static_cast<tetra>(y)};
  std::string& known = r.f.file_names[static_cast<std::size_t>(y)];
  if (z == 0) {
    if (known.empty()) fault(r, 4 * i, format("REC_FILE %lld names no file given before", y));
  } else {
    std::string bytes;
    for (int k = 1; k <= z; k++) {
      tetra w = tetra_at(r, i + static_cast<std::size_t>(k));
      for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<char>((w >> s) & 0xff));
    }
    std::string name = bytes.substr(0, bytes.find('\0'));
    if (name.empty()) {
      fault(r, 4 * i, format("REC_FILE %lld gives an empty name", y));
    } else if (padding_wrong(bytes)) {
      fault(r, 4 * i, format("REC_FILE %lld: the name's padding is wrong", y));
    }
    if (!known.empty()) {
      fault(r, 4 * i, format("REC_FILE %lld names its file a second time", y));
    } else if (!name.empty()) {
      for (std::size_t k = 0; k < r.f.file_names.size(); k++)
        if (r.f.file_names[k] == name) {
          fault(
              r, 4 * i,
              format("REC_FILE %lld repeats the name of file %lld", y, static_cast<long long>(k)));
          break;
        }
      known = name;
      r.f.shown_names[static_cast<std::size_t>(y)] = printable(name);
    }
  }
  r.file = y;
  r.line = 0;
}

void postamble(Reader& r, std::size_t i) {
  tetra t = r.rec.value;
  int y = (t >> 8) & 0xff, g = t & 0xff;
  bool first = !r.seen_postamble;
  if (!first) fault(r, 4 * i, "a second REC_POSTAMBLE");
  if (y != 0) fault(r, 4 * i, format("REC_POSTAMBLE with Y = %lld (0 expected)", y));
  r.seen_postamble = true;
  std::size_t count = 2 * static_cast<std::size_t>(256 - g);
  bool whole = take_operands(r, i, count);
  if (!first) return;
  r.f.have_postamble = whole;
  r.f.g = g;
  std::size_t have = whole ? count : r.n - i - 1;
  for (std::size_t k = 0; k + 1 < have; k += 2)
    r.f.registers[static_cast<std::size_t>(g) + k / 2] =
        Octa{tetra_at(r, i + 1 + k), tetra_at(r, i + 2 + k)};
}

// ---------------------------------------------------------------- stream

struct StreamWalk {
  Reader* r;
  std::size_t start, end, pos;  // byte offsets in the file
  bool cut = false;
};

// The next byte of the stream; each tetra goes to the sink as the walk
// enters it.
bool next_byte(StreamWalk& w, int* b) {
  if (w.pos >= w.end) {
    w.cut = true;
    return false;
  }
  Reader& r = *w.r;
  if (w.pos % 4 == 0) {
    ensure(r, w.pos, w.pos + 4);
    DumpTetra s{};
    s.value = tetra_at(r, w.pos / 4);
    s.role = ROLE_STREAM;
    s.kind = REC_SYMTAB;
    std::size_t k = (w.pos - w.start) / 4;
    s.index = static_cast<std::uint16_t>(k < 0xffff ? k : 0xffff);
    s.record = r.rec.record;
    s.file = -1;
    emit(r, w.pos / 4, s);
  }
  *b = *bytes_at(r, w.pos++);
  return true;
}

constexpr std::size_t NAME_BUDGET = std::size_t{1} << 26;  // bytes of all names together

// Reads the value bytes and serial number of a symbol of value code `code`.
bool read_symbol(Reader& r, StreamWalk& w, int code, DumpSymbol& s) {
  int b;
  s.value = Octa{0, 0};
  if (code == 15) {
    if (!next_byte(w, &b)) return false;
    s.kind = SYMBOL_REGISTER;
    s.value.lo = static_cast<tetra>(b);
  } else {
    int bytes = code > 8 ? code - 8 : code;
    for (int k = 0; k < bytes; k++) {
      if (!next_byte(w, &b)) return false;
      s.value = octa_shl(s.value, 8);
      s.value.lo |= static_cast<tetra>(b);
    }
    s.kind = code == 2 && s.value.lo == 0 ? SYMBOL_UNDEFINED : SYMBOL_VALUE;
    if (code > 8) s.value.hi += 0x20000000;
  }
  std::int64_t serial = 0;
  for (int k = 0;; k++) {
    if (!next_byte(w, &b)) return false;
    serial = serial * 128 + (b & 0x7f);
    if (b & 0x80) break;
    if (k == 4) {
      fault(r, w.pos - 1, "a serial number runs past five bytes");
      break;
    }
  }
  s.serial = serial;
  return true;
}

// Walks the trie encoding from w.pos; collects the symbols. False when the
// file ends inside it.
bool walk_stream(Reader& r, StreamWalk& w) {
  struct Frame {
    int stage;
    int flags;
    std::uint32_t offset;
    bool pushed;
  };
  std::vector<Frame> stack{{0, 0, 0, false}};
  std::string path;                  // bytes of the letters on the path
  std::vector<std::uint8_t> widths;  // bytes of each letter
  std::size_t name_bytes = 0;
  bool budget_said = false;
  while (!stack.empty()) {
    Frame& fr = stack.back();
    int b;
    if (fr.stage == 0) {
      fr.offset = static_cast<std::uint32_t>(w.pos);
      if (!next_byte(w, &b)) return false;
      r.f.symbol_cells++;
      fr.flags = b;
      fr.stage = 1;
      if (b & 0x40) stack.push_back({0, 0, 0, false});
    } else if (fr.stage == 1) {
      fr.stage = 2;
      if (!(fr.flags & 0x2f)) continue;
      int width = fr.flags & 0x80 ? 2 : 1;
      for (int k = 0; k < width; k++) {
        if (!next_byte(w, &b)) return false;
        path.push_back(static_cast<char>(b));
      }
      widths.push_back(static_cast<std::uint8_t>(width));
      fr.pushed = true;
      if (int code = fr.flags & 0x0f) {
        DumpSymbol s{};
        s.offset = fr.offset;
        if (!read_symbol(r, w, code, s)) return false;
        std::size_t skip = widths.front();  // the root's letter; the path has at least this one
        s.wide = false;
        for (std::uint8_t wd : widths) s.wide |= wd == 2;
        s.named = name_bytes + path.size() <= NAME_BUDGET;
        if (s.named) {
          s.name = path.substr(skip);
          name_bytes += path.size();
        } else if (!budget_said) {
          fault(r, fr.offset, "the symbol names are too long to keep; later names are left out");
          budget_said = true;
        }
        r.f.symbols.push_back(std::move(s));
      }
      if (stack.back().flags & 0x20) stack.push_back({0, 0, 0, false});
    } else if (fr.stage == 2) {
      fr.stage = 3;
      if (fr.pushed) {
        for (int k = 0; k < widths.back(); k++) path.pop_back();
        widths.pop_back();
      }
      if (fr.flags & 0x10) stack.push_back({0, 0, 0, false});
    } else {
      stack.pop_back();
    }
  }
  return true;
}

void check_symbols(Reader& r) {
  std::map<std::int64_t, std::uint32_t> serials;
  // A name is one symbol to a loader. Names with two-byte letters are left
  // out: the same bytes may be other letters.
  std::unordered_set<std::string_view> names;
  const DumpSymbol* before = nullptr;
  for (const DumpSymbol& s : r.f.symbols) {
    bool again = s.named && !s.wide && !names.insert(s.name).second;
    if (again) fault(r, s.offset, "symbol " + printable(s.name) + " is in the table twice");
    if (s.serial <= 0 || s.serial > 0x7fffffff)
      fault(r, s.offset,
            "symbol " + printable(s.name) + format(" has serial number %lld", s.serial));
    else if (!serials.emplace(s.serial, s.offset).second)
      fault(r, s.offset,
            "symbol " + printable(s.name) + format(" repeats serial number %lld", s.serial));
    // Names not kept, or with two-byte letters, are in no order we can check.
    if (!again && before && before->named && s.named && !before->wide && !s.wide &&
        !(before->name < s.name))
      fault(r, s.offset, "symbol " + printable(s.name) + " is out of order");
    before = &s;
  }
}

// Walks the stream after the REC_SYMTAB at i; returns the index of the
// REC_END that must follow it.
std::size_t symbol_table(Reader& r, std::size_t i) {
  tetra t = r.rec.value;
  if (!r.seen_postamble) fault(r, 4 * i, "REC_SYMTAB before REC_POSTAMBLE");
  if (t & 0xffff) fault(r, 4 * i, format("REC_SYMTAB with YZ = %lld (0 expected)", t & 0xffff));
  r.seen_symtab = true;
  StreamWalk w{&r, 4 * (i + 1), 4 * r.n, 4 * (i + 1)};
  emit_record(r, i);
  bool whole = walk_stream(r, w);
  std::size_t used = (w.pos - w.start + 3) / 4;
  if (!whole) {
    fault_end(r, w.end, "the file ends inside the symbol table");
    return r.n;
  }
  check_symbols(r);
  for (std::size_t b = w.pos; b < w.start + 4 * used; b++)
    if (*bytes_at(r, b)) {
      fault(r, b, "the padding after the symbol table is not zero");
      break;
    }
  std::size_t j = i + 1 + used;
  if (j >= r.n) {
    fault_end(r, 4 * j, "the file ends after the symbol table, before REC_END");
    return r.n;
  }
  ensure(r, 4 * j, 4 * j + 4);
  tetra e = tetra_at(r, j);
  if ((e >> 16) != ((RECORD_ESCAPE << 8) | REC_END)) {
    fault(r, 4 * j, "the symbol table ends here, but REC_END does not follow");
    r.stop = true;
    return r.n;
  }
  if ((e & 0xffff) != used)
    fault(r, 4 * j,
          format("REC_END counts %lld tetras of symbol table, the stream has %lld",
                 static_cast<long long>(e & 0xffff), static_cast<long long>(used)));
  return j;
}

// ---------------------------------------------------------------- records

// Decodes the record at i; returns the index of the next tetra.
std::size_t record_body(Reader& r, std::size_t i) {
  DumpTetra& rec = r.rec;
  tetra t = rec.value;
  int kind = (t >> 16) & 0xff, y = (t >> 8) & 0xff, z = t & 0xff, yz = t & 0xffff;
  if (kind != REC_QUOTE) r.in_special = false;
  if (r.seen_postamble && kind != REC_QUOTE && kind != REC_POSTAMBLE && kind != REC_SYMTAB &&
      kind != REC_END && kind <= REC_END)
    fault(r, 4 * i, kind_name(kind) + " after REC_POSTAMBLE");
  std::size_t used = 0;
  switch (kind) {
    case REC_QUOTE:
      if (yz != 1) fault(r, 4 * i, format("REC_QUOTE with YZ = %lld (1 expected)", yz));
      if (i + 1 >= r.n) {
        fault_end(r, 4 * i, "the file ends after REC_QUOTE");
        return r.n;
      }
      if ((tetra_at(r, i + 1) >> 24) != RECORD_ESCAPE)
        fault(r, 4 * i, "REC_QUOTE before a tetra that needs no quote");
      emit_record(r, i);
      data_tetra(r, i + 1);
      return i + 2;
    case REC_LOC:
      if (location_operand(r, i, &r.loc, &used)) rec.address = r.loc;
      break;
    case REC_SKIP:
      if (yz == 0) fault(r, 4 * i, "REC_SKIP of 0 bytes");
      r.loc = octa_add(r.loc, Octa{0, static_cast<tetra>(yz)});
      rec.address = r.loc;
      break;
    case REC_FIX_OCTA:
      fix_octa(r, i);
      used = (z == 1 || z == 2) ? static_cast<std::size_t>(z) : 0;
      break;
    case REC_FIX_REL:
      fix_relative(r, i, Octa{0, static_cast<tetra>(yz)}, static_cast<tetra>(yz), 0);
      break;
    case REC_FIX_REL_EXT:
      fix_rel_ext(r, i);
      used = 1;
      break;
    case REC_FILE:
      file_record(r, i);
      used = static_cast<std::size_t>(z);
      break;
    case REC_LINE:
      if (r.file < 0) fault(r, 4 * i, "REC_LINE before any REC_FILE");
      r.line = yz;
      break;
    case REC_SPEC:
      r.in_special = true;
      r.f.special.push_back({yz, static_cast<std::uint32_t>(4 * i), {}});
      break;
    case REC_PREAMBLE:
      if (i != 0) fault(r, 4 * i, "REC_PREAMBLE after the start of the file");
      if (y != 1 || z != 1)
        fault(r, 4 * i, format("REC_PREAMBLE with Y = %lld, Z = %lld (1 and 1 expected)", y, z));
      used = static_cast<std::size_t>(z);
      if (take_operands(r, i, used) && i == 0 && z >= 1) {
        r.f.have_time = true;
        r.f.time_stamp = tetra_at(r, 1);
      }
      break;
    case REC_POSTAMBLE:
      postamble(r, i);
      used = 2 * static_cast<std::size_t>(256 - z);
      break;
    case REC_SYMTAB:  // its stream ends the file, so there is only one
      return symbol_table(r, i);
    case REC_END:
      if (!r.seen_symtab) fault(r, 4 * i, "REC_END without REC_SYMTAB");
      break;
    default:
      fault(r, 4 * i, format("unknown record kind %lld", kind));
      break;
  }
  if (r.stop) return r.n;
  if (kind == REC_END) {
    if (i + 1 < r.n) {
      fault(r, 4 * (i + 1),
            format("%lld tetras after REC_END", static_cast<long long>(r.n - i - 1)));
    }
    r.stop = true;
    return r.n;
  }
  return i + 1 + used;
}

// Decodes the record at i, then gives it and its operands to the sink;
// returns the index of the next tetra.
std::size_t record(Reader& r, std::size_t i) {
  tetra t = tetra_at(r, i);
  r.rec = DumpTetra{};
  r.rec.value = t;
  r.rec.role = ROLE_RECORD;
  r.rec.kind = static_cast<std::uint8_t>((t >> 16) & 0xff);
  r.rec.record = static_cast<std::uint32_t>(i);
  r.rec.file = -1;
  r.taken = 0;
  std::size_t next = record_body(r, i);
  if (!leaves_location(r.rec.kind)) r.run_open = false;
  emit_record(r, i);
  return next;
}

}  // namespace

static void decode(Reader& r) {
  DumpFile& f = r.f;
  f.file_names.assign(256, std::string());
  f.shown_names.assign(256, std::string());
  r.cut_inside = f.size % 4 != 0;
  if (r.cut_inside)
    fault(r, 4 * r.n,
          format("the length %lld is not a multiple of 4", static_cast<long long>(f.size)));
  if (f.size == 0) {
    fault(r, 0, "the file is empty");
    return;
  }
  ensure(r, 0, LOOKAHEAD);
  if (r.n && (tetra_at(r, 0) >> 16) != ((RECORD_ESCAPE << 8) | REC_PREAMBLE))
    fault(r, 0, "the file does not begin with REC_PREAMBLE");
  std::size_t i = 0;
  while (i < r.n) {  // record() gives r.n once decoding has to stop
    ensure(r, 4 * i, 4 * i + LOOKAHEAD);
    if ((tetra_at(r, i) >> 24) == RECORD_ESCAPE) {
      i = record(r, i);
    } else {
      data_tetra(r, i);
      i++;
    }
  }
  // After REC_SYMTAB decoding always stops: at REC_END or with a fault.
  if (!r.stop)
    fault_end(r, 4 * r.n,
              r.seen_postamble ? "the file ends before REC_SYMTAB"
                               : "the file ends before REC_POSTAMBLE");
}

static void decode_all(Reader& r) {
  decode(r);
  // What decoding did not reach, the views show all the same.
  for (std::size_t i = r.emitted; i < r.n; i++) {
    ensure(r, 4 * i, 4 * i + 4);
    DumpTetra t{};
    t.value = tetra_at(r, i);
    t.role = ROLE_AFTER;
    t.file = -1;
    emit(r, i, t);
  }
  r.f.memory.finish();
}

void dump_decode(const unsigned char* data, std::size_t size, DumpFile& f, const TetraSink* sink) {
  f = DumpFile{};
  f.size = size;
  Reader r{data, size / 4, f, sink};
  decode_all(r);
}

bool dump_decode_file(std::FILE* file, std::size_t size, DumpFile& f, const TetraSink* sink) {
  f = DumpFile{};
  f.size = size;
  Reader r{nullptr, size / 4, f, sink};
  r.input = file;
  decode_all(r);
  return !r.short_read;
}

// ---------------------------------------------------------------- twice

namespace {

// Decodes the input from its start; false if it gave fewer bytes.
bool read_pass(DumpInput& in, Reader& r, bool positions) {
  r.f = DumpFile{};
  r.f.size = in.size;
  r.f.memory.keep_values = false;
  r.f.memory.keep_positions = positions;
  // Flushing drops what the stream buffered, so that a change is seen.
  if (in.file && (std::fflush(in.file) != 0 || std::fseek(in.file, 0, SEEK_SET) != 0)) return false;
  r.input = in.file;
  decode_all(r);
  return !r.short_read;
}

}  // namespace

bool dump_decode_twice(DumpInput& in, DumpFile& f, const TetraSink* sink, DumpStream* stream,
                       bool positions) {
  std::vector<std::uint64_t> targets;
  Reader first{in.data, in.size / 4, f, sink};
  first.targets = &targets;
  if (stream) {
    *stream = DumpStream{};
    first.runs = &stream->runs;
    first.sum = &stream->sum;
  }
  bool whole = read_pass(in, first, positions);
  // Where a tetra was written twice, no single data tetra gives its value.
  if (stream)
    for (const auto& [a, n] : f.memory.rewritten) targets.push_back(a);
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  targets.shrink_to_fit();
  MemoryImage image = std::move(f.memory);
  Reader second{in.data, in.size / 4, f, nullptr};
  second.kept = &targets;
  second.kept_values.assign(targets.size(), 0);
  second.kept_writes.assign(targets.size(), 0);
  whole &= read_pass(in, second, false);
  f.memory = std::move(image);
  if (stream) {
    stream->fixed = std::move(targets);
    stream->values = std::move(second.kept_values);
  }
  return whole && second.hash == first.hash;
}

namespace {

// Reads tetras of the input forward, a chunk at a time, never past `limit`.
struct ChunkReader {
  DumpInput& in;
  std::vector<unsigned char> bytes = {};
  std::size_t base = 0, have = 0;  // tetras [base, base + have) are in `bytes`
  bool failed = false;

  tetra get(std::size_t j, std::size_t limit) {
    const unsigned char* p;
    if (in.data) {
      p = in.data + 4 * j;
    } else {
      if (j < base || j >= base + have) fill(j, limit);
      p = bytes.data() + 4 * (j - base);
    }
    return (tetra{p[0]} << 24) | (tetra{p[1]} << 16) | (tetra{p[2]} << 8) | tetra{p[3]};
  }

  void fill(std::size_t j, std::size_t limit) {
    base = j;
    have = std::min<std::size_t>(limit + 1 - j, CHUNK / 4);
    bytes.assign(4 * have, 0);
    if (std::fflush(in.file) != 0 || fseeko(in.file, static_cast<off_t>(4 * j), SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), in.file) != bytes.size())
      failed = true;
  }
};

}  // namespace

bool dump_stream_image(DumpInput& in, const DumpFile& f, const DumpStream& s,
                       void (*each)(void* context, std::uint64_t a, const MemoryTetra& m),
                       void* context) {
  // Runs in address order; where they overlap, the tetras are in `fixed`,
  // so that each address is shown once, from the first run that holds it.
  std::vector<const DumpRun*> order;
  order.reserve(s.runs.size());
  for (const DumpRun& run : s.runs) order.push_back(&run);
  std::stable_sort(order.begin(), order.end(),
                   [](const DumpRun* x, const DumpRun* y) { return x->address < y->address; });
  ChunkReader reader{in};
  std::uint64_t sum = 0, last = 0;
  bool any = false, same = true;
  std::size_t fx = 0;
  for (const DumpRun* run : order) {
    std::uint64_t k = 0;
    for (std::size_t j = run->first; j <= run->last; j++) {
      tetra t = reader.get(j, run->last);
      // The first tetra is data, quoted or not; after it a quote says so.
      if (j != run->first && (t >> 24) == RECORD_ESCAPE) {
        int kind = (t >> 16) & 0xff;
        if (kind != REC_QUOTE) {
          j += operands_inside(kind, t & 0xff);
          continue;
        }
        if (++j > run->last) break;
        t = reader.get(j, run->last);
      }
      if (k == run->count) {
        same = false;  // more data than the first pass saw
        break;
      }
      std::uint64_t a = run->address + 4 * k++;
      sum += run_mix(j, t);
      if (any && a <= last) continue;
      while (fx < s.fixed.size() && s.fixed[fx] < a) fx++;
      MemoryTetra m{fx < s.fixed.size() && s.fixed[fx] == a ? s.values[fx] : t, f.memory.writes(a),
                    -1, 0};
      f.memory.position(a, &m.file, &m.line);
      each(context, a, m);
      any = true;
      last = a;
    }
    same &= k == run->count;
  }
  return same && !reader.failed && sum == s.sum;
}
