// qvdump: decodes an object file into a plain record (the memory image a
// loader builds, source positions, the postamble's registers, the symbol
// table, special data and the faults found; every tetra with its role goes
// to a sink as it is decoded) and writes views of it: records, memory, hex,
// symbols, disassembly, a source text that reassembles, a structural
// verdict, and JSON.
//
// Owns: the decoded record and the text of every view.
// Touches: nothing of the assembler's state; reads opcode_table, the record
// constants, the special register names and the octabyte arithmetic only.
// Everything is bounded by the input's length: memory is sparse, records
// with huge counts allocate nothing, and the stream walk keeps its own stack.
// A file is read front to back and not held; what stays is the image, or
// for the views that need none, what a second pass needs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "arith/arith.h"

// The views, in the order in which they print.
constexpr unsigned VIEW_RECORDS = 1, VIEW_MEMORY = 2, VIEW_SYMBOLS = 4, VIEW_DISASSEMBLE = 8,
                   VIEW_SOURCE = 16, VIEW_CHECK = 32, VIEW_HEX = 64;

struct DumpOptions {
  unsigned views = VIEW_RECORDS;
  bool json = false;
  bool no_lines = false;      // --memory without file:line
  bool line_numbers = false;  // -d with file:line
  bool source_lines = false;  // -d with the source lines above their code
  std::string file_name;      // shown in messages and headers
  std::string source_dir;     // where -S also looks for a relative source name
};

// What a tetra of the file is.
enum TetraRole : std::uint8_t {
  ROLE_RECORD,   // a record tetra
  ROLE_OPERAND,  // an operand tetra of the record before it
  ROLE_DATA,     // a data tetra, loaded at `address`
  ROLE_SPECIAL,  // a data tetra of a REC_SPEC block, not loaded
  ROLE_STREAM,   // a tetra of the symbol-table stream
  ROLE_AFTER,    // a tetra after the point where decoding had to stop
};

struct DumpTetra {
  tetra value;
  TetraRole role;
  std::uint8_t kind;     // record kind, also for a record's operand tetras
  std::uint16_t index;   // position among the record's operand tetras
  std::uint32_t record;  // tetra index of the record an operand belongs to
  Octa address;          // record: its location or target; data: where it goes
  Octa operand;          // record: a fix-up's value or distance
  int file, line;        // reader's position at a data tetra (-1, 0: none)
};

struct MemoryTetra {
  tetra value;
  int writes;      // data tetras that went here
  int file, line;  // source position of the first write (-1, 0: none)
};

// The memory image: what a loader builds, held in runs of consecutive
// tetras (four bytes a tetra), with the source positions of the runs in
// which they were first written and the few tetras written more than once
// apart, so that it stays smaller than the file it comes from. Iterated
// in address order as (tetra address, MemoryTetra) pairs.
struct MemoryImage {
  static constexpr std::size_t RUN_LIMIT = std::size_t{1} << 18;  // tetras a run holds at most
  // Tetras from a start address on; runs are disjoint and may touch.
  std::map<std::uint64_t, std::vector<tetra>> runs;
  std::map<std::uint64_t, int> rewritten;  // tetras written more than once: their writes
  // Source positions by the address of the first tetra written there; a
  // tetra takes the position of the nearest start at or below it, the
  // line growing by one a tetra (a line of 0 stays 0).
  struct Position {
    std::uint64_t start;
    int line;
    int file;
  };
  std::deque<Position> positions;  // grows without copying
  std::size_t tetras = 0;
  // False: the image keeps which tetras are loaded (in `spans`, from a start
  // address to a count), their writes and positions, but not their values,
  // for the views that read the values from the file again.
  bool keep_values = true;
  bool keep_positions = true;  // false: every tetra has no position
  std::map<std::uint64_t, std::uint64_t> spans;
  std::uint64_t last_fresh = 0;           // the last tetra that was not loaded before
  std::vector<tetra>* growing = nullptr;  // the newest run, while decoding

  struct iterator {
    const MemoryImage* image;
    std::map<std::uint64_t, std::vector<tetra>>::const_iterator run;
    std::size_t k;  // within the run
    std::pair<std::uint64_t, MemoryTetra> operator*() const;
    std::uint64_t address() const { return run->first + 4 * k; }
    tetra value() const { return run->second[k]; }
    iterator& operator++() {
      if (++k == run->second.size()) {
        ++run;
        k = 0;
      }
      return *this;
    }
    bool operator==(const iterator& o) const { return run == o.run && k == o.k; }
    bool operator!=(const iterator& o) const { return !(*this == o); }
  };
  iterator begin() const { return {this, runs.begin(), 0}; }
  iterator end() const { return {this, runs.end(), 0}; }
  iterator find(std::uint64_t a) const;  // a: a tetra's address
  std::size_t size() const { return tetras; }
  std::size_t count(std::uint64_t a) const { return find(a) != end(); }
  // The value at a loaded tetra address, or null.
  tetra* at(std::uint64_t a);
  // Combines v into the tetra at a by exclusive or; a tetra not loaded yet
  // starts as zero and takes the position (file, line).
  void store(std::uint64_t a, tetra v, int file, int line);
  int writes(std::uint64_t a) const;
  bool loaded(std::uint64_t a) const;
  // The source position of the loaded tetra at a.
  void position(std::uint64_t a, int* file, int* line) const;
  // Puts the positions in address order, once everything is stored.
  void finish();
};

