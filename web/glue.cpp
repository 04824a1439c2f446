// The playground's entry points: what the page calls in the WebAssembly
// build of the core. An assembly in memory with every message as a record
// and the listing rows of each source line; qvdump's views of the object it
// made; and a machine of qvsim that the page's worker loads, runs in slices
// and looks into. Nothing here assembles, decodes or simulates itself.
//
// Owns: one PageAssembly and one PageMachine record (the page's), and the
// result buffers the page reads after each call.
// Touches: qv_assemble with its sink and observer, dump_buffer, the Sim
// record through sim.h.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "dump/dump.h"
#include "sim/sim.h"
#include "symbols/symbols.h"

namespace {

// ------------------------------------------------------------ assembly

struct Place {
  int line, start, end;
};

// A use of a name that had no value yet, kept until the end tells whether
// the name stayed undefined.
struct PendingUse {
  Place at;
  const void* symbol;
};

struct Message {
  DiagRecord record;
  std::string text, file;    // the record's strings, kept past the call
  std::size_t shown, shown_end;  // its lines in the error stream's text
};

struct PageAssembly {
  QvOptions options;
  OutStream object, listing, tex, errors;
  std::vector<Message> messages;
  // The listing row on which each source line's part begins (rows[k] for
  // line k + 1), and the row after the last line (the symbol table's).
  std::vector<int> rows;
  std::size_t rows_scanned = 0;
  int row = 0;
  std::vector<PendingUse> pending;
  std::vector<Place> forward[10];  // dF uses since the last dH
  std::vector<std::pair<std::string, const void*>> undefined;
  std::string json, view, view_errors;
};

void count_rows(PageAssembly& a) {
  const char* p = a.listing.buf;
  for (std::size_t i = a.rows_scanned; i < a.listing.len; i++) a.row += p[i] == '\n';
  a.rows_scanned = a.listing.len;
}

void seen(void* context, const SeenEvent& e) {
  auto& a = *static_cast<PageAssembly*>(context);
  Place at = {e.source_line, e.span.start, e.span.end};
  switch (e.kind) {
    case SEEN_LINE:
      count_rows(a);
      a.rows.push_back(a.row);
      break;
    case SEEN_DEFINE:
      if (e.local == 'H' && e.name_len > 0 && e.name[0] >= '0' && e.name[0] <= '9')
        a.forward[e.name[0] - '0'].clear();
      break;
    case SEEN_USE:
      if (e.local == 'F' && e.name_len > 0 && e.name[0] >= '0' && e.name[0] <= '9')
        a.forward[e.name[0] - '0'].push_back(at);
      else if (e.pending && !e.local)
        a.pending.push_back({at, e.symbol});
      break;
    case SEEN_SYMBOL:
      if (e.state == SEEN_UNDEFINED) a.undefined.emplace_back(std::string(e.name, e.name_len), e.symbol);
      break;
  }
}

void emit(void* context, const DiagRecord& r) {
  auto& a = *static_cast<PageAssembly*>(context);
  std::size_t shown = a.errors.len;
  diag_format(a.errors, r);
  a.messages.push_back({r, r.text ? r.text : "", r.file ? r.file : "", shown, a.errors.len});
}

void json_string(std::string& j, std::string_view s) {
  j += '"';
  json_chars(s, j);
  j += '"';
}

void json_place(std::string& j, const Place& p) {
  j += "[" + std::to_string(p.line) + "," + std::to_string(p.start) + "," + std::to_string(p.end) + "]";
}

// Where a message without a position points: every use of the undefined
// symbol it names, or the forward references that found no dH.
std::vector<Place> plain_places(const PageAssembly& a, const std::string& text) {
  std::vector<Place> out;
  const std::string sym = "undefined symbol: ", local = "undefined local symbol ";
  std::string body = text.substr(0, text.find('\n'));
  if (body.compare(0, sym.size(), sym) == 0) {
    std::string name = body.substr(sym.size());
    for (const auto& [n, id] : a.undefined)
      if (n == name)
        for (const PendingUse& u : a.pending)
          if (u.symbol == id) out.push_back(u.at);
  } else if (body.compare(0, local.size(), local) == 0 && body.size() == local.size() + 2 &&
             body[local.size()] >= '0' && body[local.size()] <= '9') {
    out = a.forward[body[local.size()] - '0'];
  }
  return out;
}

void messages_json(PageAssembly& a, int status) {
  std::string& j = a.json;
  j = "{\"status\":" + std::to_string(status) + ",\"messages\":[";
  bool first = true;
  for (const Message& m : a.messages) {
    j += first ? "\n{" : ",\n{";
    first = false;
    j += "\"kind\":" + std::to_string(m.record.kind);
    if (m.record.kind != DIAG_PLAIN) {
      j += ",\"file\":";
      json_string(j, m.file);
      j += ",\"line\":" + std::to_string(m.record.line);
      j += ",\"at\":";
      json_place(j, {m.record.source_line, m.record.span.start, m.record.span.end});
    } else {
      j += ",\"places\":[";
      bool f = true;
      for (const Place& p : plain_places(a, m.text)) {
        if (!f) j += ',';
        f = false;
        json_place(j, p);
      }
      j += ']';
    }
    j += ",\"text\":";
    json_string(j, m.text);
    j += ",\"shown\":";
    json_string(j, std::string_view(a.errors.buf + m.shown, m.shown_end - m.shown));
    j += '}';
  }
  j += "],\"rows\":[";
  for (std::size_t k = 0; k < a.rows.size(); k++) {
    if (k) j += ',';
    j += std::to_string(a.rows[k]);
  }
  j += "]}";
}

// The names an assembly of NAME.qvs gives its outputs, as the page offers
// them for download and as the messages and records call them.
std::string with_suffix(const std::string& source, const char* suffix) {
  std::string base = source;
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".qvs") == 0) base.resize(base.size() - 4);
  return base + suffix;
}

