// Driver: one assembly from start to end. The settings of the command line,
// the files or memory buffers that an assembly reads and writes, start-up,
// the loop over source lines and statements with the field scanner, the
// standard message sink, and the end of assembly.
//
// Owns: the settings of the current assembly (line_buf_size and the file
// names), the source reader, the files of file mode.
// Touches: every other subsystem through its reset, start-up and
// per-statement calls, and the output streams it attaches.
#pragma once
#include <cstddef>
#include <string>

#include "diag/diag.h"
#include "io/stream.h"

// The settings that the command line gives.
struct QvOptions {
  bool expand = false;    // -x
  int line_buf_size = 0;  // -b; raised to 72 when smaller
  std::string src_file_name, obj_file_name, listing_file_name, tex_file_name;
};

// Where one assembly reads and writes. With `files` the assembly opens the
// files that the options name, with start-up's guards, and closes them
// (qvasm). Otherwise it reads `source` and writes the streams given here,
// emptied first: the object always, the listing and the TeX listing when
// they are not null; the options' names then only label the messages and
// the object's file records. During a call the streams' names are the core's.
struct QvIo {
  bool files = false;
  const char* source = nullptr;
  std::size_t source_len = 0;
  OutStream* object = nullptr;
  OutStream* listing = nullptr;
  OutStream* tex = nullptr;
  // Messages: to the sink if it has an emit function, else as the error
  // stream shows them to `errors`. The listing gets its copies either way.
  OutStream* errors = nullptr;
  DiagSink sink = {};
  // Told of lines, labels and names as they are met (editor tools).
  Observer observer = {};
};

constexpr int QV_STATUS_MAX_ERRORS = 253, QV_STATUS_FATAL = 254, QV_STATUS_USAGE = 255;

// One assembly. Returns the exit status: the number of errors, at most
// QV_STATUS_MAX_ERRORS, or QV_STATUS_FATAL after a fatal error. Any number
// of calls may follow one another in a process.
int qv_assemble(const QvOptions& options, QvIo& io);

// Reads the command line into options; false when it calls for the usage
// message instead.
bool qv_parse_command_line(int argc, char** argv, QvOptions& options);
void qv_usage(OutStream& out, const char* program);

// Puts every subsystem back to its start-up state.
void qv_reset();
// The part of start-up that needs no files: buffers, stacks and the
// predefined names, for line_buf_size as set (unit tests call it alone).
void startup_tables();

// Inside the driver.
extern int line_buf_size;
extern std::string src_file_name, obj_file_name, listing_file_name, tex_file_name;
extern InSource source_in;

void startup(const QvOptions& options, QvIo& io);
void assemble_source();  // the line loop
int finish_assembly();   // returns error_count
void lines_reset();
void standard_sink(void* io, const DiagRecord& record);

// File mode: the source and the outputs that the names give. Opening does
// not truncate; files_commit does, once every output is open and checked.
void files_open_source();
void files_open_outputs();
void files_commit();
// Closes an output's descriptor; false if that failed.
bool files_close_output(OutStream& s);
// The end of a call: closes what is still open; after a start-up that did
// not finish, removes the outputs that this assembly created.
void files_close_all();
