// textDocument/formatting and rangeFormatting through the formatter: its
// options from the server's configuration, the request's insertSpaces and
// the line buffer; the reply one edit per line that changed.
#include <algorithm>

#include "lsp/lsp.h"

#if QVLSP_FORMAT
#include "lsp/format.h"

namespace {

// The lines of a text at its LF breaks (a CR before one stays in the line).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

json whole_text_edit(const LspDocument& d, const std::string& text) {
  json range = {{"start", doc_position(d, 0)}, {"end", doc_position(d, d.text.size())}};
  return json::array({{{"range", range}, {"newText", text}}});
}

}  // namespace

json format_document(const LspServer& s, const LspDocument& d, const json& options,
                     const json* range, std::string* error) {
  FmtOptions o;
  const LspFormatConfig& c = s.config.format;
  if (c.opcode_column >= 0) o.opcode_column = c.opcode_column;
  if (c.operand_column >= 0) o.operand_column = c.operand_column;
  if (c.comment_column >= 0) o.comment_column = c.comment_column;
  if (c.use_tabs >= 0) {
    o.use_tabs = c.use_tabs != 0;
  } else if (options.is_object() && options.contains("insertSpaces") && options["insertSpaces"].is_boolean()) {
    o.use_tabs = !options["insertSpaces"].get<bool>();
  }
  o.buffer_size = s.config.buffer_size;
  if (o.opcode_column >= o.operand_column || o.operand_column >= o.comment_column) {
    *error = "the format columns must grow: opcodeColumn < operandColumn < commentColumn";
    return nullptr;
  }
  int first = 0, last = INT_MAX;
  if (range) {
    long long from = json_int(range->at("start").at("line"));
    const json& end = range->at("end");
    long long to = json_int(end.at("line"));
    if (to > from && json_int(end.at("character")) == 0) to--;  // up to a line's start
    first = static_cast<int>(std::clamp<long long>(from, 0, INT_MAX));
    last = static_cast<int>(std::clamp<long long>(to, 0, INT_MAX));
  }
  std::string text = fmt_format(d.text, o, first, last);
  if (text == d.text) return json::array();
  // Lines at LF breaks are the protocol's lines unless a lone CR breaks one.
  std::vector<std::string_view> before = split_lines(d.text), after = split_lines(text);
  if (!d.core.empty() || before.size() != after.size()) return whole_text_edit(d, text);
  json edits = json::array();
  for (std::size_t k = 0; k < before.size(); k++) {
    if (before[k] == after[k]) continue;
    LspSpan line{static_cast<int>(k), 0, static_cast<int>(before[k].size())};
    std::string_view kept = after[k];
    // A CR that ends both lines stays outside the edit.
    if (!before[k].empty() && before[k].back() == '\r' && !kept.empty() && kept.back() == '\r') {
      line.end--;
      kept.remove_suffix(1);
    }
    edits.push_back({{"range", doc_range(d, line)}, {"newText", std::string(kept)}});
  }
  return edits;
}

#else

json format_document(const LspServer&, const LspDocument&, const json&, const json*,
                     std::string* error) {
  *error = "this qvasm-lsp was built without the formatter";
  return nullptr;
}

#endif
