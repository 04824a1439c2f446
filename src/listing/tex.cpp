// The TeX listing: one alignment row per source line, with TeX's special
// characters in labels, operations, operands and symbol names escaped.
#include <array>
#include <cstring>

#include "diag/diag.h"
#include "io/scan.h"
#include "listing/listing.h"

bool tex_in_string;
static char tex_buf[512];

// The text of the line number last written. Lines count up one by one, so
// the next number's text is mostly this one with its last digit raised.
static bool line_number_known;
static int line_number;
static char line_number_text[FMT_DECIMAL_MAX];
static size_t line_number_len;

void tex_reset() {
  line_number_known = false;
  tex_in_string = false;
  tex_buf[0] = '\0';
}

// The characters that the conversion does not simply copy (and the end).
static constexpr std::array<bool, 256> make_tex_special() {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\0', ' ', '"', '#', '%', '&', '{', '}', '^', '<', '>', '|'}) t[c] = true;
  return t;
}
static constexpr std::array<bool, 256> tex_special = make_tex_special();

// The same a block at a time, with the control characters besides, which
// the byte loop then copies.
static Block tex_stops(Block b) {
  Block quote_to_ampersand = (static_cast<Block>(b - '"') <= '&' - '"') & (b != '$');
  Block braces_and_bar = static_cast<Block>(b - '{') <= '}' - '{';
  return (b <= ' ') | quote_to_ampersand | braces_and_bar | (b == '^') | ((b | 2) == '>');
}

// Appends s when the result stays within 510 characters.
template <size_t N>
static bool append_if_room(char* out, size_t* len, const char (&s)[N]) {
  if (*len + N - 1 > 510) return false;
  std::memcpy(out + *len, s, N - 1);
  *len += N - 1;
  return true;
}

// The conversion of text into out (room for 511 characters, and SCAN_SLACK
// more if padded); returns its length. A padded text lies in a line or field
// buffer, so runs of plain characters are copied a block at a time.
template <bool padded>
static size_t escape_into(char* out, const char* text) {
  size_t len = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (len <= 509) {
    if constexpr (padded) {
      Block b = load_block(reinterpret_cast<const char*>(p));
      store_block(out + len, b);
      size_t plain = static_cast<size_t>(first_marked(tex_stops(b)));
      if (plain) {
        if (plain > 510 - len) plain = 510 - len;
        len += plain;
        p += plain;
        continue;
      }
    }
    unsigned char c = *p++;
    if (!tex_special[c]) {
      out[len++] = static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\0':
        return len;
      case ' ':
        if (!(tex_in_string && append_if_room(out, &len, "\\texttt{\\symbol{32}}")))
          out[len++] = ' ';
        break;
      case '"':
        if (tex_in_string) {
          append_if_room(out, &len, "\\symbol{34}}");
        } else {
          append_if_room(out, &len, "{\\tt \\symbol{34}");
        }
        tex_in_string = !tex_in_string;
        break;
      case '#':
      case '%':
      case '&':
        out[len++] = '\\';
        out[len++] = static_cast<char>(c);
        break;
      case '{':
        if (!append_if_room(out, &len, "{\\tt\\symbol{123}}")) return len;
        break;
      case '}':
        if (!append_if_room(out, &len, "{\\tt\\symbol{125}}")) return len;
        break;
      case '^':
        if (!append_if_room(out, &len, "\\^{ }")) return len;
        break;
      case '|':
        if (!append_if_room(out, &len, "\\(|\\)")) return len;
        break;
      default:  // '<' or '>'
        if (*p != c) {
          out[len++] = static_cast<char>(c);
        } else {
          if (!(c == '<' ? append_if_room(out, &len, "\\(\\ll\\)")
                         : append_if_room(out, &len, "\\(\\gg\\)")))
            return len;
          p++;
        }
        break;
    }
  }
  return len;
}

const char* tex_escape(const char* text) {
  tex_buf[escape_into<false>(tex_buf, text)] = '\0';
  return tex_buf;
}

// Room in the TeX stream for n bytes, or null when it has none.
static char* room(size_t n) {
  return out_room(*tex_out, n);
}

