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
#include "io/stream.h"
#include "symbols/symbols.h"

constexpr int RECORD_ESCAPE = 0x98;
constexpr int REC_QUOTE = 0, REC_LOC = 1, REC_SKIP = 2, REC_FIX_OCTA = 3, REC_FIX_REL = 4,
              REC_FIX_REL_EXT = 5, REC_FILE = 6, REC_LINE = 7, REC_SPEC = 8, REC_PREAMBLE = 9,
              REC_POSTAMBLE = 10, REC_SYMTAB = 11, REC_END = 12;

// Longest file name one REC_FILE can carry (255 tetras).
constexpr int MAX_FILE_NAME = 1020;

extern Octa loc_counter;
extern unsigned char held_tetra[4];
extern int held_mask;      // bytes of held_tetra that were assembled
extern int listing_marks;  // bits 0-3: bytes to list; bits 4-7: bytes not yet known
extern Octa reader_loc;
extern int reader_file;  // -1: no file announced yet
extern int reader_line;  // 0: none known
extern bool file_name_written[256];
extern int stream_byte_count;
extern int special_pos;
extern bool special_mode;  // between BSPEC and ESPEC
extern OutStream* obj_out;

void emit_bytes(int n, tetra value, int future_mask);
void put_record(int kind, int y, int z);
void put_record_yz(int kind, int yz);
void put_tetra(tetra x);
void put_byte(int b);
void sync_location();
void sync_source_position();
void flush_held_tetra();
void write_out_tetra();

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
