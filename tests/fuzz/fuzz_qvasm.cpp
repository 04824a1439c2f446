// libFuzzer target: one whole assembly per input, in memory, twice.
//
// The first two bytes choose the settings: bit 0 of the first -x, bits 1
// and 2 a listing and a TeX listing, and v = bits 3..7 of the first byte
// over the second the line buffer size (0 the default, else 72 + (v-1) mod
// 1100, so every size from 72 to 1171). The rest is the source. The source
// is assembled with the listings chosen and again with the others (both if
// none was chosen, else none): the listings only add outputs, so the object
// and the messages must be the same. Each run must give a status that is
// the number of error messages and undefined-symbol lines (at most 253), or
// 254 with exactly one fatal message, and a closing summary that agrees;
// an object of whole tetras with the preamble and, unless fatal, REC_END.
// Every object of a run that is not fatal, errors or not, must be one that
// qvdump finds well formed and whose views keep their promises
// (fuzz_check.h). A run far slower than its size warrants is a finding too.
// Every message and every observed name points inside the physical line it
// names, and the first run, which has an observer, hears of every line read
// once and in order: observing changes nothing of the outputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "fuzz_check.h"

namespace {

struct Run {
  int errors = 0, fatals = 0, summaries = 0;
  std::string messages, last;
  int status = 0;
  const std::vector<int>* lengths;  // of each physical line, without its newline
  int lines_seen = 0;
  std::string misplaced;            // what pointed outside its line
};

// Whether a span lies within the physical line n (1-based).
bool inside(const Run& run, int n, DiagSpan s) {
  if (s.start == -1 && s.end == -1) return true;
  if (n < 1 || n > static_cast<int>(run.lengths->size())) return false;
  return 0 <= s.start && s.start <= s.end && s.end <= (*run.lengths)[static_cast<std::size_t>(n - 1)];
}

void watch(void* context, const SeenEvent& e) {
  Run& run = *static_cast<Run*>(context);
  if (e.kind == SEEN_LINE && e.source_line != 0 && e.source_line != ++run.lines_seen)
    run.misplaced += "line event out of order\n";
  if ((e.kind == SEEN_DEFINE || e.kind == SEEN_USE) &&
      (!inside(run, e.source_line, e.span) || e.name_len < 1))
    run.misplaced += "a name outside its line\n";
}

void note_message(void* context, const DiagRecord& r) {
  Run& run = *static_cast<Run*>(context);
  if (r.kind != DIAG_PLAIN && !inside(run, r.source_line, r.span))
    run.misplaced += std::string("message outside its line: ") + r.text + "\n";
  std::string_view t = r.text;
  if (r.kind == DIAG_ERROR) run.errors++;
  if (r.kind == DIAG_FATAL) run.fatals++;
  if (r.kind == DIAG_PLAIN && (t.starts_with("undefined symbol: ") ||
                               t.starts_with("undefined local symbol ")))
    run.errors++;
  if (r.kind == DIAG_PLAIN && t.starts_with("(") && t.ends_with("found.)\n")) run.summaries++;
  run.last = std::to_string(r.kind) + " " + (r.file ? r.file : "") + ":" + std::to_string(r.line) +
             " " + r.text;
  run.messages += run.last + "\n";
}

OutStream object[2], listing, tex;

void check(bool ok, const char* what, const Run& run) {
  if (!ok) fuzz_fail(what, run.messages);
}

void check_run(const Run& run, const OutStream& obj) {
  check(run.status >= 0 && run.status <= QV_STATUS_FATAL, "status out of range", run);
  check((run.status == QV_STATUS_FATAL) == (run.fatals > 0), "fatal status without one fatal message", run);
  check(run.fatals <= 1, "more than one fatal message", run);
  check(obj.len % 4 == 0, "object of broken tetras", run);
  check(run.misplaced.empty(), run.misplaced.c_str(), run);
  if (run.status == QV_STATUS_FATAL) {
    check(run.summaries == 0, "a summary after a fatal error", run);
    return;
  }
  check(run.status == std::min(run.errors, QV_STATUS_MAX_ERRORS),
        "status is not the number of errors", run);
  std::string summary = run.errors == 1 ? "3 :0 (One error was found.)\n"
                                        : "3 :0 (" + std::to_string(run.errors) + " errors were found.)\n";
  check(run.summaries == (run.errors > 0), "a summary without errors or none after them", run);
  check(run.errors == 0 || run.last == summary, "the summary disagrees with the errors", run);
  check(obj.len >= 8 && std::memcmp(obj.buf, "\x98\x09\x01\x01", 4) == 0, "no preamble", run);
  check(std::memcmp(obj.buf + obj.len - 4, "\x98\x0c", 2) == 0, "no REC_END at the end", run);
}

// The objects of the two runs, but for the preamble's time stamp.
bool same_object(const OutStream& a, const OutStream& b) {
  if (a.len != b.len) return false;
  if (a.len < 8) return std::memcmp(a.buf, b.buf, a.len) == 0;
  return std::memcmp(a.buf, b.buf, 4) == 0 && std::memcmp(a.buf + 8, b.buf + 8, a.len - 8) == 0;
}

Run assemble(const std::uint8_t* data, std::size_t size, bool with_listing, bool with_tex,
             OutStream& obj, const std::vector<int>& lengths, bool observe) {
  QvOptions options;
  options.expand = data[0] & 1;
  int v = (data[0] >> 3) << 8 | data[1];
  options.line_buf_size = v ? 72 + (v - 1) % 1100 : 0;
  options.src_file_name = "f.qvs";
  options.listing_file_name = "f.lst";
  options.tex_file_name = "f.tex";
  Run run;
  run.lengths = &lengths;
  QvIo io;
  io.source = reinterpret_cast<const char*>(data + 2);
  io.source_len = size - 2;
  io.object = &obj;
  io.listing = with_listing ? &listing : nullptr;
  io.tex = with_tex ? &tex : nullptr;
  io.sink = {note_message, &run};
  if (observe) io.observer = {watch, &run};
  run.status = qv_assemble(options, io);
  return run;
}

std::vector<int> line_lengths(const std::uint8_t* p, std::size_t n) {
  std::vector<int> lengths;
  std::size_t start = 0;
  for (std::size_t k = 0; k <= n; k++) {
    if (k == n ? k > start : p[k] == '\n') {
      lengths.push_back(static_cast<int>(k - start));
      start = k + 1;
    }
  }
  return lengths;
}

void one_input(const std::uint8_t* data, std::size_t size) {
  bool l = data[0] & 2, t = data[0] & 4;
  std::vector<int> lengths = line_lengths(data + 2, size - 2);
  Run first = assemble(data, size, l, t, object[0], lengths, true);
  check_run(first, object[0]);
  if (first.status != QV_STATUS_FATAL && first.lines_seen != static_cast<int>(lengths.size()))
    fuzz_fail("the observer missed lines", first.messages);
  Run second = assemble(data, size, !l && !t, !l && !t, object[1], lengths, false);
  check_run(second, object[1]);
  if (first.messages != second.messages || first.status != second.status)
    fuzz_fail("the listings change the messages", first.messages + "---\n" + second.messages);
  if (!same_object(object[0], object[1])) fuzz_fail("the listings change the object", "");
  if (first.status != QV_STATUS_FATAL) fuzz_check_object(object[0].buf, object[0].len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 2) fuzz_guarded(one_input, data, size);
  return 0;
}
