// The TeX listing: one alignment row per source line, with TeX's special
// characters in labels, operations, operands and symbol names escaped.
#include <array>
#include <cstring>

#include "diag/diag.h"
#include "io/scan.h"
#include "listing/listing.h"

bool tex_in_string;
static char tex_buf[512];

void tex_reset() {
  tex_in_string = false;
  tex_buf[0] = '\0';
}

// What the conversion does with each character: copies it (0), or handles
// it specially (the characters TeX treats specially, the blank, the end).
static constexpr std::array<bool, 256> make_tex_special() {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\0', ' ', '"', '#', '%', '&', '{', '}', '^', '<', '>', '|'}) t[c] = true;
  return t;
}
static constexpr std::array<bool, 256> tex_special = make_tex_special();

// Appends s (n characters) when the result stays within 510 characters.
static bool append_if_room(char* out, size_t* len, const char* s, size_t n) {
  if (*len + n > 510) return false;
  std::memcpy(out + *len, s, n);
  *len += n;
  return true;
}
#define APPEND(s) append_if_room(out, &len, s, sizeof s - 1)

// The conversion of text into out (room for 511 characters); returns its
// length.
static size_t escape_into(char* out, const char* text) {
  size_t len = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); len <= 509; p++) {
    unsigned char c = *p;
    if (!tex_special[c]) {
      out[len++] = static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\0':
        return len;
      case ' ':
        if (!(tex_in_string && APPEND("\\texttt{\\symbol{32}}"))) out[len++] = ' ';
        break;
      case '"':
        if (tex_in_string) {
          APPEND("\\symbol{34}}");
        } else {
          APPEND("{\\tt \\symbol{34}");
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
        if (!APPEND("{\\tt\\symbol{123}}")) return len;
        break;
      case '}':
        if (!APPEND("{\\tt\\symbol{125}}")) return len;
        break;
      case '^':
        if (!APPEND("\\^{ }")) return len;
        break;
      case '|':
        if (!APPEND("\\(|\\)")) return len;
        break;
      default:  // '<' or '>'
        if (p[1] != c) {
          out[len++] = static_cast<char>(c);
        } else {
          if (!(c == '<' ? APPEND("\\(\\ll\\)") : APPEND("\\(\\gg\\)"))) return len;
          p++;
        }
        break;
    }
  }
  return len;
}
#undef APPEND

const char* tex_escape(const char* text) {
  tex_buf[escape_into(tex_buf, text)] = '\0';
  return tex_buf;
}

// Room in the TeX stream for n bytes, or null when it has none (a memory
// stream out of memory: nothing more can be kept anyway).
static char* room(size_t n) {
  return out_room(*tex_out, n);
}

// a, the conversion of text, and b, straight into the stream.
static void put_escaped(const char* a, size_t a_len, const char* text, const char* b,
                        size_t b_len) {
  char* p = room(a_len + 511 + b_len);
  if (!p) return;
  std::memcpy(p, a, a_len);
  p += a_len;
  p += escape_into(p, text);
  std::memcpy(p, b, b_len);
  out_commit(*tex_out, p + b_len);
}

// a, then text as it stands, then b. The text lies in one of the line and
// field buffers, which allow word reads past its end.
static void put3(const char* a, size_t a_len, const char* text, size_t text_len, const char* b,
                 size_t b_len) {
  OutStream& out = *tex_out;
  size_t n = a_len + text_len + b_len;
  char* p = room(n + SCAN_SLACK);
  if (!p) {  // a text longer than a file stream's buffer
    out_bytes(out, a, a_len);
    out_bytes(out, text, text_len);
    out_bytes(out, b, b_len);
    return;
  }
  std::memcpy(p, a, a_len);
  copy_blocks(p + a_len, text, text_len);
  std::memcpy(p + a_len + text_len, b, b_len);
  out_commit(out, p + n);
}
#define LIT(s) s, sizeof s - 1

void tex_line_start() {
  if (!tex_out) return;
  char* p = room(FMT_DECIMAL_MAX + 3);
  if (!p) return;
  p = fmt_decimal(p, cur_line);
  std::memcpy(p, " & ", 3);
  out_commit(*tex_out, p + 3);
}

void tex_empty_statement() {
  if (tex_out) out_bytes(*tex_out, LIT(" & \\\\ "));
}

void tex_comment_statement(const char* text) {
  if (!tex_out) return;
  if (text[0] == '#') {
    put_escaped(LIT("\\relax "), text, LIT("\\hidewidth\\\\ "));
  } else {
    put3(LIT(" \\comment{\\relax "), text, std::strlen(text), LIT("}\\\\ \n"));
  }
}

// Names hold no character that the conversion changes, so they are copied;
// the conversion would stop after 510 of them.
static size_t name_part(size_t len) {
  return len < 510 ? len : 510;
}

void tex_label(const char* label, size_t len) {
  if (tex_out) put3(LIT("  "), label, name_part(len), LIT("  & "));
}

void tex_opcode_error(const char* opcode, const char* rest) {
  if (!tex_out) return;
  out_str(*tex_out, opcode);
  out_bytes(*tex_out, LIT(" & "));
  out_str(*tex_out, rest);
  out_bytes(*tex_out, LIT("\\\\ "));
}

void tex_unknown_operation() {
  if (tex_out) out_bytes(*tex_out, LIT("\\\\ "));
}

void tex_operation(const char* opcode, size_t len) {
  if (tex_out) put3(LIT(" "), opcode, name_part(len), LIT("  & "));
}

void tex_operand(const char* operand) {
  if (tex_out) put_escaped("", 0, operand, "", 0);
}

void tex_line_end(const char* comment, size_t len) {
  if (!tex_out) return;
  if (len) {
    put3(LIT(" & \\relax "), comment, len, LIT("\\\\ \n"));
  } else {
    out_bytes(*tex_out, LIT("\\hidewidth & \\\\ \n"));
  }
}

void tex_symbol_row(const char* name, int def_line) {
  if (!tex_out) return;
  static const char end[] = " &  \\\\ \n";
  char* p = room(511 + 2 + FMT_DECIMAL_MAX + sizeof end);
  if (!p) return;
  p += escape_into(p, name);
  std::memcpy(p, ": ", 2);
  p = fmt_decimal(p + 2, def_line);
  std::memcpy(p, end, sizeof end - 1);
  out_commit(*tex_out, p + sizeof end - 1);
}
