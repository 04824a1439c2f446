// Diagnostics and the source position: where the assembly stands in its
// source (the file-name table, the current file and line, the current line
// with its label, operation and operand fields) and the one way of reporting
// a message about it. Every subsystem may include this; it includes nothing
// but the streams.
//
// Owns: file_names, file_name_count, cur_file, cur_line, the line and field
// buffers, line_len, msg_buf, error_count, fatal_reported, diag_sink.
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

// One message as a sink receives it. The text has no class marker; a plain
// message (one that concerns no source position) is given whole, newline
// included, with no file.
constexpr int DIAG_WARNING = 0, DIAG_ERROR = 1, DIAG_FATAL = 2, DIAG_PLAIN = 3;
struct DiagRecord {
  int kind;
  const char* file;
  int line;
  const char* text;
};
struct DiagSink {
  void (*emit)(void* context, const DiagRecord& record);
  void* context;
};
extern DiagSink diag_sink;  // set before the first message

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
