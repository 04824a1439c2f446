// The listing file: the 19-character left parts beside each source line.
#include "listing/listing.h"

#include <cstring>

#include "diag/diag.h"
#include "object/object.h"

OutStream* listing_out;
OutStream* tex_out;
bool listing_line_done;
Octa shown_loc;

void listing_reset() {
  listing_out = tex_out = nullptr;
  listing_line_done = false;
  shown_loc = {0, 0};
}

void finish_listing_line(const char* left_part) {
  OutStream& out = *listing_out;
  if (listing_line_done) {
    out_char(out, '\n');
    return;
  }
  out_str(out, left_part);
  out_str(out, line_buf);
  out_char(out, '\n');
  listing_line_done = true;
}

void listing_show_location(int i) {
  Octa a = loc_counter;
  a.lo = (a.lo & ~3u) | static_cast<tetra>(i);
  if (a.hi != shown_loc.hi || ((a.lo ^ shown_loc.lo) & 0xFFFFF000u)) {
    out_printf(*listing_out, "%08x%08x:", a.hi, a.lo);
    finish_listing_line("  ");
  }
  shown_loc = a;
}

static const char hex_digits[] = "0123456789abcdef";

// The byte columns: "xx" for a byte not yet known, the byte if it is to be
// shown, else two blanks. Formatted by hand: this runs for every code line.
static void put_byte_columns(char* out) {
  for (int j = 0; j < 4; j++, out += 2) {
    if (listing_marks & (0x10 << j)) {
      out[0] = out[1] = 'x';
    } else if (listing_marks & (1 << j)) {
      out[0] = hex_digits[held_tetra[j] >> 4];
      out[1] = hex_digits[held_tetra[j] & 0xF];
    } else {
      out[0] = out[1] = ' ';
    }
  }
}

void listing_show_bytes() {
  int i = 0;
  while (i < 3 && !(listing_marks & (1 << i))) i++;
  char part[17];  // " ...%03x: " and four byte columns
  if (special_mode) {
    std::memcpy(part, "         ", 9);
  } else {
    listing_show_location(i);
    tetra low = shown_loc.lo & 0xFFF;
    std::memcpy(part, " ...", 4);
    part[4] = hex_digits[low >> 8];
    part[5] = hex_digits[(low >> 4) & 0xF];
    part[6] = hex_digits[low & 0xF];
    part[7] = ':';
    part[8] = ' ';
  }
  put_byte_columns(part + 9);
  out_bytes(*listing_out, part, sizeof part);
  finish_listing_line("  ");
  listing_marks = 0;
}

void listing_end_of_line() {
  if (listing_marks) {
    listing_show_bytes();
  } else if (!listing_line_done) {
    finish_listing_line("                   ");
  }
}
