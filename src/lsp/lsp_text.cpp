// Documents: the text, its line tables, incremental changes, and the
// conversion between byte offsets and the protocol's positions (lines and
// UTF-16 code units). The protocol breaks lines at LF, CR LF and CR; the
// core at LF only, so a lone CR gives the core's lines a table of their own.
#include <algorithm>
#include <cstring>

#include "lsp/lsp.h"

namespace {

// The length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t sequence_length(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  std::size_t len = 0;  // 0: no byte that begins a sequence
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (len == 0 || s.size() < len) return 0;
  auto second = static_cast<unsigned char>(s[1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t k = 2; k < len; k++)
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 0;
  return len;
}

void line_table(const std::string& text, std::vector<std::uint32_t>& lines, bool lf_only) {
  lines.clear();
  lines.push_back(0);
  const char* p = text.data();
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n; i++) {
    if (p[i] == '\n') {
      lines.push_back(static_cast<std::uint32_t>(i + 1));
    } else if (p[i] == '\r' && !lf_only) {
      if (i + 1 < n && p[i + 1] == '\n') i++;
      lines.push_back(static_cast<std::uint32_t>(i + 1));
    }
  }
}

// The end of line k of a table, its break left out.
std::size_t content_end(const std::string& text, const std::vector<std::uint32_t>& lines,
                        std::size_t k, bool lf_only) {
  std::size_t end = k + 1 < lines.size() ? lines[k + 1] : text.size();
  if (end > lines[k] && k + 1 < lines.size()) {
    end--;  // the LF or the CR
    if (end > lines[k] && text[end - 1] == '\r' && text[end] == '\n' && !lf_only) end--;
  }
  return end;
}

const std::vector<std::uint32_t>& core_table(const LspDocument& d) {
  return d.core.empty() ? d.lines : d.core;
}

std::size_t line_of(const std::vector<std::uint32_t>& lines, std::size_t offset) {
  return static_cast<std::size_t>(std::upper_bound(lines.begin(), lines.end(), offset) -
                                  lines.begin()) - 1;
}

}  // namespace

long long json_int(const json& v) {
  constexpr long long LIMIT = 1LL << 40;  // beyond any line or column
  if (v.is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(v.get<unsigned long long>(), LIMIT));
  if (v.is_number_integer()) return std::clamp(v.get<long long>(), -LIMIT, LIMIT);
  if (v.is_number_float()) {
    double x = v.get<double>();
    if (!(x == x)) return 0;  // NaN
    return static_cast<long long>(std::clamp(x, -static_cast<double>(LIMIT), static_cast<double>(LIMIT)));
  }
  return v.get<long long>();  // throws: not a number
}

std::size_t utf16_units(std::string_view s, std::size_t n) {
  std::size_t i = 0, units = 0;
  n = std::min(n, s.size());
  while (i < n) {
    std::size_t len = sequence_length(s.substr(i));
    units += len == 4 ? 2 : 1;
    i += len ? len : 1;
  }
  return units;
}

std::size_t utf16_bytes(std::string_view s, std::size_t units) {
  std::size_t i = 0, u = 0;
  while (i < s.size()) {
    std::size_t len = sequence_length(s.substr(i));
    std::size_t step = len == 4 ? 2 : 1;
    if (u + step > units) break;  // a position inside a pair stays before it
    u += step;
    i += len ? len : 1;
  }
  return i;
}

void doc_set_text(LspDocument& d, std::string text) {
  d.text = std::move(text);
  line_table(d.text, d.lines, false);
  // A lone CR is the only break the core does not share.
  bool lone_cr = false;
  for (const char* p = d.text.data(); (p = static_cast<const char*>(std::memchr(
                                           p, '\r', d.text.data() + d.text.size() - p)));
       p++) {
    if (p + 1 == d.text.data() + d.text.size() || p[1] != '\n') {
      lone_cr = true;
      break;
    }
  }
  if (lone_cr) {
    line_table(d.text, d.core, true);
  } else {
    d.core.clear();
  }
  d.dirty = true;
}

std::size_t doc_offset(const LspDocument& d, long long line, long long character) {
  if (line < 0) return 0;
  if (static_cast<std::size_t>(line) >= d.lines.size()) return d.text.size();
  auto k = static_cast<std::size_t>(line);
  std::size_t start = d.lines[k], end = content_end(d.text, d.lines, k, false);
  std::string_view text(d.text.data() + start, end - start);
  return start + utf16_bytes(text, character < 0 ? 0 : static_cast<std::size_t>(character));
}

json doc_position(const LspDocument& d, std::size_t offset) {
  offset = std::min(offset, d.text.size());
  std::size_t k = line_of(d.lines, offset);
  std::size_t start = d.lines[k];
  std::size_t end = std::max(content_end(d.text, d.lines, k, false), start);
  std::string_view text(d.text.data() + start, end - start);
  return {{"line", k}, {"character", utf16_units(text, std::min(offset, end) - start)}};
}

std::size_t doc_core_start(const LspDocument& d, int k) {
  const std::vector<std::uint32_t>& t = core_table(d);
  if (k < 0) return 0;
  if (static_cast<std::size_t>(k) >= t.size()) return t.back();
  return t[static_cast<std::size_t>(k)];
}

std::string_view doc_core_line(const LspDocument& d, int k) {
  const std::vector<std::uint32_t>& t = core_table(d);
  if (k < 0 || static_cast<std::size_t>(k) >= t.size()) return {};
  auto i = static_cast<std::size_t>(k);
  std::size_t start = t[i];
  std::size_t end = i + 1 < t.size() ? t[i + 1] - 1 : d.text.size();
  return std::string_view(d.text.data() + start, end - start);
}

json doc_range(const LspDocument& d, const LspSpan& s) {
  std::string_view line = doc_core_line(d, s.line);
  std::size_t base = doc_core_start(d, s.line);
  std::size_t from = 0, to = line.size();
  if (!line.empty() && line.back() == '\r') to--;  // a CR that breaks the line too
  if (s.start >= 0) {
    from = std::min(static_cast<std::size_t>(s.start), line.size());
    to = std::min(std::max(static_cast<std::size_t>(s.end), from), line.size());
  }
  return {{"start", doc_position(d, base + from)}, {"end", doc_position(d, base + to)}};
}

LspSpan doc_core_at(const LspDocument& d, const json& position) {
  long long line = json_int(position.at("line"));
  long long character = json_int(position.at("character"));
  std::size_t offset = doc_offset(d, line, character);
  const std::vector<std::uint32_t>& t = core_table(d);
  std::size_t k = line_of(t, offset);
  LspSpan s;
  s.line = static_cast<int>(k);
  s.start = s.end = static_cast<int>(offset - t[k]);
  return s;
}

void doc_edit(LspDocument& d, const json& range, std::string_view with) {
  const json& a = range.at("start");
  const json& b = range.at("end");
  std::size_t from = doc_offset(d, json_int(a.at("line")), json_int(a.at("character")));
  std::size_t to = doc_offset(d, json_int(b.at("line")), json_int(b.at("character")));
  if (to < from) std::swap(from, to);
  std::string text = std::move(d.text);
  text.replace(from, to - from, with);
  doc_set_text(d, std::move(text));
}

void doc_free(LspDocument& d) {
  out_free(d.a.listing);
}
