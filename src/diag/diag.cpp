// Diagnostics: classes of messages, the current source position they name,
// and the buffers of the current line.
#include "diag/diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "io/scan.h"

// Messages are classed by their first character, given a source position from the globals below
// and handed to diag_sink. Scanners and field handlers keep that position current, and spans are
// worked out only when a message is reported. diag_reset must run before the first diagnosef,
// because it is what points msg_buf at the static start-up buffer; diag_alloc_buffers later swaps
// in a larger one.
char* line_buf;
int line_len;
char* label_buf;
char* opcode_buf;
char* operand_buf;
char* msg_buf;
int msg_buf_size;
char* file_names[256];
int file_name_count;
int cur_file;
int cur_line;
int error_count;
bool fatal_reported;
int source_line;
DiagSpan operand_span, diag_span;
const char *label_at, *opcode_at;
const DiagSpan* focus_texts;
int diag_focus = -1;
bool diag_positions;
DiagSink diag_sink;
Observer observer;

// Where messages are composed before the buffers exist.
static char startup_msg[128];

static const char* current_file_name() {
  if (cur_file >= 0 && cur_file < file_name_count && file_names[cur_file])
    return file_names[cur_file];
  return "(nofile)";
}

// at must point into line_buf, and copy must still hold the text as written, since its length
// gives the end. A text "ADD" at column 5 gives {5, 8}.
static DiagSpan text_span(const char* at, const char* copy) {
  if (!at) return {};
  int start = static_cast<int>(at - line_buf);
  return {start, start + static_cast<int>(std::strlen(copy))};
}

DiagSpan label_text_span() {
  return text_span(label_at, label_buf);
}

void seen_line(int n) {
  if (observing()) observer.seen(observer.context, {SEEN_LINE, n, {}, nullptr, nullptr, 0, 0, false, 0, 0, 0});
}

// The bytes of the line the messages concern now.
static DiagSpan focus_span() {
  if (!diag_positions) return {};
  if (diag_focus == FOCUS_LABEL) return label_text_span();
  if (diag_focus == FOCUS_OPCODE) return text_span(opcode_at, opcode_buf);
  // The negative codes must be dealt with before diag_focus serves as an index.
  if (diag_focus < 0) return diag_span;
  // The operand field is a byte-for-byte copy of its text, but for the "0"
  // of an empty one, which has no text.
  int base = operand_span.start, limit = operand_span.end;
  DiagSpan t = focus_texts[diag_focus];
  // Offsets in the operand field become columns, clamped to the field's end. Field {10, 14} with
  // {2, 4} gives {12, 14}; an empty field {10, 10} with the "0" at {0, 1} gives {10, 10}.
  int s = base + t.start, e = base + t.end;
  return {s < limit ? s : limit, e < limit ? e : limit};
}

void diag_report(const char* m) {
  // The text is not copied and may lie in msg_buf, which the next diagnosef overwrites, so a sink
  // that keeps it must copy it.
  DiagRecord r = {DIAG_ERROR, current_file_name(), cur_line, m, source_line, focus_span()};
  if (m[0] == '*') {
    r.kind = DIAG_WARNING;
    r.text = m + 1;
  } else if (m[0] == '!') {
    if (fatal_reported) return;
    fatal_reported = true;
    r.kind = DIAG_FATAL;
    r.text = m + 1;
  } else {
    // Warnings and fatal messages do not add to error_count.
    error_count++;
  }
  diag_sink.emit(diag_sink.context, r);
}

void diagnose(const char* m) {
  diag_report(m);
  // Throws even if diag_report held the message back as a second fatal one.
  if (m[0] == '!') throw QvFatal{};
}

void diagnose_fatal(const char* m) {
  diag_report(m);
  throw QvFatal{};
}

void diagnosef(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The class marker is the first character of the composed text. No argument may point into
  // msg_buf, as source and target would overlap.
  std::vsnprintf(msg_buf, static_cast<size_t>(msg_buf_size), format, ap);
  va_end(ap);
  diagnose(msg_buf);
}

void diag_plain(const char* text) {
  diag_sink.emit(diag_sink.context, {DIAG_PLAIN, nullptr, 0, text});
}

void diag_format(OutStream& out, const DiagRecord& r) {
  switch (r.kind) {
    case DIAG_WARNING:
      out_printf(out, "\"%s\", line %d warning: %s\n", r.file, r.line, r.text);
      break;
    case DIAG_FATAL:
      out_printf(out, "\"%s\", line %d fatal error: %s\n", r.file, r.line, r.text);
      break;
    case DIAG_ERROR:
      out_printf(out, "\"%s\", line %d: %s!\n", r.file, r.line, r.text);
      break;
    default:
      out_str(out, r.text);
      break;
  }
}

bool diag_alloc_buffers(int size) {
  size_t n = static_cast<size_t>(size);
  line_buf = static_cast<char*>(std::calloc(n + 1 + SCAN_SLACK, 1));
  label_buf = static_cast<char*>(std::calloc(n + 1 + SCAN_SLACK, 1));
  opcode_buf = static_cast<char*>(std::calloc(n + SCAN_SLACK, 1));
  operand_buf = static_cast<char*>(std::calloc(n + SCAN_SLACK, 1));
  // msg_buf is replaced only on success, so a message about the shortage can still be composed in
  // the old buffer.
  char* m = static_cast<char*>(std::calloc(n + 60, 1));
  if (m) {
    msg_buf = m;
    msg_buf_size = size + 60;
  }
  // After a failure the buffers that were obtained stay in their globals, where diag_reset frees
  // them.
  return line_buf && label_buf && opcode_buf && operand_buf && m;
}

void diag_reset() {
  char** buffers[] = {&line_buf, &label_buf, &opcode_buf, &operand_buf};
  for (char** b : buffers) {
    std::free(*b);
    *b = nullptr;
  }
  // The start-up buffer is static and must not be freed. The other pointers may be null, which
  // free ignores, so a reset may be repeated.
  if (msg_buf != startup_msg) std::free(msg_buf);
  msg_buf = startup_msg;
  msg_buf_size = sizeof startup_msg;
  for (char*& name : file_names) {
    // The names are freed here, so entries of file_names must come from malloc or its kin and
    // belong to the table.
    std::free(name);
    name = nullptr;
  }
  line_len = 0;
  file_name_count = 0;
  cur_file = 0;
  cur_line = 0;
  source_line = 0;
  observer = {};
  operand_span = diag_span = {};
  label_at = opcode_at = nullptr;
  diag_focus = -1;
  diag_positions = false;
  error_count = 0;
  fatal_reported = false;
}
