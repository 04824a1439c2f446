// Diagnostics and the source position: where the assembly stands in its
// source (the file-name table, the current file and line, the current line
// with its label, operation and operand fields) and the one way of reporting
// a message about it. Every subsystem may include this; it includes nothing
// but the streams.
//
// Owns: file_names, file_name_count, cur_file, cur_line, source_line, the
// line and field buffers with the fields' spans, line_len, msg_buf,
// error_count, fatal_reported, diag_sink, diag_span, the observer.
// Touches: nothing; messages leave only through the sink it is given.
#pragma once
#include "io/stream.h"

extern char* line_buf;     // line_buf_size + 1: the current source line
extern int line_len;       // its length up to the first NUL, as it is listed
extern char* label_buf;    // line_buf_size + 1: its fields, one statement at a time
extern char* opcode_buf;   // line_buf_size
extern char* operand_buf;  // line_buf_size
extern char* msg_buf;      // msg_buf_size: where callers compose messages
extern int msg_buf_size;

extern char* file_names[256];
extern int file_name_count;
extern int cur_file;
extern int cur_line;
extern int error_count;
extern bool fatal_reported;  // this assembly has given its one fatal message
extern int source_line;      // lines read from the source: line directives leave it alone

// A stretch of line_buf in bytes, end exclusive; start -1 for none.
struct DiagSpan {
  int start = -1, end = -1;
};
// The fields of the current statement as written, set by the field scanner.
extern DiagSpan operand_span;
// Where the label and operation fields start in line_buf; label_buf and
// opcode_buf hold their text.
extern const char *label_at, *opcode_at;
DiagSpan label_text_span();
// What the messages from here on concern: cleared at each line, set by the
// scanners and the field handlers as they go. A message without a span
// concerns the current line as a whole.
extern DiagSpan diag_span;
// Or, cheaper on the per-operand path: focus_texts[diag_focus], a stretch
// of the operand field as offsets in operand_buf, made columns only for a
// message (the evaluator keeps them); -1 for none.
extern const DiagSpan* focus_texts;
extern int diag_focus;
constexpr int FOCUS_NONE = -1, FOCUS_LABEL = -2, FOCUS_OPCODE = -3;  // the fields
inline void diag_on(int focus) {
  diag_focus = focus;
}
// Whether anyone reads the spans (an editor tool's sink or observer): they
// are kept only then.
extern bool diag_positions;
inline void diag_at(DiagSpan s) {
  diag_span = s;
  diag_focus = -1;
}

// One message as a sink receives it. The text has no class marker; a plain
// message (one that concerns no source position) is given whole, newline
// included, with no file.
constexpr int DIAG_WARNING = 0, DIAG_ERROR = 1, DIAG_FATAL = 2, DIAG_PLAIN = 3;
struct DiagRecord {
  int kind;
  const char* file;
  int line;
  const char* text;
  int source_line = 0;   // the line of the source read, whatever the directives say
  DiagSpan span = {};    // bytes of that line the message concerns, if known
};
struct DiagSink {
  void (*emit)(void* context, const DiagRecord& record);
  void* context;
};
extern DiagSink diag_sink;  // set before the first message

// What an editor tool may watch of an assembly, in source order; nothing
// is reported while no observer is set (qvasm sets none).
constexpr int SEEN_LINE = 0,    // a source line was read: its listing lines follow
                                // (source_line 0: the end of the source)
    SEEN_DEFINE = 1,            // a label defined: name as written, span the label,
                                // pending if the definition did not take
    SEEN_USE = 2,               // a name or local reference in an operand
    SEEN_SYMBOL = 3;            // a row of the symbol table at the end: full name
struct SeenEvent {
  int kind;
  int source_line;
  DiagSpan span;               // DEFINE, USE: where the name is in line_buf
  const void* symbol;          // DEFINE, USE, SYMBOL: the record, one per name
  const char* name;            // as written (DEFINE, USE) or in full (SYMBOL)
  int name_len;
  int local;                   // 'H', 'B' or 'F' for a local label dH, dB, dF; else 0
  bool pending;                // USE: the name had no value yet; DEFINE: it did not take
  int state;                   // SYMBOL: SEEN_PURE, SEEN_REGISTER or SEEN_UNDEFINED
  unsigned long long value;    // SYMBOL: value or register number
  int serial;                  // SYMBOL: serial number
};
constexpr int SEEN_PURE = 0, SEEN_REGISTER = 1, SEEN_UNDEFINED = 2;
struct Observer {
  void (*seen)(void* context, const SeenEvent& event);
  void* context;
};
extern Observer observer;  // seen is null unless an editor tool asks
inline bool observing() {
  return observer.seen != nullptr;
}
// Tells the observer that source line n was read (0: the end of the source).
void seen_line(int n);

// Thrown by diagnose after a fatal message: it ends the assembly, not the
// process.
struct QvFatal {};

// Reports a message whose first character gives its class: '*' warning,
// '!' fatal (throws QvFatal), anything else a counted error.
void diagnose(const char* message);
// Composes a message in msg_buf (truncating safely) and reports it.
void diagnosef(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reports a fatal message, its '!' included, and ends the assembly.
[[noreturn]] void diagnose_fatal(const char* message);
// As diagnose, but returns after a fatal message too; a fatal message after
// the first of the assembly is not shown.
void diag_report(const char* message);
// A message that concerns no source position: no file, no line, no listing.
void diag_plain(const char* text);

// Writes a record as the error stream shows it.
void diag_format(OutStream& out, const DiagRecord& record);

// Allocates the line, field and message buffers, zero-filled; false if
// memory is short. The line and field buffers get SCAN_SLACK (io/scan.h)
// bytes more, so that they may be read and written a block at a time.
bool diag_alloc_buffers(int line_buf_size);
// Back to the start-up state: buffers and file names released, no
// position, no errors. The sink is the caller's and stays.
void diag_reset();
