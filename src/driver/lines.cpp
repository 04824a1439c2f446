// The line loop: bounded reads of source lines, line directives, and the
// scanning of each statement into its label, operation and operand fields.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "assemble/assemble.h"
#include "diag/diag.h"
#include "driver/driver.h"
#include "expr/expr.h"
#include "io/scan.h"
#include "listing/listing.h"
#include "object/object.h"
#include "symbols/symbols.h"

InSource source_in;
static bool long_line_warned;
static char* next_stmt;     // start of the next statement of this line, or null
static char* line_comment;  // comment that ends the line, for the TeX listing

// The piece of the source being read, so that a line costs one memchr and
// one copy.
static const unsigned char* in_buf;
static size_t in_pos, in_len;
static bool in_eof;
static bool in_nul;  // the piece holds a NUL somewhere: its lines must be measured

static bool refill() {
  if (in_eof) return false;
  in_len = in_next(source_in, &in_buf);
  in_pos = 0;
  in_nul = in_len && std::memchr(in_buf, 0, in_len);
  if (in_len == 0) {
    if (source_in.failed) {
      line_len = static_cast<int>(std::strlen(line_buf));  // a line read in part is listed so
      diagnose(("!Can't read the source file " + src_file_name).c_str());
    }
    in_eof = true;
    return false;
  }
  return true;
}

static int peek_byte() {
  if (in_pos == in_len && !refill()) return -1;
  return in_buf[in_pos];
}

// Drops the rest of an overlong line, its newline included.
static void skip_rest_of_line() {
  while (in_pos < in_len || refill()) {
    const void* nl = std::memchr(in_buf + in_pos, '\n', in_len - in_pos);
    if (nl) {
      in_pos = static_cast<size_t>(static_cast<const unsigned char*>(nl) - in_buf) + 1;
      return;
    }
    in_pos = in_len;
  }
}

// Reads up to line_buf_size bytes, the newline included, into line_buf.
// Returns how many (0 at the end of the source), sets *newline when the
// line ended in one and *nul when it may hold a NUL.
static size_t read_bounded(bool* newline, bool* nul) {
  size_t room = static_cast<size_t>(line_buf_size), count = 0;
  *newline = false;
  *nul = false;
  while (count < room && (in_pos < in_len || refill())) {
    *nul |= in_nul;
    size_t chunk = in_len - in_pos;
    if (chunk > room - count) chunk = room - count;
    const unsigned char* start = in_buf + in_pos;
    const void* nl = std::memchr(start, '\n', chunk);
    if (nl) chunk = static_cast<size_t>(static_cast<const unsigned char*>(nl) - start) + 1;
    std::memcpy(line_buf + count, start, chunk);
    count += chunk;
    in_pos += chunk;
    if (nl) {
      *newline = true;
      break;
    }
  }
  return count;
}

// The bytes of line_buf from a to b, for a message or an observer.
static DiagSpan span_of(const char* a, const char* b) {
  return {static_cast<int>(a - line_buf), static_cast<int>(b - line_buf)};
}

// The next source line into line_buf, without its newline; false at the end.
static bool read_line() {
  bool newline, nul;
  size_t count = read_bounded(&newline, &nul);
  if (count == 0) return false;
  if (newline) count--;
  line_buf[count] = '\0';
  size_t text = nul ? std::strlen(line_buf) : count;  // short of count after a NUL
  line_len = static_cast<int>(text);
  if (cur_line < INT_MAX) cur_line++;
  if (diag_positions) {
    if (source_line < INT_MAX) source_line++;
    diag_at({});
    seen_line(source_line);
  }
  listing_line_done = false;
  if (!newline && peek_byte() >= 0) {
    skip_rest_of_line();
    if (!long_line_warned) {
      diagnose("*trailing characters of long input line have been dropped");
      diag_plain("(say `-b <number>' to increase the length of my input buffer)\n");
      long_line_warned = true;
    } else {
      diagnose("*trailing characters dropped");
    }
  }
  if (text < count) {
    diag_at(span_of(line_buf + text, line_buf + count));
    diagnose("*characters after a null byte have been dropped");
  }
  return true;
}

