// The listing file: the 19-character left parts beside each source line.
#include "listing/listing.h"

#include "assemble/assemble.h"
#include "driver/driver.h"
#include "object/object.h"

bool listing_line_done;
Octa shown_loc;

void finish_listing_line(const char* left_part) {
  if (listing_line_done) {
    std::fputc('\n', listing_file);
    return;
  }
  std::fputs(left_part, listing_file);
  std::fputs(line_buf, listing_file);
  std::fputc('\n', listing_file);
  listing_line_done = true;
}

void listing_show_location(int i) {
  Octa a = loc_counter;
  a.lo = (a.lo & ~3u) | static_cast<tetra>(i);
  if (a.hi != shown_loc.hi || ((a.lo ^ shown_loc.lo) & 0xFFFFF000u)) {
    std::fprintf(listing_file, "%08x%08x:", a.hi, a.lo);
    finish_listing_line("  ");
  }
  shown_loc = a;
}

void listing_show_bytes() {
  int i = 0;
  while (i < 3 && !(listing_marks & (1 << i))) i++;
  if (special_mode) {
    std::fputs("         ", listing_file);
  } else {
    listing_show_location(i);
    std::fprintf(listing_file, " ...%03x: ", shown_loc.lo & 0xFFF);
  }
  for (int j = 0; j < 4; j++) {
    if (listing_marks & (0x10 << j)) {
      std::fputs("xx", listing_file);
    } else if (listing_marks & (1 << j)) {
      std::fprintf(listing_file, "%02x", held_tetra[j]);
    } else {
      std::fputs("  ", listing_file);
    }
  }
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