// Outputs besides the object (the page asks for both; a TeX listing has
// the symbol table's rows only when a listing is made too).
constexpr int WANT_LISTING = 1, WANT_TEX = 2;

int assemble(PageAssembly& a, const char* source, std::size_t len, bool expand, int buffer,
             const char* name, int want) {
  a.options = {};
  a.options.expand = expand;
  a.options.line_buf_size = buffer;
  a.options.src_file_name = name;
  a.options.obj_file_name = with_suffix(name, ".qvo");
  a.options.listing_file_name = with_suffix(name, ".lst");
  a.options.tex_file_name = with_suffix(name, ".tex");
  out_init_memory(a.errors, nullptr);
  a.messages.clear();
  a.rows.clear();
  a.rows_scanned = 0;
  a.row = 0;
  a.pending.clear();
  for (auto& f : a.forward) f.clear();
  a.undefined.clear();
  QvIo io;
  io.source = source;
  io.source_len = len;
  io.object = &a.object;
  out_init_memory(a.listing, nullptr);
  out_init_memory(a.tex, nullptr);
  io.listing = want & WANT_LISTING ? &a.listing : nullptr;
  io.tex = want & WANT_TEX ? &a.tex : nullptr;
  io.sink = {emit, &a};
  io.observer = {seen, &a};
  int status = qv_assemble(a.options, io);
  // A DiagRecord's strings are the core's, valid during the call only.
  for (Message& m : a.messages) m.record.text = m.record.file = nullptr;
  count_rows(a);
  a.rows.push_back(a.row);
  messages_json(a, status);
  return status;
}

// ------------------------------------------------------------ the machine

struct PageMachine {
  std::unique_ptr<sim::Sim> s;
  std::string input;
  std::FILE *in = nullptr, *out = nullptr, *err = nullptr;
  char *out_buf = nullptr, *err_buf = nullptr;
  std::size_t out_len = 0, err_len = 0, out_sent = 0, err_sent = 0;
  std::string fresh_out, fresh_err;  // what the last slice wrote
  sim::Stop stop = sim::STOP_NONE;
  std::string json, load_error;
};

void machine_free(PageMachine& m) {
  if (m.s) sim::sim_close_all(*m.s);
  m.s.reset();
  for (std::FILE** f : {&m.in, &m.out, &m.err})
    if (*f) std::fclose(*f), *f = nullptr;
  std::free(m.out_buf);
  std::free(m.err_buf);
  m.out_buf = m.err_buf = nullptr;
  m.out_len = m.err_len = m.out_sent = m.err_sent = 0;
  m.stop = sim::STOP_NONE;
}

// The program's standard input: fmemopen refuses an empty buffer, so an
// empty input is one byte read at once, leaving a stream at its end.
std::FILE* input_stream(PageMachine& m) {
  if (!m.input.empty()) return fmemopen(m.input.data(), m.input.size(), "rb");
  static char one = 0;
  std::FILE* f = fmemopen(&one, 1, "rb");
  if (f) std::fgetc(f);
  return f;
}

bool machine_load(PageMachine& m, const unsigned char* data, std::size_t size, const char* name,
                  double limit) {
  machine_free(m);
  m.s = std::make_unique<sim::Sim>();
  sim::Sim& s = *m.s;
  s.object_name = name;
  s.no_host_files = true;
  s.limit = limit >= 1.8e19 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(limit);
  m.load_error.clear();
  m.in = input_stream(m);
  m.out = open_memstream(&m.out_buf, &m.out_len);
  m.err = open_memstream(&m.err_buf, &m.err_len);
  if (!m.in || !m.out || !m.err) {
    machine_free(m);
    m.load_error = "qvsim: no memory for the standard streams\n";
    return false;
  }
  s.err = m.err;
  if (!sim::sim_load(s, data, size, {name}, m.load_error)) {
    machine_free(m);  // nothing half loaded is ever run
    return false;
  }
  sim::sim_open_standard(s, m.in, m.out, m.err);
  return true;
}

void take_fresh(std::FILE* f, const char* buf, std::size_t len, std::size_t& sent, std::string& fresh) {
  std::fflush(f);
  fresh.assign(buf ? buf + sent : "", len - sent);
  sent = len;
}

std::string hex16(std::uint64_t v) {
  char b[20];
  std::snprintf(b, sizeof b, "%016" PRIx64, v);
  return b;
}

