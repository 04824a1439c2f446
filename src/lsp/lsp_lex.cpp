// Reading a line as the core's field scanner does, for the requests that
// ask what stands at a position: which field, which term. The core itself
// says where names are (its events); this only has to agree with it on the
// fields and on the terms that are no names.
#include <cctype>

#include "lsp/lsp.h"
#include "symbols/symbols.h"

namespace {

unsigned char at(std::string_view s, std::size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

// The end of the operand field from p, or npos where the core would stop
// with an error (an incomplete string or character constant).
std::size_t operand_end(std::string_view s, std::size_t p) {
  while (p < s.size()) {
    unsigned char c = at(s, p);
    if (c == '\'') {
      if (at(s, p + 1) == 0 || at(s, p + 2) != '\'') return std::string_view::npos;
      p += 3;
    } else if (c == '"') {
      std::size_t close = s.find('"', p + 1);
      if (close == std::string_view::npos) return close;
      p = close + 1;
    } else if (is_white(c) || c == ';') {
      break;
    } else {
      p++;
    }
  }
  return p;
}

}  // namespace

std::size_t skip_white(std::string_view s, std::size_t p) {
  while (p < s.size() && is_white(at(s, p))) p++;
  return p;
}

std::size_t symbol_end(std::string_view s, std::size_t p) {
  while (p < s.size() && is_symbol_char(at(s, p))) p++;
  return p;
}

bool is_name_byte(unsigned char c) {
  return is_symbol_char(c);
}

void read_statements(std::string_view line, std::vector<LspStatement>& out) {
  out.clear();
  std::size_t p = 0;
  for (;;) {
    if (p >= line.size()) return;
    LspStatement st;
    unsigned char c = at(line, p);
    if (is_symbol_char(c)) {
      std::size_t e = symbol_end(line, p);
      st.label = static_cast<int>(p);
      st.label_end = static_cast<int>(e);
      if (e < line.size() && !is_white(at(line, e))) return;  // label syntax error
      p = e;
    } else if (!is_white(c)) {
      return;  // the rest is a comment
    }
    if (p < line.size()) p++;
    p = skip_white(line, p);
    std::size_t e = symbol_end(line, p);
    if (e == p || (e < line.size() && !is_white(at(line, e)))) {
      st.end = static_cast<int>(e);
      if (st.label >= 0 || e > p) out.push_back(st);
      return;  // no operation, or a syntax error in it
    }
    st.op = static_cast<int>(p);
    st.op_end = static_cast<int>(e);
    if (!op_doc(line.substr(p, e - p))) {
      st.end = static_cast<int>(e);
      out.push_back(st);
      return;  // an unknown operation ends the line
    }
    p = skip_white(line, e);
    std::size_t f = operand_end(line, p);
    st.operands = static_cast<int>(p);
    if (f == std::string_view::npos) {
      st.operands_end = st.end = static_cast<int>(line.size());
      out.push_back(st);
      return;
    }
    st.operands_end = static_cast<int>(f);
    p = skip_white(line, f);
    st.end = static_cast<int>(p);
    out.push_back(st);
    if (at(line, p) != ';') return;
    p++;
  }
}

bool term_at(std::string_view line, int from, int to, int where, LspTerm* term) {
  auto p = static_cast<std::size_t>(from);
  auto end = std::min(static_cast<std::size_t>(to), line.size());
  if (static_cast<std::size_t>(where) >= end || where < from) return false;
  for (;;) {  // every byte of the field is in a term, so this ends at `where`
    unsigned char c = at(line, p);
    std::size_t e = p + 1;
    LspTermKind kind = TERM_OTHER;
    if (is_symbol_char(c) && !is_digit(c)) {
      kind = TERM_NAME;
      e = symbol_end(line, c == ':' ? p + 1 : p);
    } else if (is_digit(c) && (at(line, p + 1) == 'B' || at(line, p + 1) == 'F')) {
      kind = TERM_LOCAL;
      e = p + 2;
    } else if (is_digit(c)) {
      kind = TERM_NUMBER;
      while (e < end && is_digit(at(line, e))) e++;
    } else if (c == '#' && e < end && std::isxdigit(at(line, e))) {
      kind = TERM_NUMBER;
      while (e < end && std::isxdigit(at(line, e))) e++;
    } else if (c == '\'' && p + 2 < end && at(line, p + 2) == '\'') {
      kind = TERM_CHAR;
      e = p + 3;
    } else if (c == '"') {
      std::size_t close = line.find('"', p + 1);
      kind = TERM_STRING;
      e = close == std::string_view::npos ? end : close + 1;
    }
    e = std::min(e, end);
    if (static_cast<std::size_t>(where) >= p && static_cast<std::size_t>(where) < e) {
      *term = {kind, static_cast<int>(p), static_cast<int>(e)};
      return true;
    }
    p = e;
  }
}
