// The formatter: aligns the label, operation, operand and comment fields of
// source lines, for qvfmt and the language server's formatting requests.
// It never changes what a file means: a line is read exactly as the
// assembler's field scanner reads it, and moved only where the moved text
// is read the same way; any line it cannot vouch for is kept byte for byte.
//
// Owns: nothing; plain functions over the text they are given.
// Touches: only that text and the result it returns; reads the assembler's
// character classes.
#pragma once
#include <climits>
#include <string>
#include <string_view>

struct FmtOptions {
  int opcode_column = 8;    // 0-based column where the operation field starts
  int operand_column = 14;  // where the operands start
  int comment_column = 32;  // where a trailing comment starts
  bool use_tabs = false;    // reach columns with tabs (8 wide) where possible, else blanks
  // The -b the file is assembled with: a line longer than it allows is cut
  // by the assembler and so kept, and no line grows past it. 0: not known;
  // then a line of up to 71 characters stays within 71, and a longer one is
  // kept, as where it is cut depends on the -b it is assembled with.
  int buffer_size = 0;
};

// Why a line is kept as it is; FMT_FORMAT when its fields may move.
enum FmtKeep : unsigned char {
  FMT_FORMAT,
  FMT_BLANK,            // empty, or white space only
  FMT_COMMENT_LINE,     // begins with neither white space nor a symbol character (also # directives)
  FMT_CONTROL,          // a NUL, a control character other than a tab, DEL, or a CR before the end
  FMT_LABEL_ERROR,      // the label is not followed by white space, or is an improper local label
  FMT_NO_OPERATION,     // no operation name: the rest of the statement is never read
  FMT_OPERATION_ERROR,  // the operation name is not followed by white space
  FMT_OPERAND_ERROR,    // an incomplete string or character constant
  FMT_TAB_IN_QUOTES,    // a tab inside a string or character constant
  FMT_STATEMENTS,       // a ';' begins another statement
  FMT_SPLIT_OPERANDS,   // a blank seems to lie inside the intended operands ("$1, $2")
  FMT_CUT,              // longer than the buffer: the assembler cuts it
  FMT_TOO_LONG,         // aligned, it would not fit in the buffer
};

// A line's fields as the assembler reads them; views into the line.
struct FmtFields {
  FmtKeep keep = FMT_FORMAT;
  std::string_view label, operation, operands, comment;  // comment without trailing white space
  // The operand field cannot begin an expression ("SWYM % note"): operands
  // then hold the rest of the line as it is, and comment is empty.
  bool verbatim_tail = false;
  bool cr = false;  // the line ends in a carriage return (a CRLF file)
};

// Reads one line, without its '\n'.
FmtFields fmt_read_line(std::string_view line);

// Appends the formatted line (without its '\n') to out, or the line itself
// when it must stay; returns why it stayed, or FMT_FORMAT. utf8: columns
// count characters of UTF-8 rather than bytes.
FmtKeep fmt_format_line(std::string_view line, const FmtOptions& options, bool utf8, std::string& out);

// Formats lines first_line to last_line (0-based, inclusive) and returns the
// whole text; the other lines, the line ends (LF or CRLF) and a missing final
// newline are kept. Columns count UTF-8 characters when the text is valid
// UTF-8, else bytes (Latin-1).
std::string fmt_format(std::string_view text, const FmtOptions& options, int first_line = 0,
                       int last_line = INT_MAX);
