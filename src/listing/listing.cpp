// The listing file: the 19-character left parts beside each source line.
#include "listing/listing.h"

#include <cstring>

#include "diag/diag.h"
#include "io/scan.h"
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

// The left part being composed: what the caller shows, then the blanks
// that separate it from the source text; room for block copies.
struct LeftPart {
  char text[19 + SCAN_SLACK];
  std::size_t len;   // of the whole part
  std::size_t tail;  // of the blanks at its end
};

// Ends the listing line after the left part: with its trailing blanks and
// the source text the first time for this source line, else with a bare
// line end after what the caller shows.
static void end_line(const LeftPart& part) {
  OutStream& out = *listing_out;
  std::size_t part_len = part.len, text_len = static_cast<std::size_t>(line_len);
  if (listing_line_done) {
    part_len -= part.tail;
    text_len = 0;
  }
  listing_line_done = true;
  std::size_t n = part_len + text_len + 1;
  char* p = out_room(out, n + SCAN_SLACK);
  if (!p) {  // a source line longer than a file stream's buffer
    out_bytes(out, part.text, part_len);
    out_bytes(out, line_buf, text_len);
    out_char(out, '\n');
    return;
  }
  copy_blocks(p, part.text, part_len);
  copy_blocks(p + part_len, line_buf, text_len);
  p[n - 1] = '\n';
  out_commit(out, p + n);
}

void finish_listing_line(const char* left_part) {
  std::size_t n = std::strlen(left_part);
  n = n < 19 ? n : 19;  // every caller's part has at most 19 characters
  LeftPart part;
  std::memcpy(part.text, left_part, n);
  part.len = part.tail = n;
  end_line(part);
}

void listing_show_location(int i) {
  Octa a = loc_counter;
  a.lo = (a.lo & ~3u) | static_cast<tetra>(i);
  if (a.hi != shown_loc.hi || ((a.lo ^ shown_loc.lo) & 0xFFFFF000u)) {
    LeftPart part;
    char* p = fmt_hex(fmt_hex(part.text, a.hi, 8), a.lo, 8);
    std::memcpy(p, ":  ", 3);
    part.len = 19;
    part.tail = 2;
    end_line(part);
  }
  shown_loc = a;
}

// The byte columns: "xx" for a byte not yet known, the byte if it is to be
// shown, else two blanks.
static void put_byte_columns(char* out) {
  for (int j = 0; j < 4; j++) {
    const char* column = listing_marks & (0x10 << j) ? "xx"
                         : listing_marks & (1 << j)
                             ? HEX_PAIRS + 2 * ((held_tetra >> (24 - 8 * j)) & 0xFF)
                             : "  ";
    std::memcpy(out + 2 * j, column, 2);
  }
}

void listing_show_bytes() {
  int i = 0;
  while (i < 3 && !(listing_marks & (1 << i))) i++;
  LeftPart part;  // " ...%03x: ", four byte columns, two blanks
  if (special_mode) {
    std::memcpy(part.text, "         ", 9);
  } else {
    listing_show_location(i);
    tetra low = shown_loc.lo & 0xFFF;
    std::memcpy(part.text, " ...", 4);
    part.text[4] = HEX_PAIRS[2 * (low >> 8) + 1];
    std::memcpy(part.text + 5, HEX_PAIRS + 2 * (low & 0xFF), 2);
    std::memcpy(part.text + 7, ": ", 2);
  }
  put_byte_columns(part.text + 9);
  std::memcpy(part.text + 17, "  ", 2);
  part.len = 19;
  part.tail = 2;
  end_line(part);
  listing_marks = 0;
}

void listing_end_of_line() {
  if (listing_marks) {
    listing_show_bytes();
  } else if (!listing_line_done) {
    LeftPart part;
    std::memset(part.text, ' ', 19);
    part.len = part.tail = 19;
    end_line(part);
  }
}
