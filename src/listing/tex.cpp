// The TeX listing: one alignment row per source line, with TeX's special
// characters in labels, operations, operands and symbol names escaped.
#include <cstring>

#include "diag/diag.h"
#include "listing/listing.h"

bool tex_in_string;
static char tex_buf[512];

void tex_reset() {
  tex_in_string = false;
  tex_buf[0] = '\0';
}

// Appends s when the result stays within 510 characters.
static bool append_if_room(size_t* len, const char* s) {
  size_t n = std::strlen(s);
  if (*len + n > 510) return false;
  std::memcpy(tex_buf + *len, s, n);
  *len += n;
  return true;
}

const char* tex_escape(const char* text) {
  size_t len = 0;
  for (const char* p = text; *p && len <= 509; p++) {
    char c = *p;
    switch (c) {
      case ' ':
        if (!(tex_in_string && append_if_room(&len, "\\texttt{\\symbol{32}}")))
          tex_buf[len++] = ' ';
        break;
      case '"':
        append_if_room(&len, tex_in_string ? "\\symbol{34}}" : "{\\tt \\symbol{34}");
        tex_in_string = !tex_in_string;
        break;
      case '#':
      case '%':
      case '&':
        tex_buf[len++] = '\\';
        tex_buf[len++] = c;
        break;
      case '{':
      case '}':
      case '^':
      case '|': {
        const char* r = c == '{'   ? "{\\tt\\symbol{123}}"
                        : c == '}' ? "{\\tt\\symbol{125}}"
                        : c == '^' ? "\\^{ }"
                                   : "\\(|\\)";
        if (!append_if_room(&len, r)) goto done;
        break;
      }
      case '<':
      case '>':
        if (p[1] == c) {
          if (!append_if_room(&len, c == '<' ? "\\(\\ll\\)" : "\\(\\gg\\)")) goto done;
          p++;
          break;
        }
        tex_buf[len++] = c;
        break;
      default:
        tex_buf[len++] = c;
        break;
    }
  }
done:
  tex_buf[len] = '\0';
  return tex_buf;
}

// Three texts in a row; cheaper than formatted output on every line.
static void put3(const char* a, const char* b, const char* c) {
  out_str(*tex_out, a);
  out_str(*tex_out, b);
  out_str(*tex_out, c);
}

void tex_line_start() {
  if (tex_out) out_printf(*tex_out, "%d & ", cur_line);
}

void tex_empty_statement() {
  if (tex_out) out_str(*tex_out, " & \\\\ ");
}

void tex_comment_statement(const char* text) {
  if (!tex_out) return;
  if (text[0] == '#') {
    put3("\\relax ", tex_escape(text), "\\hidewidth\\\\ ");
  } else {
    put3(" \\comment{\\relax ", text, "}\\\\ \n");
  }
}

void tex_label(const char* label) {
  if (tex_out) put3("  ", tex_escape(label), "  & ");
}

void tex_opcode_error(const char* opcode, const char* rest) {
  if (!tex_out) return;
  put3(opcode, " & ", rest);
  out_str(*tex_out, "\\\\ ");
}

void tex_unknown_operation() {
  if (tex_out) out_str(*tex_out, "\\\\ ");
}

void tex_operation(const char* opcode) {
  if (tex_out) put3(" ", tex_escape(opcode), "  & ");
}

void tex_operand(const char* operand) {
  if (tex_out) out_str(*tex_out, tex_escape(operand));
}

void tex_line_end(const char* comment) {
  if (!tex_out) return;
  if (comment[0]) {
    put3(" & \\relax ", comment, "\\\\ \n");
  } else {
    out_str(*tex_out, "\\hidewidth & \\\\ \n");
  }
}

void tex_symbol_row(const char* name, int def_line) {
  if (tex_out) out_printf(*tex_out, "%s: %d &  \\\\ \n", tex_escape(name), def_line);
}