// The stop as qvsim reports it on its standard error.
std::string stop_text(const PageMachine& m) {
  const sim::Sim& s = *m.s;
  if (m.stop == sim::STOP_LIMIT)
    return sim::location_text(s, sim::sim_next_location(s)) + "stopped after " +
           std::to_string(s.instructions) + " instructions (the limit)";
  if (m.stop == sim::STOP_ERROR) return s.message;
  return "";
}

void machine_json(PageMachine& m) {
  const sim::Sim& s = *m.s;
  std::string& j = m.json;
  std::uint64_t at = sim::sim_next_location(s);
  j = "{\"stop\":" + std::to_string(m.stop) + ",\"instructions\":" + std::to_string(s.instructions);
  j += ",\"at\":\"" + hex16(at) + "\",\"where\":";
  json_string(j, sim::sim_position(s, at));
  j += ",\"message\":";
  json_string(j, stop_text(m));
  j += ",\"L\":" + std::to_string(s.L) + ",\"G\":" + std::to_string(s.G) + ",\"regs\":[";
  for (unsigned k = 0; k < 256; k++) j += (k ? ",\"" : "\"") + hex16(sim::sim_get_reg(s, k)) + "\"";
  j += "],\"special\":[";
  for (unsigned k = 0; k < 32; k++) {
    j += k ? ",[" : "[";
    json_string(j, special_register_names[k]);
    j += ",\"" + hex16(sim::sim_get_special(s, k)) + "\"]";
  }
  j += "]}";
}

double machine_run(PageMachine& m, double steps) {
  if (!m.s) return -1;
  if (m.stop == sim::STOP_NONE) {
    std::uint64_t n = steps >= 1.8e19 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(steps);
    m.stop = sim::sim_run(*m.s, n);
  }
  take_fresh(m.out, m.out_buf, m.out_len, m.out_sent, m.fresh_out);
  take_fresh(m.err, m.err_buf, m.err_len, m.err_sent, m.fresh_err);
  machine_json(m);
  return m.stop;
}

PageAssembly page;
PageMachine machine;

// The results the page reads after a call, by number.
enum Result { R_JSON, R_OBJECT, R_LISTING, R_TEX, R_ERRORS, R_VIEW, R_VIEW_ERRORS,
              R_RUN_JSON, R_RUN_OUT, R_RUN_ERR, R_LOAD_ERROR };

std::string_view result(int which) {
  auto of = [](const OutStream& s) { return std::string_view(s.buf ? s.buf : "", s.len); };
  switch (which) {
    case R_JSON: return page.json;
    case R_OBJECT: return of(page.object);
    case R_LISTING: return of(page.listing);
    case R_TEX: return of(page.tex);
    case R_ERRORS: return of(page.errors);
    case R_VIEW: return page.view;
    case R_VIEW_ERRORS: return page.view_errors;
    case R_RUN_JSON: return machine.json;
    case R_RUN_OUT: return machine.fresh_out;
    case R_RUN_ERR: return machine.fresh_err;
    case R_LOAD_ERROR: return machine.load_error;
    default: return {};
  }
}

}  // namespace

extern "C" {

// Assembles `len` bytes of source as NAME with -x and -b as given (0: the
// default buffer), making the listings that `want` asks for (WANT_*); the
// status, and the results R_JSON to R_ERRORS.
int pg_assemble(const char* source, int len, int expand, int buffer, const char* name, int want) {
  return assemble(page, source, static_cast<std::size_t>(len), expand != 0, buffer, name, want);
}

// qvdump's views (VIEW_* bits; `lines` adds -l to -d) of the last object
// into R_VIEW, its fault lines into R_VIEW_ERRORS; qvdump's status.
int pg_view(unsigned views, int lines) {
  DumpOptions opt;
  opt.views = views;
  opt.line_numbers = lines != 0;
  opt.file_name = page.options.obj_file_name;
  page.view.clear();
  page.view_errors.clear();
  return dump_buffer(reinterpret_cast<const unsigned char*>(page.object.buf), page.object.len, opt,
                     page.view, page.view_errors);
}

// A machine with the object of `size` bytes, the standard input given, and
// an instruction limit; 0, or 1 with qvsim's messages in R_LOAD_ERROR.
int pg_sim_load(const unsigned char* object, int size, const char* input, int input_len,
                const char* name, double limit) {
  machine.input.assign(input, static_cast<std::size_t>(input_len));
  return machine_load(machine, object, static_cast<std::size_t>(size), name, limit) ? 0 : 1;
}

// Runs at most `steps` more instructions: the stop (sim::Stop), with the
// state in R_RUN_JSON and what the program wrote meanwhile in R_RUN_OUT
// (standard output) and R_RUN_ERR (its standard error, qvsim's warnings).
double pg_sim_run(double steps) {
  return machine_run(machine, steps);
}

void pg_sim_free() {
  machine_free(machine);
}

const char* pg_result(int which) {
  return result(which).data();
}

int pg_result_len(int which) {
  return static_cast<int>(result(which).size());
}

}  // extern "C"