struct SpecialBlock {
  int operand;  // YZ of its REC_SPEC
  std::uint32_t offset;
  std::vector<tetra> tetras;
};

constexpr int SYMBOL_VALUE = 0, SYMBOL_REGISTER = 1, SYMBOL_UNDEFINED = 2;

struct DumpSymbol {
  std::string name;  // full name without the leading ':'
  int kind;          // SYMBOL_VALUE, SYMBOL_REGISTER, SYMBOL_UNDEFINED
  Octa value;        // the register number for SYMBOL_REGISTER
  std::int64_t serial;
  std::uint32_t offset;  // of its cell's flag byte
  bool wide;             // a two-byte letter is on its path
  bool named;            // false: the name was not kept (the names' budget was spent)
};

struct DumpFault {
  std::uint32_t offset;
  std::string message;
};

struct DumpFile {
  std::size_t size = 0;
  MemoryImage memory;  // by tetra address
  std::vector<SpecialBlock> special;
  std::vector<std::string> file_names;   // by file number; empty: never named
  std::vector<std::string> shown_names;  // the same as the views print them
  bool have_time = false;
  tetra time_stamp = 0;
  bool have_postamble = false;
  int g = 255;  // lowest global register
  Octa registers[256] = {};
  std::vector<DumpSymbol> symbols;
  std::uint32_t symbol_cells = 0;  // cells in the stream
  std::vector<DumpFault> faults;
};

// Receives every tetra of the file in order, as the decoder settles what
// it is; an operand or symbol-table tetra comes with its record. Views
// that show every tetra are written this way, without holding the tetras.
struct TetraSink {
  void (*take)(void* context, std::size_t index, const DumpTetra& t, const DumpTetra& record);
  void* context;
};

// The loading routine for every reader of object files: decodes the file
// as the loader reads it (every data tetra and fix-up combined with memory
// by exclusive or) and notes every structural fault with its offset.
void dump_decode(const unsigned char* data, std::size_t size, DumpFile& f,
                 const TetraSink* sink = nullptr);
// The same, reading `size` bytes from `file` front to back without holding
// them; false if the file gave fewer (what is missing reads as zero).
bool dump_decode_file(std::FILE* file, std::size_t size, DumpFile& f,
                      const TetraSink* sink = nullptr);

// For the views that need no image (--records, --check, --symbols, -d):
// the file is decoded once to find the tetras that fix-ups reach and what
// is loaded where, then again keeping the values of those tetras only, so
// that memory grows with the fix-ups and the runs of data, not with the
// data. `stream` (for -d) also gets the runs of data tetras and the final
// values of the tetras that no single data tetra gives.
struct DumpRun {
  std::uint64_t address;    // of its first tetra; the others follow
  std::uint64_t count;      // tetras
  std::size_t first, last;  // tetra indices in the file of its first and last data tetras;
                            // between them only records that leave the location alone
};
struct DumpStream {
  std::vector<DumpRun> runs;
  std::vector<std::uint64_t> fixed;  // sorted: tetras written twice or fixed up
  std::vector<tetra> values;         // their final values
  std::uint64_t sum = 0;             // of the data tetras of the runs, to see the file change
};
struct DumpInput;
// f.memory holds no values then, and source positions only if `positions`.
// False if the file could not be read whole or changed between the passes.
bool dump_decode_twice(DumpInput& in, DumpFile& f, const TetraSink* sink, DumpStream* stream,
                       bool positions = false);
// Gives the image's tetras to `each` in address order, reading their values
// from the file again; false if it is no longer what the runs say.
bool dump_stream_image(DumpInput& in, const DumpFile& f, const DumpStream& s,
                       void (*each)(void* context, std::uint64_t a, const MemoryTetra& m),
                       void* context);

// Where the views write: a text that, when `file` is set, goes out to the
// file whenever it has grown past a buffer's worth, so that a large view
// is never held whole.
struct DumpOut {
  std::string text;
  std::FILE* file = nullptr;
  bool failed = false;  // a write to `file` fell short
  void spill() {
    if (file && text.size() >= (std::size_t{1} << 16)) flush();
  }
  void flush();
};

// An object file: bytes in memory, or `size` bytes to read from `file`.
struct DumpInput {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::FILE* file = nullptr;
  bool read_failed = false;  // set when `file` gave fewer bytes
};

