// The formatter: each line read as the assembler's field scanner reads it
// (src/driver/lines.cpp), then put together again at the chosen columns.
#include "lsp/format.h"

#include <algorithm>
#include <cstddef>

#include "symbols/symbols.h"

namespace {

// What no line may hold for the formatter to move its text: bytes the
// assembler drops or reads as white space of another kind.
bool is_control(unsigned char c) {
  return (c < ' ' && c != '\t') || c == 127;
}

// After is_control has ruled the rest out, the only white space left.
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_digit_char(char c) {
  return c >= '0' && c <= '9';
}

// The characters that may begin an expression: a term or a prefix operator.
bool begins_expression(char c) {
  return is_symbol_char(static_cast<unsigned char>(c)) || std::string_view("#@$&~+-(\"'").find(c) != std::string_view::npos;
}

std::size_t skip_blanks(std::string_view s, std::size_t p) {
  while (p < s.size() && is_blank(s[p])) p++;
  return p;
}

std::size_t symbol_run_end(std::string_view s, std::size_t p) {
  while (p < s.size() && is_symbol_char(static_cast<unsigned char>(s[p]))) p++;
  return p;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Operands that a blank cut short, as in "$1, $2" or "x +1": the field ends
// where no expression can end, leaves a parenthesis open (depth), or the
// comment goes on as an expression would.
bool looks_split(std::string_view operands, int depth, std::string_view comment) {
  if (comment.empty()) return false;
  constexpr std::string_view open_ends = ",(+-*/%<>&|^~$", operators = "+-*/%<>&|^";
  if (open_ends.find(operands.back()) != std::string_view::npos) return true;
  if (depth > 0 || comment[0] == ',' || comment[0] == ')') return true;
  std::size_t k = 0;
  while (k < comment.size() && operators.find(comment[k]) != std::string_view::npos) k++;
  return k > 0 && k < comment.size() && begins_expression(comment[k]);
}

// The operand field from p: to the first blank or ';' outside a string or
// character constant. Returns its end, or sets f.keep; *depth gets the
// parentheses left open.
std::size_t scan_operand_field(std::string_view s, std::size_t p, FmtFields& f, int* depth) {
  while (p < s.size() && !is_blank(s[p]) && s[p] != ';') {
    std::size_t close = p;
    *depth += (s[p] == '(') - (s[p] == ')');
    if (s[p] == '\'') {
      close = p + 2;
      if (close >= s.size() || s[close] != '\'') {
        f.keep = FMT_OPERAND_ERROR;
        return p;
      }
    } else if (s[p] == '"') {
      close = s.find('"', p + 1);
      if (close == std::string_view::npos) {
        f.keep = FMT_OPERAND_ERROR;
        return p;
      }
    }
    if (s.substr(p, close - p).find('\t') != std::string_view::npos) {
      f.keep = FMT_TAB_IN_QUOTES;
      return p;
    }
    p = close + 1;
  }
  return p;
}

// The label field; false when the line is kept (f.keep says why).
bool read_label(std::string_view s, FmtFields& f) {
  if (!is_symbol_char(static_cast<unsigned char>(s[0]))) {
    if (!is_blank(s[0])) f.keep = FMT_COMMENT_LINE;
    return is_blank(s[0]);
  }
  std::size_t end = symbol_run_end(s, 0);
  f.label = s.substr(0, end);
  bool local_ok = !is_digit_char(s[0]) || (end == 2 && s[1] == 'H');
  if ((end < s.size() && !is_blank(s[end])) || !local_ok) {
    f.keep = FMT_LABEL_ERROR;
    return false;
  }
  return true;
}

// The operands and the comment from p, after the operation and its blanks.
void read_operands(std::string_view s, std::size_t p, FmtFields& f) {
  if (p == s.size()) return;
  if (s[p] == ';') {
    f.keep = FMT_STATEMENTS;
    return;
  }
  int depth = 0;
  std::size_t end = scan_operand_field(s, p, f, &depth);
  if (f.keep != FMT_FORMAT) return;
  std::size_t rest = skip_blanks(s, end);
  if (rest < s.size() && s[rest] == ';') {
    f.keep = FMT_STATEMENTS;
    return;
  }
  if (!begins_expression(s[p])) {  // "% note": the whole rest reads as a comment
    f.operands = trim_end(s.substr(p));
    f.verbatim_tail = true;
    return;
  }
  f.operands = s.substr(p, end - p);
  f.comment = trim_end(s.substr(rest));
  if (looks_split(f.operands, depth, f.comment)) f.keep = FMT_SPLIT_OPERANDS;
}

// Columns taken by text: UTF-8 characters or bytes.
int width(std::string_view s, bool utf8) {
  if (!utf8) return static_cast<int>(s.size());
  return static_cast<int>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// White space from column col to target, at least one blank.
int pad(std::string& out, int col, int target, bool tabs) {
  if (col >= target) {
    out += ' ';
    return col + 1;
  }
  while (tabs && (col / 8 + 1) * 8 <= target) {
    out += '\t';
    col = (col / 8 + 1) * 8;
  }
  out.append(static_cast<std::size_t>(target - col), ' ');
  return target;
}

// Puts the fields together; the comment at its column, or one blank after
// the operands when aligned is false.
void compose(const FmtFields& f, const FmtOptions& o, bool utf8, bool aligned, std::string& out) {
  out.append(f.label);
  int col = width(f.label, utf8);
  col = pad(out, col, o.opcode_column, o.use_tabs);
  out.append(f.operation);
  col += width(f.operation, utf8);
  if (!f.operands.empty()) {
    col = pad(out, col, o.operand_column, o.use_tabs);
    out.append(f.operands);
    col += width(f.operands, utf8);
  }
  if (!f.comment.empty()) {
    pad(out, col, aligned ? o.comment_column : 0, o.use_tabs);
    out.append(f.comment);
  }
  if (f.cr) out += '\r';
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) continue;
    std::size_t more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    if (!more || s.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; k++)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += more;
  }
  return true;
}

}  // namespace

