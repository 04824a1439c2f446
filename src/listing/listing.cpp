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

// Ends the listing line after `head` (what the caller shows before the
// trailing part): with the trailing part and the source text the first time
// for this source line, else with a bare line end.
static inline void end_line(const char* head, std::size_t head_len, const char* tail,
                            std::size_t tail_len) {
  OutStream& out = *listing_out;
  std::size_t text_len = listing_line_done ? 0 : static_cast<std::size_t>(line_len);
  if (listing_line_done) tail_len = 0;
  listing_line_done = true;
  std::size_t n = head_len + tail_len + text_len + 1;
  char* p = out_room(out, n + SCAN_SLACK);
  if (!p) {
    out_bytes(out, head, head_len);
    out_bytes(out, tail, tail_len);
    out_bytes(out, line_buf, text_len);
    out_char(out, '\n');
    return;
  }
  std::memcpy(p, head, head_len);
  std::memcpy(p + head_len, tail, tail_len);
  copy_blocks(p + head_len + tail_len, line_buf, text_len);
  p[n - 1] = '\n';
  out_commit(out, p + n);
}

void finish_listing_line(const char* left_part) {
  end_line("", 0, left_part, std::strlen(left_part));
}

void listing_show_location(int i) {
  Octa a = loc_counter;
  a.lo = (a.lo & ~3u) | static_cast<tetra>(i);
  if (a.hi != shown_loc.hi || ((a.lo ^ shown_loc.lo) & 0xFFFFF000u)) {
    char head[17];
    fmt_hex(fmt_hex(head, a.hi, 8), a.lo, 8)[0] = ':';
    end_line(head, sizeof head, "  ", 2);
  }
  shown_loc = a;
}

// The byte columns: "xx" for a byte not yet known, the byte if it is to be
// shown, else two blanks.
static void put_byte_columns(char* out) {
  for (int j = 0; j < 4; j++, out += 2) {
    if (listing_marks & (0x10 << j)) {
      out[0] = out[1] = 'x';
    } else if (listing_marks & (1 << j)) {
      fmt_hex(out, held_tetra >> (24 - 8 * j), 2);
    } else {
      out[0] = out[1] = ' ';
    }
  }
}

void listing_show_bytes() {
  int i = 0;
  while (i < 3 && !(listing_marks & (1 << i))) i++;
  char head[17];  // " ...%03x: " and four byte columns
  if (special_mode) {
    std::memcpy(head, "         ", 9);
  } else {
    listing_show_location(i);
    std::memcpy(head, " ...", 4);
    fmt_hex(head + 4, shown_loc.lo & 0xFFF, 3);
    head[7] = ':';
    head[8] = ' ';
  }
  put_byte_columns(head + 9);
  end_line(head, sizeof head, "  ", 2);
  listing_marks = 0;
}

void listing_end_of_line() {
  if (listing_marks) {
    listing_show_bytes();
  } else if (!listing_line_done) {
    end_line("", 0, "                   ", 19);
  }
}
