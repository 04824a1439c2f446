// The texts shown for operation names, special registers and predefined
// symbols, and the texts of values.
#include <algorithm>
#include <cstdio>

#include "lsp/lsp.h"

#include "lsp/lsp_docs.inc"

// Looks up the static tables of lsp_docs.inc by name, giving null for an unknown one, and by index
// for callers that list them all; two more functions turn values into text.
const LspOpDoc* op_doc(std::string_view name) {
  // The binary search needs OP_DOCS sorted by name in ascending byte order; an entry out of place
  // may not be found.
  auto it = std::lower_bound(std::begin(OP_DOCS), std::end(OP_DOCS), name,
                             [](const LspOpDoc& d, std::string_view n) { return d.name < n; });
  return it != std::end(OP_DOCS) && it->name == name ? it : nullptr;
}

const LspSpecialDoc* special_doc(std::string_view name) {
  for (const LspSpecialDoc& d : SPECIAL_DOCS)
    if (d.name == name) return &d;
  return nullptr;
}

const LspPredefinedDoc* predefined_doc(std::string_view name) {
  for (const LspPredefinedDoc& d : PREDEFINED_DOCS)
    if (d.name == name) return &d;
  return nullptr;
}

std::size_t op_doc_count() {
  return std::size(OP_DOCS);
}
// The index is not checked: k must be below op_doc_count().
const LspOpDoc& op_doc_at(std::size_t k) {
  return OP_DOCS[k];
}
std::size_t predefined_doc_count() {
  return std::size(PREDEFINED_DOCS);
}
const LspPredefinedDoc& predefined_doc_at(std::size_t k) {
  return PREDEFINED_DOCS[k];
}

std::string hex_text(std::uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "#%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The signed reading is added only when the top bit is set: 5 gives "#0000000000000005 = 5", all
// ones ends in " = -1".
std::string value_text(std::uint64_t v) {
  std::string s = hex_text(v) + " = " + std::to_string(v);
  if (v >> 63) s += " = " + std::to_string(static_cast<long long>(v));
  return s;
}
