// Completion (operation names in the operation field; special registers,
// predefined symbols, the document's symbols and the local labels in reach
// in the operand field) and the inlay hints that show, after each line that
// assembled something, what the listing's left part shows for it.
#include <cstring>
#include <set>

#include "lsp/lsp.h"
#include "symbols/symbols.h"

namespace {

// Completion finds which field the cursor byte is in, by walking the line's statements, and fills
// the list for that field alone; in a label or a comment the list stays empty. Operation items
// come from the static tables, operand items from those tables and from the names and symbols that
// the last analysis recorded. The hints take another path: they read the stored listing back
// through listed_lines. Both requests only read the document, so what they offer is as old as its
// analysis.
enum Field { FIELD_NONE, FIELD_OPERATION, FIELD_OPERANDS };

// The field that byte b of the line is in, read as the core reads fields.
Field field_at(std::string_view line, std::size_t b) {
  // Each pass reads one statement and moves p past its ';', so the loop ends. In "a ADD b,c" bytes
  // 2 to 5 give the operation field and 6 to 9 the operands; a cursor just behind a word still
  // belongs to it.
  std::size_t p = 0;
  for (;;) {
    if (p < line.size() && is_symbol_char(static_cast<unsigned char>(line[p]))) {
      std::size_t e = symbol_end(line, p);
      if (b <= e) return FIELD_NONE;  // the label
      if (e < line.size() && !is_white(static_cast<unsigned char>(line[e]))) return FIELD_NONE;
      p = e;
    } else if (p < line.size() && !is_white(static_cast<unsigned char>(line[p]))) {
      return FIELD_NONE;  // a comment
    } else if (b <= p) {
      return FIELD_NONE;
    }
    p = skip_white(line, p + 1);
    std::size_t e = symbol_end(line, p);
    // With no operation typed yet e equals p, so a cursor in the blanks before it also gets
    // operation names.
    if (b <= e) return FIELD_OPERATION;
    if (e < line.size() && !is_white(static_cast<unsigned char>(line[e]))) return FIELD_NONE;
    p = skip_white(line, e);
    std::size_t f = p;
    while (f < line.size() && !is_white(static_cast<unsigned char>(line[f])) && line[f] != ';') {
      // A blank or ';' between quotes must not end the field; an unclosed quote makes the rest of
      // the line operands.
      if (line[f] == '"' || line[f] == '\'') {
        std::size_t close = line.find(line[f], f + 1);
        if (close == std::string_view::npos) return FIELD_OPERANDS;
        f = close;
      }
      f++;
    }
    if (b <= f) return FIELD_OPERANDS;
    p = skip_white(line, f);
    // Without a ';' here, what follows the operands is a comment.
    if (p >= line.size() || line[p] != ';' || b <= p) return FIELD_NONE;
    p++;
  }
}

// The kind is the protocol's completion item number; an empty doc leaves the documentation key
// out.
json item(const std::string& label, int kind, const std::string& detail, const std::string& doc) {
  json i = {{"label", label}, {"kind", kind}, {"detail", detail}};
  if (!doc.empty()) i["documentation"] = {{"kind", "markdown"}, {"value", doc}};
  return i;
}

void operation_items(json& out) {
  for (std::size_t k = 0; k < op_doc_count(); k++) {
    const LspOpDoc& op = op_doc_at(k);
    std::string codes = std::strcmp(op.codes, "pseudo-operation") == 0 ? op.codes : std::string("code ") + op.codes;
    out.push_back(item(op.name, 14, op.forms, codes + "\n\n" + op.effect));
  }
}

void operand_items(const LspDocument& d, int line, json& out) {
  // The first to claim a name keeps it, so the document's own symbols hide special registers and
  // predefined symbols spelled the same.
  std::set<std::string> taken;
  const LspAnalysis& a = d.a;
  for (const auto& [id, s] : a.symbols) {
    // Only symbols that analyze tied to a defining name are offered; the label is the spelling at
    // that definition, and the core's name goes into the documentation.
    if (s.define < 0) continue;
    std::string written(name_text(d, a.names[static_cast<std::size_t>(s.define)]));
    if (written.empty() || !taken.insert(written).second) continue;
    bool reg = s.state == SEEN_REGISTER;
    // The low byte is the register number: 254 shows as "$254".
    std::string detail = reg ? "$" + std::to_string(s.value & 0xFF) : s.state == SEEN_PURE ? value_text(s.value) : "undefined";
    out.push_back(item(written, reg ? 6 : 21, detail, "`" + s.name + "`, serial number " + std::to_string(s.serial)));
  }
  for (int r = 0; r < 32; r++) {
    const LspSpecialDoc* doc = special_doc(special_register_names[r]);
    if (taken.insert(special_register_names[r]).second)
      out.push_back(item(special_register_names[r], 6, "special register " + std::to_string(r),
                         doc ? std::string(doc->meaning) + "\n\n`PUT`: " + doc->put : ""));
  }
  for (std::size_t k = 0; k < predefined_doc_count(); k++) {
    const LspPredefinedDoc& p = predefined_doc_at(k);
    if (taken.insert(p.name).second) out.push_back(item(p.name, 21, value_text(p.value), "predefined"));
  }
  // Local labels: dB for a dH above the line, dF for one below.
  int above[10], below[10];
  std::fill(std::begin(above), std::end(above), -1);
  std::fill(std::begin(below), std::end(below), -1);
  for (const LspName& n : a.names) {
    if (n.local != 'H') continue;
    std::string_view t = name_text(d, n);
    if (t.empty() || t[0] < '0' || t[0] > '9') continue;
    int digit = t[0] - '0';
    if (n.at.line < line) above[digit] = n.at.line;
    if (n.at.line > line && below[digit] < 0) below[digit] = n.at.line;
  }
  for (int digit = 0; digit < 10; digit++) {
    std::string h = std::to_string(digit) + "H";
    if (above[digit] >= 0)
      out.push_back(item(std::to_string(digit) + "B", 18, h + " on line " + std::to_string(above[digit] + 1), ""));
    if (below[digit] >= 0)
      out.push_back(item(std::to_string(digit) + "F", 18, h + " on line " + std::to_string(below[digit] + 1), ""));
  }
}

}  // namespace

