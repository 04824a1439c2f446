// Object file: the record format, the writer that turns assembled bytes into
// data tetras with the location, file and line records a reader needs, and the
// serialised symbol table.
//
// Owns: loc_counter, the held tetra and the writer's model of a reader,
// special_mode, the symbol-table stream and its name buffer.
// Touches: obj_out (the only code that writes it), the listing (to list
// bytes before they leave), cur_file/cur_line/file_names (reads).
#pragma once
#include <cstdint>

#include "arith/arith.h"
#include "diag/diag.h"
#include "io/stream.h"
#include "listing/listing.h"
#include "symbols/symbols.h"

constexpr int RECORD_ESCAPE = 0x98;
constexpr int REC_QUOTE = 0, REC_LOC = 1, REC_SKIP = 2, REC_FIX_OCTA = 3, REC_FIX_REL = 4,
              REC_FIX_REL_EXT = 5, REC_FILE = 6, REC_LINE = 7, REC_SPEC = 8, REC_PREAMBLE = 9,
              REC_POSTAMBLE = 10, REC_SYMTAB = 11, REC_END = 12;

// Longest file name one REC_FILE can carry (255 tetras).
constexpr int MAX_FILE_NAME = 1020;

extern Octa loc_counter;
extern tetra held_tetra;   // byte j (address j mod 4) in bits 31-8j down to 24-8j
extern int held_mask;      // bytes of held_tetra that were assembled
extern int listing_marks;  // bits 0-3: bytes to list; bits 4-7: bytes not yet known
extern Octa reader_loc;
// A special block has ended and no record has followed it yet: a reader
// still takes data tetras for special data.
extern bool special_data_open;
extern int reader_file;  // -1: no file announced yet
extern int reader_line;  // 0: none known
extern bool file_name_written[256];
extern int stream_byte_count;
extern int special_pos;
extern bool special_mode;  // between BSPEC and ESPEC
extern OutStream* obj_out;

void emit_bytes_slow(int n, tetra value, int future_mask);

void put_record(int kind, int y, int z);
void put_record_yz(int kind, int yz);
void put_tetra(tetra x);
void put_byte(int b);
void sync_location();
void sync_source_position();
void flush_held_tetra();
void write_out_tetra();

// The common case inline: a whole tetra at the reader's location, which
// needs at most a line record before it is listed and written.
inline void emit_bytes(int n, tetra value, int future_mask) {
  if (n != 4 || special_mode || special_data_open || held_mask || !(loc_counter == reader_loc) || (loc_counter.lo & 3) ||
      (value >> 24) == RECORD_ESCAPE)
    return emit_bytes_slow(n, value, future_mask);
  if ((cur_line != reader_line || cur_file != reader_file) && (loc_counter.hi & 0xE0000000) == 0)
    sync_source_position();
  OutStream& s = *obj_out;
  if (s.cap - s.len < 4) return emit_bytes_slow(n, value, future_mask);
  listing_marks |= 0xF | future_mask;
  if (listing_out) {
    held_tetra = value;
    listing_show_bytes();
    held_tetra = 0;
  }
  unsigned char* b = reinterpret_cast<unsigned char*>(s.buf + s.len);
  b[0] = static_cast<unsigned char>(value >> 24);
  b[1] = static_cast<unsigned char>(value >> 16);
  b[2] = static_cast<unsigned char>(value >> 8);
  b[3] = static_cast<unsigned char>(value);
  s.len += 4;
  loc_counter.lo += 4;
  if (loc_counter.lo < 4) loc_counter.hi++;
  reader_loc = loc_counter;
  if (reader_line) reader_line++;
}

// A special block: its record, then data that leaves the location alone,
// until it ends.
void begin_special_block(int yz);
void end_special_block();

// Back to the start-up state (no stream, the reader at location 0 and in
// no file).
void writer_reset();

// Symbol table stream.
TrieCell* prune_symbol_tree(TrieCell* cell);
void emit_symbol_tree(TrieCell* cell);
void symbol_name_reset();
