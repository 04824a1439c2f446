// qvdump: decodes an object file into a plain record (every tetra with its
// role, the memory image a loader builds, source positions, the postamble's
// registers, the symbol table, special data and the faults found) and writes
// views of it: records, memory, symbols, disassembly, a source text that
// reassembles, a structural verdict, and JSON.
//
// Owns: the decoded record and the text of every view.
// Touches: nothing of the assembler's state; reads opcode_table, the record
// constants, the special register names and the octabyte arithmetic only.
// Everything is bounded by the input's length: memory is sparse, records
// with huge counts allocate nothing, and the stream walk keeps its own stack.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "arith/arith.h"

// The views, in the order in which they print.
constexpr unsigned VIEW_RECORDS = 1, VIEW_MEMORY = 2, VIEW_SYMBOLS = 4, VIEW_DISASSEMBLE = 8,
                   VIEW_SOURCE = 16, VIEW_CHECK = 32;

struct DumpOptions {
  unsigned views = VIEW_RECORDS;
  bool json = false;
  std::string file_name;  // shown in messages and headers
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
  std::vector<DumpTetra> tetras;
  std::map<std::uint64_t, MemoryTetra> memory;  // by tetra address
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

void dump_decode(const unsigned char* data, std::size_t size, DumpFile& f);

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

// Decodes the bytes, writes the chosen views to `out` and appends one line
// per fault to `err`. Returns the exit status: 0 well formed, 1 malformed.
int dump_views(const unsigned char* data, std::size_t size, const DumpOptions& opt, DumpOut& out,
               std::string& err);
// The same with the views collected in a string.
int dump_buffer(const unsigned char* data, std::size_t size, const DumpOptions& opt,
                std::string& out, std::string& err);

// Views (each appends to `out`).
void view_records(const DumpFile& f, DumpOut& out);
void view_memory(const DumpFile& f, DumpOut& out);
void view_symbols(const DumpFile& f, DumpOut& out);
void view_disassemble(const DumpFile& f, DumpOut& out);
void view_source(const DumpFile& f, const std::string& file_name, std::string& out);
void view_check(const DumpFile& f, const std::string& file_name, std::string& out);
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
Disassembly disassemble(tetra t, Octa address, bool (*names_free)(const char*) = nullptr);

// Helpers shared by the views. What --records says of a tetra, appended:
void describe_tetra(const DumpFile& f, const DumpTetra& t, std::string& out);
std::string hex16(Octa o);
std::string hex8(tetra t);
std::string number_text(Octa v);   // decimal below 256, else # and lower-case hex
std::string address_text(Octa v);  // # and lower-case hex
const char* record_kind_name(unsigned kind);
std::string printable(const std::string& s);  // control characters as \xNN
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
