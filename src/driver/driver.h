// Driver: command line and files, the loop over source lines and statements
// with the field scanner, diagnostics, and the end of assembly.
//
// Owns: the command-line settings, the open files, the line, label, operation,
// operand and message buffers, the file-name table, the current source
// position, error_count.
// Touches: every other subsystem through its start-up and per-statement calls.
#pragma once
#include <cstdio>
#include <string>

extern int line_buf_size;
extern bool expand_flag;
extern std::string src_file_name, obj_file_name, listing_file_name, tex_file_name;
extern FILE* src_file;
extern FILE* obj_file;
extern FILE* tex_file;
extern FILE* listing_file;

extern char* line_buf;     // line_buf_size + 1
extern char* label_buf;    // line_buf_size + 1
extern char* opcode_buf;   // line_buf_size
extern char* operand_buf;  // line_buf_size
extern char* msg_buf;      // msg_buf_size
extern int msg_buf_size;

extern char* file_names[256];
extern int file_name_count;
extern int cur_file;
extern int cur_line;
extern int error_count;

// Reports a message whose first character gives its class: '*' warning,
// '!' fatal (does not return), anything else a counted error.
void diagnose(const char* message);
// Composes a message in msg_buf (truncating safely) and reports it.
void diagnosef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes and closes every output, reporting a failed write as fatal, and
// ends the process with `status`.
[[noreturn]] void qv_exit(int status);

void startup(int argc, char** argv);
// The part of start-up that needs no files: buffers, stacks and the
// predefined names, for line_buf_size as set (unit tests call it alone).
void startup_tables();
void assemble_source();  // the line loop
[[noreturn]] void finish_assembly();