// Decodes the file, writes the chosen views to `out` and appends one line
// per fault to `err`. Returns the exit status: 0 well formed, 1 malformed.
int dump_views(DumpInput& in, const DumpOptions& opt, DumpOut& out, std::string& err);
// The same with the views collected in a string.
int dump_buffer(const unsigned char* data, std::size_t size, const DumpOptions& opt,
                std::string& out, std::string& err);

// Views (each appends to `out`). The records are written as the decoder
// gives them, one tetra at a time (with the file decoded so far).
void record_line(const DumpFile& f, std::size_t i, const DumpTetra& t, const DumpTetra& rec,
                 DumpOut& out);
void view_memory(const DumpFile& f, bool no_lines, DumpOut& out);
void view_symbols(const DumpFile& f, DumpOut& out);
void view_hex(const DumpFile& f, DumpOut& out);
// Notes that are no fault of the file (a source that -S cannot read) go to `err`.
// With `stream` set, the image's values are read from `in` again (f.memory
// holds none); false if the file changed.
bool view_disassemble(const DumpFile& f, const DumpOptions& opt, DumpOut& out, std::string& err,
                      DumpInput* in = nullptr, const DumpStream* stream = nullptr);
// As text, or as the content of a JSON string where `json` is set.
void view_source(const DumpFile& f, const std::string& file_name, DumpOut& out, bool json = false);
// `carriers`: what CarrierCount finds in the image, where source_needs_carriers.
void view_check(const DumpFile& f, const std::string& file_name, std::string& out,
                std::size_t carriers = 0);

// What --source cannot reproduce of a well-formed object that the assembler
// does not write so, one reason each: serial number 1 not Main's, names it
// cannot spell, serial numbers past the cells, undefined symbols that nothing
// in the image can wait for, global registers of one value, $255 other than
// Main's value. `part`: what differs for that reason.
struct SourceLimit {
  const char* part;
  std::string why;
};
// The tetras and octabytes that can carry a pending reference to an
// undefined symbol, counted as the image's tetras come in address order.
struct CarrierCount {
  std::size_t n = 0;
  std::uint64_t zero_at = 1;  // a zero tetra just seen that begins an octabyte (1: none)
  void take(std::uint64_t a, tetra t);
};
// Whether source_limits needs the count of carriers (the image's values).
bool source_needs_carriers(const DumpFile& f);
std::vector<SourceLimit> source_limits(const DumpFile& f, std::size_t carriers);
// JSON: the head and the records while decoding, the rest after.
void json_head(const DumpOptions& opt, DumpOut& out);
void json_record(const DumpFile& f, std::size_t i, const DumpTetra& t, const DumpTetra& rec,
                 DumpOut& out);
void view_json(const DumpFile& f, const DumpOptions& opt, DumpOut& out);

// One tetra at `address` as text that the assembler turns back into it: an
// instruction where one does, else TETRA. A relative instruction also gives
// its absolute target.
struct Disassembly {
  std::string text;
  bool relative;
  Octa target;
};
// Special registers are named where `names_free` (if given) allows the name,
// else numbered: a source whose symbol table redefines rJ must not use it.
// System calls are named the same way (TRAP 0,Fputs,StdOut).
Disassembly disassemble(tetra t, Octa address, bool (*names_free)(const char*) = nullptr);
// Whether the tetra at `address` can be a reference that still waits for a
// symbol: a forward relative instruction of the text segment whose field is
// zero, as the assembler leaves it until the symbol is defined.
bool waiting_form(std::uint64_t address, tetra t);
// Whether `code` is the forward form of a relative instruction, and the
// width of its field (16 or 24), else 0.
int forward_relative_width(unsigned code);
constexpr std::uint64_t DATA_SEGMENT = 0x2000000000000000ull;

// Helpers shared by the views. What --records says of a tetra, appended:
void describe_tetra(const DumpFile& f, const DumpTetra& t, const DumpTetra& rec, std::string& out);
std::string hex16(Octa o);
std::string hex8(tetra t);
std::string number_text(Octa v);   // decimal below 256, else # and lower-case hex
std::string address_text(Octa v);  // # and lower-case hex
const char* record_kind_name(unsigned kind);
std::string printable(const std::string& s);  // control characters as \xNN
// "PROGRAM: FILE: offset 0x...: MESSAGE\n", the line that reports a fault.
std::string fault_line(const char* program, const std::string& file_name, const DumpFault& fault);
void json_chars(std::string_view s, std::string& out);  // the content of a JSON string
// Appends "  file:line" for a data tetra of the text segment that has one.
void append_position(const DumpFile& f, Octa address, int file, int line, std::string& out);
inline std::uint64_t octa_key(Octa o) {
  return (static_cast<std::uint64_t>(o.hi) << 32) | o.lo;
}
inline Octa key_octa(std::uint64_t k) {
  return Octa{static_cast<tetra>(k >> 32), static_cast<tetra>(k)};
}
// The symbols (defined as values) by value, for naming targets.
std::multimap<std::uint64_t, const DumpSymbol*> symbols_by_value(const DumpFile& f);