// a, the conversion of a padded text, and b, straight into the stream.
template <size_t A, size_t B>
static void put_escaped(const char (&a)[A], const char* text, const char (&b)[B]) {
  char* p = room(A - 1 + 511 + SCAN_SLACK + B - 1);
  if (!p) return;  // a memory stream out of memory: nothing more is kept
  std::memcpy(p, a, A - 1);
  p += A - 1;
  p += escape_into<true>(p, text);
  std::memcpy(p, b, B - 1);
  out_commit(*tex_out, p + B - 1);
}

// a, then text as it stands, then b. The text lies in one of the line and
// field buffers, which allow block reads past its end.
template <size_t A, size_t B>
static void put3(const char (&a)[A], const char* text, size_t text_len, const char (&b)[B]) {
  OutStream& out = *tex_out;
  size_t n = A - 1 + text_len + B - 1;
  char* p = room(n + SCAN_SLACK);
  if (!p) {  // a text longer than a file stream's buffer
    out_bytes(out, a, A - 1);
    out_bytes(out, text, text_len);
    out_bytes(out, b, B - 1);
    return;
  }
  std::memcpy(p, a, A - 1);
  copy_blocks(p + A - 1, text, text_len);
  std::memcpy(p + A - 1 + text_len, b, B - 1);
  out_commit(out, p + n);
}

// A literal text into the stream.
template <size_t N>
static void put_text(const char (&s)[N]) {
  out_bytes(*tex_out, s, N - 1);
}

static void count_line_number_text() {
  size_t i = line_number_len;
  while (i > 0 && line_number_text[i - 1] == '9') line_number_text[--i] = '0';
  if (i > 0) {
    line_number_text[i - 1]++;
    return;
  }
  std::memmove(line_number_text + 1, line_number_text, line_number_len++);
  line_number_text[0] = '1';
}

void tex_line_start() {
  if (!tex_out) return;
  if (!line_number_known || cur_line != line_number) {
    if (line_number_known && line_number >= 0 && cur_line - 1 == line_number) {
      count_line_number_text();
    } else {
      line_number_len =
          static_cast<size_t>(fmt_decimal(line_number_text, cur_line) - line_number_text);
    }
    line_number_known = true;
    line_number = cur_line;
  }
  char* p = room(FMT_DECIMAL_MAX + 3);
  if (!p) return;
  std::memcpy(p, line_number_text, FMT_DECIMAL_MAX);
  std::memcpy(p + line_number_len, " & ", 3);
  out_commit(*tex_out, p + line_number_len + 3);
}

void tex_empty_statement() {
  if (tex_out) put_text(" & \\\\ ");
}

void tex_comment_statement(const char* text) {
  if (!tex_out) return;
  if (text[0] == '#') {
    put_escaped("\\relax ", text, "\\hidewidth\\\\ ");
  } else {
    put3(" \\comment{\\relax ", text, std::strlen(text), "}\\\\ \n");
  }
}

// Names hold no character that the conversion changes, so they are copied;
// the conversion would stop after 510 of them.
static size_t name_part(size_t len) {
  return len < 510 ? len : 510;
}

void tex_label(const char* label, size_t len) {
  if (tex_out) put3("  ", label, name_part(len), "  & ");
}

void tex_opcode_error(const char* opcode, const char* rest) {
  if (!tex_out) return;
  out_str(*tex_out, opcode);
  put_text(" & ");
  out_str(*tex_out, rest);
  put_text("\\\\ ");
}

void tex_unknown_operation() {
  if (tex_out) put_text("\\\\ ");
}

void tex_operation(const char* opcode, size_t len) {
  if (tex_out) put3(" ", opcode, name_part(len), "  & ");
}

void tex_operand(const char* operand) {
  if (tex_out) put_escaped("", operand, "");
}

void tex_line_end(const char* comment, size_t len) {
  if (!tex_out) return;
  if (len) {
    put3(" & \\relax ", comment, len, "\\\\ \n");
  } else {
    put_text("\\hidewidth & \\\\ \n");
  }
}

void tex_symbol_row(const char* name, int def_line) {
  if (!tex_out) return;
  static const char end[] = " &  \\\\ \n";
  char* p = room(511 + 2 + FMT_DECIMAL_MAX + sizeof end);
  if (!p) return;
  p += escape_into<false>(p, name);
  std::memcpy(p, ": ", 2);
  p = fmt_decimal(p + 2, def_line);
  std::memcpy(p, end, sizeof end - 1);
  out_commit(*tex_out, p + sizeof end - 1);
}