// A line "# n "name"..." sets the file and the number of the next line.
static void try_line_directive() {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(line_buf) + 1;
  while (is_white(*p)) p++;
  if (!is_digit(*p)) return;
  long long n = 0;
  const char* digits = reinterpret_cast<const char*>(p);
  for (; is_digit(*p); p++) {
    if (n <= INT_MAX) n = n * 10 + (*p - '0');
  }
  const char* digits_end = reinterpret_cast<const char*>(p);
  while (is_white(*p)) p++;
  if (*p != '"') return;
  const unsigned char* name = ++p;
  while (*p && *p != '"') p++;
  if (*p != '"' || p == name) return;  // no closing quote, or an empty name
  size_t len = static_cast<size_t>(p - name);
  const char* name_text = reinterpret_cast<const char*>(name);
  if (n > INT_MAX) {
    diag_at(span_of(digits, digits_end));
    diagnose("*line number in line directive is too large; directive ignored");
    return;
  }
  diag_at(span_of(name_text, name_text + len));  // the capacity messages below
  if (len > static_cast<size_t>(MAX_FILE_NAME))
    diagnose("!Capacity exceeded: file name longer than 1020 bytes");
  int k = 0;
  while (k < file_name_count &&
         (std::strlen(file_names[k]) != len || std::memcmp(file_names[k], name, len) != 0))
    k++;
  if (k == file_name_count) {
    if (file_name_count == 256) diagnose("!Capacity exceeded: more than 256 file names");
    file_names[k] = static_cast<char*>(std::malloc(len + 1));
    if (!file_names[k]) diagnose("!Capacity exceeded: Out of filename memory");
    std::memcpy(file_names[k], name, len);
    file_names[k][len] = '\0';
    file_name_count++;
  }
  cur_file = k;
  cur_line = static_cast<int>(n) - 1;
}

// The field scanner reads a word or a block at a time: the line and field
// buffers have SCAN_SLACK bytes beyond their size, so a read that begins at
// or before the line's NUL stays inside them.

// Where copying an operand field must look closer: white space and other
// control characters, the end, quotes and ';'.
static Block operand_stops(Block b) {
  return (b <= ' ') | (b == '"') | (b == '\'') | (b == ';');
}

// Copies the operand field into operand_buf; false after an error.
static bool copy_operand_field(char** pos) {
  char* p = *pos;
  char* q = operand_buf;
  if (diag_positions) operand_span.start = static_cast<int>(p - line_buf);
  for (;;) {
    Block b = load_block(p);
    store_block(q, b);
    int k = first_marked(operand_stops(b));
    p += k;
    q += k;
    if (k == 16) continue;
    if (!(char_class[static_cast<unsigned char>(*p)] & CHAR_OPERAND_SPECIAL)) {
      p++;  // a control character that is no white space, copied already
      q++;
    } else if (*p == '\'') {
      if (p[1] == '\0' || p[2] != '\'') {
        diag_at(span_of(p, p[1] && p[2] ? p + 3 : line_buf + line_len));
        diagnose(p[1] ? "illegal character constant" : "incomplete character constant");
        return false;
      }
      std::memcpy(q, p, 3);
      q += 3;
      p += 3;
    } else if (*p == '"') {
      char* close = std::strchr(p + 1, '"');
      if (!close) {
        diag_at(span_of(p, line_buf + line_len));
        diagnose("incomplete string constant");
        return false;
      }
      size_t n = static_cast<size_t>(close + 1 - p);
      copy_blocks(q, p, n);
      q += n;
      p += n;
    } else {
      break;  // the end of the text, a ';', or white space after an item
    }
  }
  *q = '\0';
  *pos = p;
  if (diag_positions) operand_span.end = static_cast<int>(p - line_buf);
  if (q == operand_buf) std::strcpy(operand_buf, "0");
  return true;
}

static char* skip_white(char* p) {
  for (;;) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t blanks = w ^ 0x2020202020202020u;  // zero where a blank is
    if (!blanks) {
      p += 8;
      continue;
    }
    p += first_nonzero_byte(blanks);
    if (!is_white(static_cast<unsigned char>(*p))) return p;
    p++;  // a tab or another white space character
  }
}

static char* symbol_run_end(char* p) {
  while (is_symbol_char(static_cast<unsigned char>(*p))) p++;
  return p;
}

// Copies the n bytes at p and a NUL to out.
static void copy_field(char* out, const char* p, size_t n) {
  copy_blocks(out, p, n);
  out[n] = '\0';
}

// Copies the label field; false when the statement ends here.
static bool scan_label(char** pos) {
  char* p = *pos;
  unsigned char c = static_cast<unsigned char>(*p);
  size_t len = 0;
  label_at = p;
  if (is_symbol_char(c)) {
    char* end = symbol_run_end(p);
    len = static_cast<size_t>(end - p);
    copy_field(label_buf, p, len);
    p = end;
    unsigned char after = static_cast<unsigned char>(*p);
    if (after && !is_white(after)) {
      diag_at(span_of(p, p + 1));
      diagnosef("label syntax error at `%c'", after);
      return false;
    }
    if (is_digit(static_cast<unsigned char>(label_buf[0])) &&
        (label_buf[1] != 'H' || label_buf[2] != '\0')) {
      diag_on(FOCUS_LABEL);
      diagnosef("improper local label `%s'", label_buf);
      return false;
    }
  } else if (!is_white(c)) {
    tex_comment_statement(p);
    return false;
  }
  label_buf[len] = '\0';
  if (tex_out) tex_label(label_buf, len);
  if (*p) p++;  // the white space that ended the label
  *pos = skip_white(p);
  return true;
}

