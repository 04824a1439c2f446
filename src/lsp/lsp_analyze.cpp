// One assembly of a document: the core runs on the text as it stands, with
// a memory listing, a message sink and an observer, and what they receive
// becomes the document's record. Then the references that the core knows
// only by name are placed: local labels matched to their dH, and the
// closing "undefined symbol" messages put at every reference that waited.
#include <algorithm>
#include <cstring>

#include "driver/driver.h"
#include "lsp/lsp.h"

namespace {

constexpr std::size_t MAX_RELATED = 50;  // other references listed with one

struct Run {
  LspAnalysis* a;
  const char* file;
  std::vector<std::pair<std::string, std::size_t>> plain;  // text, messages before it
  bool ended = false;
};

void take_message(void* context, const DiagRecord& r) {
  Run& run = *static_cast<Run*>(context);
  LspAnalysis& a = *run.a;
  if (r.kind == DIAG_PLAIN) {
    run.plain.emplace_back(r.text ? r.text : "", a.messages.size());
    return;
  }
  LspMessage m;
  m.kind = r.kind;
  m.text = r.text ? r.text : "";
  int line = r.source_line > 0 ? r.source_line : std::max(r.line, 1);
  m.at = {line - 1, r.span.start, r.span.end};
  // Before the first line is read a message names no place (start-up).
  if (r.source_line > 0 && (r.line != line || (r.file && std::strcmp(r.file, run.file) != 0))) {
    m.file = r.file ? r.file : "";
    m.named_line = r.line;
  }
  a.messages.push_back(std::move(m));
}

void take_event(void* context, const SeenEvent& e) {
  Run& run = *static_cast<Run*>(context);
  LspAnalysis& a = *run.a;
  if (e.kind == SEEN_LINE && e.source_line > 0) {
    while (a.listed.size() < static_cast<std::size_t>(e.source_line))
      a.listed.push_back(static_cast<std::uint32_t>(a.listing.len));
  } else if (e.kind == SEEN_LINE && !run.ended) {  // the end of the lines
    run.ended = true;
    a.listing_end = a.listing.len;
  } else if (e.kind == SEEN_DEFINE || e.kind == SEEN_USE) {
    LspName n;
    n.at = {e.source_line - 1, e.span.start, e.span.end};
    n.symbol = e.symbol;
    n.local = e.local;
    n.define = e.kind == SEEN_DEFINE;
    n.pending = !n.define && e.pending;
    n.failed = n.define && e.pending;
    a.names.push_back(n);
  } else if (e.kind == SEEN_SYMBOL) {
    LspSymbol& s = a.symbols[e.symbol];
    s.name.assign(e.name, static_cast<std::size_t>(std::max(e.name_len, 0)));
    s.state = e.state;
    s.value = e.value;
    s.serial = e.serial;
  }
}

bool before(const LspSpan& x, const LspSpan& y) {
  return x.line < y.line || (x.line == y.line && x.start < y.start);
}

int digit_of(const LspDocument& d, const LspName& n) {
  std::string_view line = doc_core_line(d, n.at.line);
  if (n.at.start < 0 || static_cast<std::size_t>(n.at.start) >= line.size()) return -1;
  char c = line[static_cast<std::size_t>(n.at.start)];
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

// A dB reaches the latest dH met before it (the label of its own statement
// is defined after its operands are read); a dF the first dH met after it
// that stands later in the text, which leaves out its own statement's.
void match_local_labels(LspDocument& d) {
  std::vector<LspName>& names = d.a.names;
  int latest[10];
  std::fill(std::begin(latest), std::end(latest), -1);
  std::vector<int> waiting[10];
  for (std::size_t k = 0; k < names.size(); k++) {
    LspName& n = names[k];
    if (!n.local || n.failed) continue;
    int digit = digit_of(d, n);
    if (digit < 0) continue;
    if (n.local == 'B') {
      n.target = latest[digit];
    } else if (n.local == 'F') {
      waiting[digit].push_back(static_cast<int>(k));
    } else if (n.local == 'H') {
      latest[digit] = static_cast<int>(k);
      std::vector<int>& w = waiting[digit];
      std::size_t kept = 0;
      for (int u : w) {
        if (before(names[static_cast<std::size_t>(u)].at, n.at))
          names[static_cast<std::size_t>(u)].target = static_cast<int>(k);
        else
          w[kept++] = u;
      }
      w.resize(kept);
    }
  }
}

// One message for each reference in `refs`, the others as related places;
// with none (Main, when a program has no Main), one at the start.
void at_each(LspAnalysis& a, const std::string& text, const std::vector<std::size_t>& refs) {
  if (refs.empty()) {
    a.messages.push_back({DIAG_ERROR, {0, 0, 0}, text, "", 0, {}});
    return;
  }
  for (std::size_t i = 0; i < refs.size(); i++) {
    LspMessage m{DIAG_ERROR, a.names[refs[i]].at, text, "", 0, {}};
    for (std::size_t j = 0; j < refs.size() && m.related.size() < MAX_RELATED; j++)
      if (j != i) m.related.push_back(a.names[refs[j]].at);
    a.messages.push_back(std::move(m));
  }
}

// The references that wait for each undefined symbol, and the dF that no
// dH reached, by digit; built once, for the closing messages.
struct Waiting {
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;
  std::vector<std::size_t> by_digit[10];
};

void find_waiting(const LspDocument& d, Waiting& w) {
  const LspAnalysis& a = d.a;
  std::unordered_map<const void*, std::vector<std::size_t>*> lists;
  for (const auto& [id, s] : a.symbols)
    if (s.state == SEEN_UNDEFINED) lists[id] = &w.by_name[s.name];
  for (std::size_t k = 0; k < a.names.size(); k++) {
    const LspName& n = a.names[k];
    if (n.define) continue;
    if (n.local == 'F' && n.target < 0) {
      int digit = digit_of(d, n);
      if (digit >= 0) w.by_digit[digit].push_back(k);
    } else if (!n.local) {
      auto it = lists.find(n.symbol);
      if (it != lists.end()) it->second->push_back(k);
    }
  }
}

void place_plain_messages(LspDocument& d, Run& run) {
  LspAnalysis& a = d.a;
  std::vector<LspMessage> notes;
  Waiting w;
  bool found = false;
  static const std::vector<std::size_t> none;
  for (auto& [raw, count] : run.plain) {
    std::string text = raw;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    bool symbol = text.rfind("undefined symbol: ", 0) == 0;
    bool local = text.rfind("undefined local symbol ", 0) == 0 && text.size() == 25 &&
                 text[23] >= '0' && text[23] <= '9';
    if ((symbol || local) && !found) {
      find_waiting(d, w);
      found = true;
    }
    if (symbol) {
      auto it = w.by_name.find(std::string_view(text).substr(18));
      at_each(a, text, it == w.by_name.end() ? none : it->second);
    } else if (local) {
      at_each(a, text, w.by_digit[text[23] - '0']);
    } else if (text.size() > 1 && text[0] == '(' && text.find("found.)") != std::string::npos) {
      // The closing count: the diagnostics say it already.
    } else {
      // A note to the message before it (the hint about -b).
      LspSpan at = count > 0 ? a.messages[count - 1].at : LspSpan{};
      notes.push_back({DIAG_PLAIN, at, text, "", 0, {}});
    }
  }
  for (LspMessage& m : notes) a.messages.push_back(std::move(m));
}

}  // namespace

void analyze(LspServer& s, LspDocument& d) {
  LspAnalysis& a = d.a;
  a.messages.clear();
  a.names.clear();
  a.symbols.clear();
  a.listed.clear();
  a.listing_end = 0;
  a.buffer_size = std::max(s.config.buffer_size, 72);

  QvOptions options;
  options.expand = s.config.expand;
  options.line_buf_size = s.config.buffer_size;
  options.src_file_name = d.path;
  Run run{&a, d.path.c_str(), {}, false};
  QvIo io;
  io.source = d.text.data();
  io.source_len = d.text.size();
  io.object = &s.object;
  io.listing = &a.listing;
  io.sink = {take_message, &run};
  io.observer = {take_event, &run};
  a.status = qv_assemble(options, io);
  if (!run.ended) a.listing_end = a.listing.len;  // a fatal error ended it early
  // The object is not wanted: keep its buffer small between runs.
  if (s.object.cap > (std::size_t{1} << 22)) out_free(s.object);

  for (std::size_t k = 0; k < a.names.size(); k++) {
    LspName& n = a.names[k];
    if (!n.define || n.local) continue;
    auto it = a.symbols.find(n.symbol);
    if (it != a.symbols.end() && it->second.define < 0) it->second.define = static_cast<int>(k);
  }
  match_local_labels(d);
  place_plain_messages(d, run);
  d.dirty = false;
}
