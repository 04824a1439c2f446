// The listing's left parts, read back per source line: what the line
// assembled (its tetras with their addresses, `xx` for a byte that waits
// for a later symbol) and the value it defines. The listing names a full
// location only when a 4096-byte page begins, so the page of a line is
// that of the last full location listed before it.
#include <cstring>

#include "lsp/lsp.h"

namespace {

// The listing writes lower-case hexadecimal digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool hex_digits(const char* p, int n) {
  for (int k = 0; k < n; k++)
    if (hex_value(p[k]) < 0) return false;
  return true;
}

std::uint64_t hex_number(const char* p, int n) {
  std::uint64_t v = 0;
  for (int k = 0; k < n; k++) v = (v << 4) | static_cast<std::uint64_t>(hex_value(p[k]) & 0xF);
  return v;
}

// "2000000000000000:  ": the location where a page begins.
bool page_line(const char* p, std::size_t len, std::uint64_t* location) {
  if (len < 17 || p[16] != ':' || !hex_digits(p, 16)) return false;
  *location = hex_number(p, 16);
  return true;
}

// The four byte columns at p: a byte, -1 for "xx", -2 for blanks; false if
// all are blank.
bool byte_columns(const char* p, int bytes[4]) {
  bool any = false;
  for (int j = 0; j < 4; j++) {
    const char* c = p + 2 * j;
    bytes[j] = c[0] == ' ' ? -2 : c[0] == 'x' ? -1 : static_cast<int>(hex_number(c, 2));
    any |= bytes[j] != -2;
  }
  return any;
}

std::string trimmed(const char* p, std::size_t n) {
  while (n > 0 && p[n - 1] == ' ') n--;
  std::size_t k = 0;
  while (k < n && p[k] == ' ') k++;
  return std::string(p + k, n - k);
}

// The page of the listing before `pos`: the last full location listed.
std::uint64_t page_before(const LspAnalysis& a, std::size_t pos) {
  const char* base = a.listing.buf;
  std::size_t end = pos;
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && base[start - 1] != '\n') start--;
    std::uint64_t location;
    if (page_line(base + start, end - 1 - start, &location)) return location & ~std::uint64_t{0xFFF};
    end = start;
  }
  return 0;
}

// Reads the listing lines of [from, to) into `out`, the page moving on.
void read_lines(const LspAnalysis& a, std::size_t from, std::size_t to, std::uint64_t* page,
                LspListedLine& out) {
  const char* base = a.listing.buf;
  std::size_t pos = from;
  while (pos < to) {
    const char* p = base + pos;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', to - pos));
    std::size_t len = nl ? static_cast<std::size_t>(nl - p) : to - pos;
    pos += len + 1;
    std::uint64_t location;
    LspListedTetra t{};
    if (len == 0 || p[0] == '*') continue;  // a message
    if (page_line(p, len, &location)) {
      *page = location & ~std::uint64_t{0xFFF};
    } else if (len >= 17 && std::memcmp(p, " ...", 4) == 0 && p[7] == ':' && hex_digits(p + 4, 3) &&
               byte_columns(p + 9, t.bytes)) {
      t.special = false;
      t.address = (*page | hex_number(p + 4, 3)) & ~std::uint64_t{3};
      t.left = trimmed(p, 17);
      out.tetras.push_back(std::move(t));
    } else if (len >= 17 && std::memcmp(p, "         ", 9) == 0 && (len < 18 || p[17] != ')') &&
               byte_columns(p + 9, t.bytes)) {
      t.special = true;
      t.left = trimmed(p, 17);
      out.tetras.push_back(std::move(t));
    } else if (p[0] == '(') {
      const char* close = static_cast<const char*>(std::memchr(p, ')', len < 19 ? len : 19));
      if (close) {
        out.value = std::string(p + 1, close);
      } else if (len >= 15 && p[1] == '$' && p[5] == '=') {
        // "($254=#20000000" and the low half on the next line: "         00000000)".
        out.value = std::string(p + 1, 14);
        const char* q = base + pos;
        if (pos + 18 <= to && std::memcmp(q, "         ", 9) == 0 && q[17] == ')' &&
            hex_digits(q + 9, 8)) {
          out.value.append(q + 9, 8);
          pos += 18;
          if (pos < to && base[pos] == '\n') pos++;
        }
      }
    }
  }
}

}  // namespace

// The listing lines of core line k: [from, to).
static bool line_slice(const LspAnalysis& a, int k, std::size_t* from, std::size_t* to) {
  if (k < 0 || static_cast<std::size_t>(k) >= a.listed.size() || !a.listing.buf) return false;
  auto i = static_cast<std::size_t>(k);
  *from = a.listed[i];
  *to = std::min<std::size_t>(i + 1 < a.listed.size() ? a.listed[i + 1] : a.listing_end, a.listing.len);
  return *from < *to;
}

void listed_lines(const LspDocument& d, int first, int last, std::vector<LspListedLine>& out) {
  out.clear();
  std::uint64_t page = 0;
  bool paged = false;
  for (int k = first; k <= last; k++) {
    out.emplace_back();
    std::size_t from, to;
    if (!line_slice(d.a, k, &from, &to)) continue;
    if (!paged) page = page_before(d.a, from), paged = true;
    read_lines(d.a, from, to, &page, out.back());
  }
}

LspListedLine listed_line(const LspDocument& d, int k) {
  std::vector<LspListedLine> one;
  listed_lines(d, k, k, one);
  return std::move(one[0]);
}