// Operation names recur on almost every line: a small cache keyed by the
// name's bytes finds the cell the trie lookup would return. Only known names
// are cached, so unknown ones still go through the trie and enter it.
struct OperationCacheSlot {
  std::uint64_t key;
  TrieCell* cell;
};
static OperationCacheSlot operation_cache[1024];

void lines_reset() {
  in_init_memory(source_in, nullptr, 0);
  long_line_warned = false;
  next_stmt = line_comment = nullptr;
  in_buf = nullptr;
  in_pos = in_len = 0;
  in_eof = false;
  in_nul = false;
  for (OperationCacheSlot& slot : operation_cache) slot = {0, nullptr};
}

// Copies the operation field of len bytes at p into opcode_buf and finds its
// cell; a name of up to eight bytes is its own cache key.
static TrieCell* lookup_operation(const char* p, size_t len) {
  if (len == 0 || len > sizeof(std::uint64_t)) {
    copy_field(opcode_buf, p, len);
    return trie_lookup(opcode_root, opcode_buf);
  }
  std::uint64_t key = first_bytes(p, len);
  std::memcpy(opcode_buf, &key, 8);
  opcode_buf[len] = '\0';
  OperationCacheSlot& slot = operation_cache[(key * 0x9E3779B97F4A7C15u) >> 54];
  if (slot.cell && slot.key == key) return slot.cell;
  TrieCell* cell = trie_lookup(opcode_root, opcode_buf);
  if (cell->entry) slot = {key, cell};
  return cell;
}

// Copies the operation field and looks it up; false when the statement ends.
static bool scan_operation(char** pos) {
  char* p = *pos;
  char* end = symbol_run_end(p);
  size_t len = static_cast<size_t>(end - p);
  unsigned char after = static_cast<unsigned char>(*end);
  opcode_at = p;
  if (!is_white(after) && after && len) {
    copy_field(opcode_buf, p, len);
    tex_opcode_error(opcode_buf, end);
    diag_at(span_of(end, end + 1));
    diagnosef("opcode syntax error at `%c'", after);
    return false;
  }
  TrieCell* cell = lookup_operation(p, len);
  if (!cell->entry) {
    tex_unknown_operation();
    if (opcode_buf[0]) {
      diag_at(span_of(p, end));
      diagnosef("unknown operation code `%s'", opcode_buf);
    } else if (label_buf[0]) {
      diag_on(FOCUS_LABEL);
      diagnosef("*no opcode; label `%s' will be ignored", label_buf);
    }
    return false;
  }
  cur_opcode = static_cast<int>(cell->entry->value.hi);
  cur_op_spec = cell->entry->value.lo;
  if (tex_out) tex_operation(opcode_buf, len);
  *pos = end;
  return true;
}

// Splits off the operand field and the rest of the statement.
static bool scan_operands(char** pos) {
  char* p = skip_white(*pos);
  if (!copy_operand_field(&p)) return false;
  p = skip_white(p);
  if (*p == ';') {
    next_stmt = p + 1;
  } else {
    line_comment = p;
  }
  if (tex_out) tex_operand(operand_buf);
  return true;
}

static void align_location() {
  int k = static_cast<int>((cur_op_spec & SPEC_ALIGN) >> SPEC_ALIGN_SHIFT);
  if ((loc_counter.lo & ((1u << k) - 1)) == 0) return;  // aligned already, as mostly
  Octa mask = {0xFFFFFFFFu, static_cast<tetra>(-(1 << k))};
  loc_counter = octa_and(octa_incr(loc_counter, (1 << k) - 1), mask);
}

static void process_statement() {
  char* p = next_stmt;
  next_stmt = nullptr;
  if (*p == '\0') {
    tex_empty_statement();
    return;
  }
  if (!scan_label(&p) || !scan_operation(&p) || !scan_operands(&p)) return;
  if (special_mode && !(cur_op_spec & SPEC_SPECIAL_OK)) {
    diag_on(FOCUS_OPCODE);
    diagnosef("cannot use `%s' in special mode", opcode_buf);
    return;
  }
  if ((cur_op_spec & SPEC_NO_LABEL) && label_buf[0]) {
    diag_on(FOCUS_LABEL);
    diagnosef("*label field of `%s' instruction is ignored", opcode_buf);
    diag_at({});
    label_buf[0] = '\0';
  }
  align_location();
  if (evaluate_operands()) handle_statement();
}

void assemble_source() {
  while (read_line()) {
    if (line_buf[0] == '#') try_line_directive();
    next_stmt = line_buf;
    if (tex_out) tex_line_start();
    while (next_stmt) process_statement();
    if (line_comment) {
      if (tex_out)
        tex_line_end(line_comment, static_cast<size_t>(line_buf + line_len - line_comment));
      line_comment = nullptr;
    }
    if (listing_out) listing_end_of_line();
  }
}
