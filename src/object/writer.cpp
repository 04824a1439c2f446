// The object writer: assembled bytes become data tetras, preceded by the
// location, file and line records that a reader needs and no others.
#include <cstring>
#include <string>

#include "diag/diag.h"
#include "listing/listing.h"
#include "object/object.h"

Octa loc_counter;
tetra held_tetra;
int held_mask;
int listing_marks;
Octa reader_loc;
int reader_file = -1;
int reader_line;
bool file_name_written[256];
int stream_byte_count;
int special_pos;
bool special_mode;
OutStream* obj_out;
static tetra out_tetra;  // the stream bytes of put_byte, shifted in from the right
bool special_data_open;

void writer_reset() {
  loc_counter = reader_loc = {0, 0};
  held_tetra = 0;
  held_mask = listing_marks = 0;
  reader_file = -1;
  reader_line = 0;
  std::memset(file_name_written, 0, sizeof file_name_written);
  stream_byte_count = special_pos = 0;
  special_mode = false;
  obj_out = nullptr;
  out_tetra = 0;
  special_data_open = false;
}

// Out of line: composing the message would otherwise weigh on every write.
[[gnu::noinline]] static void write_failed() {
  diagnose((std::string("!Can't write on ") + obj_out->name).c_str());
}

// Writes x, most significant byte first. Every tetra is checked as it
// leaves: a full buffer that cannot be written ends the assembly there.
static void write_tetra(tetra x) {
  OutStream& s = *obj_out;
  unsigned char b[4] = {static_cast<unsigned char>(x >> 24), static_cast<unsigned char>(x >> 16),
                        static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)};
  if (s.cap - s.len >= 4) {
    std::memcpy(s.buf + s.len, b, 4);
    s.len += 4;
    return;
  }
  out_bytes_slow(s, b, 4);
  if (s.failed) write_failed();
}

void flush_held_tetra() {
  if ((held_tetra >> 24) == RECORD_ESCAPE) write_tetra(0x98000001);
  write_tetra(held_tetra);
  if (listing_out && listing_marks) listing_show_bytes();
  held_mask = 0;
  held_tetra = 0;
  reader_loc = octa_incr(reader_loc, 4);
  reader_loc.lo &= ~3u;
  if (reader_line) reader_line++;
}

void write_out_tetra() {
  put_tetra(out_tetra);
}

void put_tetra(tetra x) {
  if (held_mask) flush_held_tetra();
  write_tetra(x);
}

void put_record(int kind, int y, int z) {
  special_data_open = false;  // a record ends the special data
  put_tetra((static_cast<tetra>(RECORD_ESCAPE) << 24) | (static_cast<tetra>(kind & 0xFF) << 16) |
            (static_cast<tetra>(y & 0xFF) << 8) | static_cast<tetra>(z & 0xFF));
}

void put_record_yz(int kind, int yz) {
  put_record(kind, (yz >> 8) & 0xFF, yz & 0xFF);
}

// The symbol table stream is limited by the 16-bit count of REC_END.
void put_byte(int b) {
  if (stream_byte_count == 65535 * 4)
    diagnose("!Capacity exceeded: the symbol table is longer than 65535 tetrabytes");
  out_tetra = (out_tetra << 8) | static_cast<tetra>(b & 0xFF);
  stream_byte_count++;
  if ((stream_byte_count & 3) == 0) write_out_tetra();
}

static void put_location_record() {
  if (loc_counter.hi & 0xFFFFFF) {
    put_record(REC_LOC, 0, 2);
    put_tetra(loc_counter.hi);
  } else {
    put_record(REC_LOC, static_cast<int>(loc_counter.hi >> 24), 1);
  }
  put_tetra(loc_counter.lo);
}

void sync_location() {
  if (held_mask) flush_held_tetra();
  Octa d = octa_sub(loc_counter, reader_loc);
  if (d.hi == 0 && d.lo > 0 && d.lo < 0x10000) {
    put_record_yz(REC_SKIP, static_cast<int>(d.lo));
  } else if (d.hi != 0 || d.lo != 0) {
    put_location_record();
  }
  reader_loc = loc_counter;
}

// The first datum after a special block that needs no location, file or
// line record of its own gets an explicit REC_LOC: without a record between
// them, a reader would take the datum for part of the block.
static void end_special_data() {
  put_location_record();
  reader_loc = loc_counter;
}

static void write_file_record() {
  if (file_name_written[cur_file]) {
    put_record(REC_FILE, cur_file, 0);
    return;
  }
  const unsigned char* name = reinterpret_cast<const unsigned char*>(file_names[cur_file]);
  size_t k = std::strlen(file_names[cur_file]);  // at most 1020, checked where names enter
  put_record(REC_FILE, cur_file, static_cast<int>((k + 3) / 4));
  for (size_t i = 0; i < k; i += 4) {
    tetra t = 0;
    for (size_t j = 0; j < 4; j++) t = (t << 8) | (i + j < k ? name[i + j] : 0u);
    put_tetra(t);
  }
  file_name_written[cur_file] = true;
}

void sync_source_position() {
  if (cur_file != reader_file) {
    write_file_record();
    reader_file = cur_file;
    reader_line = 0;
  }
  if (cur_line != reader_line) {
    if (cur_line > 65535) diagnose("!I can't deal with line numbers exceeding 65535");
    put_record_yz(REC_LINE, cur_line);
    reader_line = cur_line;
  }
}

void begin_special_block(int yz) {
  sync_location();
  sync_source_position();
  put_record_yz(REC_SPEC, yz);
  special_mode = true;
  special_pos = 0;
}

void end_special_block() {
  // Bytes of a partly filled tetra belong to the block: write them now, so
  // that nothing assembled after the block joins them.
  if (special_mode && held_mask) flush_held_tetra();
  if (special_mode) special_data_open = true;
  special_mode = false;
}

// The bytes of one call lie in one tetra: the alignment of each statement
// sees to that in normal mode, and the start of a fresh tetra in special
// mode, so (p mod 4) + n <= 4 and the datum is one field of held_tetra.
// Out of line, so that the inline case stays small.
[[gnu::noinline]] void emit_bytes_slow(int n, tetra value, int future) {
  int p;
  if (special_mode) {
    // A datum that would cross a tetra boundary starts a fresh tetra, so
    // that it cannot wrap around over the bytes before it.
    if ((special_pos & 3) + n > 4) {
      if (held_mask) flush_held_tetra();
      special_pos = (special_pos + 3) & ~3;
    }
    p = special_pos & 3;
  } else {
    p = static_cast<int>(loc_counter.lo & 3);
    if (loc_counter.hi != reader_loc.hi || ((loc_counter.lo ^ reader_loc.lo) & ~3u))
      sync_location();
    if (held_mask == 0 && (loc_counter.hi & 0xE0000000) == 0 &&
        (cur_file != reader_file || cur_line != reader_line))
      sync_source_position();
    if (special_data_open) end_special_data();
  }
  int shift = 8 * (4 - p - n);  // bits of held_tetra after the datum's last byte
  tetra field = (n == 4 ? ~0u : (1u << (8 * n)) - 1) << shift;
  held_tetra = (held_tetra & ~field) | ((value << shift) & field);
  int bytes = ((1 << n) - 1) << p;
  held_mask |= bytes;
  listing_marks |= bytes | future;
  if (p + n == 4) {
    if (listing_out) listing_show_bytes();
    flush_held_tetra();
  }
  if (special_mode) {
    special_pos += n;
  } else {
    loc_counter = octa_incr(loc_counter, n);
  }
}
