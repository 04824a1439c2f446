// Listings: the listing file's left parts (location, bytes, markers) and the
// TeX listing's rows with the escaping of TeX's special characters.
//
// Owns: listing_out and tex_out (null when not written), listing_line_done,
// shown_loc, tex_in_string and the escape buffer.
// Touches: held_tetra, listing_marks (clears), loc_counter, special_mode,
// line_buf, line_len, cur_line (reads).
#pragma once
#include <cstddef>

#include "arith/arith.h"
#include "io/stream.h"

extern OutStream* listing_out;
extern OutStream* tex_out;

extern bool listing_line_done;
extern Octa shown_loc;

void finish_listing_line(const char* left_part);
void listing_show_location(int i);
void listing_show_bytes();
void listing_end_of_line();
// Back to the start-up state: no listings, nothing shown yet.
void listing_reset();

extern bool tex_in_string;
const char* tex_escape(const char* text);

// TeX rows at the points of the line loop; each does nothing without tex_file.
void tex_line_start();
void tex_empty_statement();
void tex_comment_statement(const char* text);
void tex_label(const char* label, size_t len);
void tex_opcode_error(const char* opcode, const char* rest);
void tex_unknown_operation();
void tex_operation(const char* opcode, size_t len);
void tex_operand(const char* operand);
void tex_line_end(const char* comment, size_t len);
void tex_symbol_row(const char* name, int def_line);
void tex_reset();
