// Rename of a symbol: every place where the core met it gets the new name,
// spelled as that place needs under the prefix in force there (a name
// written with a leading ':' stays absolute). Refused for predefined names
// and local labels, for a name that is no symbol or is taken, and where a
// line would outgrow the line buffer.
#include "lsp/lsp.h"

namespace {

// The prefix under which `written` means `full`: none for an absolute name.
std::string prefix_of(std::string_view written, const std::string& full) {
  bool relative = written[0] != ':' && full.size() >= written.size();
  return relative ? full.substr(0, full.size() - written.size()) : std::string();
}

bool legal_name(std::string_view name) {
  if (!name.empty() && name[0] == ':') name.remove_prefix(1);
  if (name.empty() || (name[0] >= '0' && name[0] <= '9') || name[0] == ':') return false;
  for (char c : name)
    if (!is_name_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

// The symbol at the position, or an error.
const LspSymbol* renamed_symbol(const LspDocument& d, const json& position, int* k,
                                std::string* error) {
  *k = name_at(d, doc_core_at(d, position));
  if (*k < 0) {
    *error = "there is no symbol here to rename";
    return nullptr;
  }
  const LspName& n = d.a.names[static_cast<std::size_t>(*k)];
  if (n.local) {
    *error = "a local label is not renamed: its number says which dB and dF reach it";
    return nullptr;
  }
  auto it = d.a.symbols.find(n.symbol);
  std::string_view written = name_text(d, n);
  std::string bare(written.substr(!written.empty() && written[0] == ':'));
  if (it == d.a.symbols.end() || predefined_doc(it->second.name) || special_doc(it->second.name)) {
    *error = "`" + (it == d.a.symbols.end() ? bare : it->second.name) +
             "` is a predefined name and is not renamed";
    return nullptr;
  }
  return &it->second;
}

}  // namespace

json prepare_rename(const LspDocument& d, const json& position, std::string* error) {
  int k;
  if (!renamed_symbol(d, position, &k, error)) return nullptr;
  const LspName& n = d.a.names[static_cast<std::size_t>(k)];
  return {{"range", doc_range(d, n.at)}, {"placeholder", std::string(name_text(d, n))}};
}

json rename(const LspDocument& d, const json& position, const std::string& name,
            std::string* error) {
  int k;
  const LspSymbol* s = renamed_symbol(d, position, &k, error);
  if (!s) return nullptr;
  if (!legal_name(name)) {
    *error = "`" + name + "` is not a symbol: letters, digits, `_`, `:` and bytes above 126, not "
             "beginning with a digit";
    return nullptr;
  }
  std::string prefix = prefix_of(name_text(d, d.a.names[static_cast<std::size_t>(k)]), s->name);
  std::string full = name[0] == ':' ? name.substr(1) : prefix + name;
  json edits = json::array();
  if (full == s->name) return {{"changes", {{d.uri, edits}}}};
  for (const auto& [id, other] : d.a.symbols)
    if (other.name == full) {
      *error = "`" + full + "` is a symbol already";
      return nullptr;
    }
  if (predefined_doc(full) || special_doc(full)) {
    *error = "`" + full + "` is a predefined name";
    return nullptr;
  }
  std::vector<int> all;
  same_names(d.a, k, all);
  std::map<int, long long> growth;  // by line
  for (int j : all) {
    const LspName& n = d.a.names[static_cast<std::size_t>(j)];
    std::string_view written = name_text(d, n);
    std::string here = prefix_of(written, s->name), text = ":" + full;
    if (written[0] != ':' && full.compare(0, here.size(), here) == 0 &&
        legal_name(full.substr(here.size())) && full[here.size()] != ':')
      text = full.substr(here.size());
    growth[n.at.line] += static_cast<long long>(text.size()) - static_cast<long long>(written.size());
    edits.push_back({{"range", doc_range(d, n.at)}, {"newText", text}});
  }
  for (const auto& [line, more] : growth) {
    long long length = static_cast<long long>(doc_core_line(d, line).size()) + more;
    if (more > 0 && length >= d.a.buffer_size) {  // the buffer holds the newline too
      *error = "line " + std::to_string(line + 1) + " would be longer than the line buffer (" +
               std::to_string(d.a.buffer_size) + " bytes; see bufferSize)";
      return nullptr;
    }
  }
  return {{"changes", {{d.uri, edits}}}};
}