FmtFields fmt_read_line(std::string_view s) {
  FmtFields f;
  if (!s.empty() && s.back() == '\r') {  // white space to the assembler, kept where it is
    f.cr = true;
    s.remove_suffix(1);
  }
  if (std::any_of(s.begin(), s.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
    f.keep = FMT_CONTROL;
    return f;
  }
  if (skip_blanks(s, 0) == s.size()) {
    f.keep = FMT_BLANK;
    return f;
  }
  if (!read_label(s, f)) return f;
  std::size_t p = skip_blanks(s, f.label.size());
  std::size_t end = symbol_run_end(s, p);
  if (end == p) {
    f.keep = FMT_NO_OPERATION;
    return f;
  }
  if (end < s.size() && !is_blank(s[end])) {
    f.keep = FMT_OPERATION_ERROR;
    return f;
  }
  f.operation = s.substr(p, end - p);
  read_operands(s, skip_blanks(s, end), f);
  return f;
}

FmtKeep fmt_format_line(std::string_view line, const FmtOptions& options, bool utf8, std::string& out) {
  FmtFields f = fmt_read_line(line);
  // Without a -b, a line longer than the default buffer holds may be cut
  // wherever the assembler is told to cut it: such a line is left as it is.
  std::size_t limit = 71;
  if (options.buffer_size > 0) limit = static_cast<std::size_t>(std::max(72, options.buffer_size)) - 1;
  if (f.keep == FMT_FORMAT && line.size() > limit) f.keep = FMT_CUT;
  if (f.keep != FMT_FORMAT) {
    out.append(line);
    return f.keep;
  }
  std::size_t mark = out.size();
  compose(f, options, utf8, true, out);
  if (out.size() - mark > limit && !f.comment.empty()) {
    out.resize(mark);
    compose(f, options, utf8, false, out);
  }
  if (out.size() - mark > limit) {
    out.resize(mark);
    out.append(line);
    return FMT_TOO_LONG;
  }
  return FMT_FORMAT;
}

std::string fmt_format(std::string_view text, const FmtOptions& options, int first_line, int last_line) {
  bool utf8 = valid_utf8(text);
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 16);
  int index = 0;
  for (std::size_t pos = 0; pos < text.size(); index += index < INT_MAX) {
    std::size_t nl = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, nl - pos);
    if (index >= first_line && index <= last_line) {
      fmt_format_line(line, options, utf8, out);
    } else {
      out.append(line);
    }
    if (nl < text.size()) out += '\n';
    pos = nl + 1;
  }
  return out;
}