json completion(const LspDocument& d, const json& position) {
  LspSpan at = doc_core_at(d, position);
  json items = json::array();
  std::string_view line = doc_core_line(d, at.line);
  switch (field_at(line, static_cast<std::size_t>(at.start))) {
    case FIELD_OPERATION:
      operation_items(items);
      break;
    case FIELD_OPERANDS:
      operand_items(d, at.line, items);
      break;
    default:
      break;
  }
  return {{"isIncomplete", false}, {"items", items}};
}

json inlay_hints(const LspDocument& d, const json& range) {
  json out = json::array();
  LspSpan from = doc_core_at(d, range.at("start"));
  LspSpan to = doc_core_at(d, range.at("end"));
  // Lines the assembly never reached have no listing; with none listed, last is -1 and the reply
  // is empty.
  int last = std::min(to.line, static_cast<int>(d.a.listed.size()) - 1);
  if (from.line > last) return out;
  std::vector<LspListedLine> lines;
  listed_lines(d, from.line, last, lines);
  for (int k = from.line; k <= last; k++) {
    // listed_lines yields one entry per line asked for, even an empty one, so this index stays in
    // range.
    const LspListedLine& l = lines[static_cast<std::size_t>(k - from.line)];
    if (l.tetras.empty()) continue;
    std::string label;
    for (const LspListedTetra& t : l.tetras) {
      if (!label.empty()) label += "  ";
      label += t.left;
    }
    json end = doc_range(d, {k, -1, -1})["end"];
    out.push_back({{"position", end}, {"label", label}, {"paddingLeft", true}});
  }
  return out;
}
