// qvasm-lsp: the Language Server Protocol on the assembler core. Each
// document is assembled whole in memory after every change, and what the
// core reports of that run (its messages with their spans, the names it
// met, the symbol table, the listing's left parts) answers every request.
//
// Owns: the server record (lifecycle, configuration, the open documents
// with their text, line tables and the record of their last assembly), the
// message framing, and the texts of the replies.
// Touches: the assembler core through qv_assemble only (one assembly at a
// time in a process, which a server record has for the length of a call),
// qvdump's disassembler and, for formatting, the formatter.
//
// Source bytes are taken as UTF-8, which is what the protocol carries:
// positions are UTF-16 code units of the UTF-8 text, and a byte that is no
// part of a valid sequence (a line cut by the buffer in the middle of a
// character) counts as one unit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diag/diag.h"
#include "io/stream.h"

using json = nlohmann::json;

// ------------------------------------------------------------ framing

// Messages with a Content-Length header read from a byte stream. A body
// longer than `limit` is refused and skipped as it arrives, never held.
struct FrameReader {
  std::string input;      // bytes not yet taken
  std::size_t skip = 0;   // bytes of a refused body still to drop
  std::size_t limit = std::size_t{16} << 20;
};
constexpr std::size_t FRAME_MAX_HEADER = 8192;

enum FrameResult {
  FRAME_NONE,     // no complete message yet
  FRAME_MESSAGE,  // `body` holds one
  FRAME_REFUSED,  // a body over the limit is being skipped; `note` says so
  FRAME_SKIPPED,  // bytes that are no header were dropped; `note` says so
};
void frame_feed(FrameReader& r, const char* data, std::size_t n);
FrameResult frame_next(FrameReader& r, std::string& body, std::string& note);
// Appends a message with its header.
void frame_write(std::string& out, const json& message);

// ------------------------------------------------------------ documents

// Where a message or a name is: a line of the document as the core read it
// (0-based) and bytes of it, end exclusive; start -1 for the whole line.
struct LspSpan {
  int line = 0;
  int start = -1, end = -1;
};

struct LspMessage {
  int kind;  // DIAG_WARNING, DIAG_ERROR, DIAG_FATAL, or DIAG_PLAIN for a note
  LspSpan at;
  std::string text;
  std::string file;     // the file and line the message names, where a line
  int named_line = 0;   // directive made them differ from the document's
  std::vector<LspSpan> related;  // undefined symbols: the other references
};

// A label defined or a name used, in the order the core met them.
struct LspName {
  LspSpan at;
  const void* symbol;  // the core's record: one per name (not for local labels)
  int local;           // 'H', 'B', 'F' or 0
  bool define;
  bool pending;        // a use of a name that had no value yet
  int target = -1;     // dB, dF: the index of the dH they reach, or -1
  bool failed = false; // a dH whose definition did not take
};

struct LspSymbol {
  std::string name;  // in full, prefix included
  int state;         // SEEN_PURE, SEEN_REGISTER, SEEN_UNDEFINED
  std::uint64_t value;
  int serial;
  int define = -1;   // index of its first definition in names, or -1
};

// The record of one assembly of a document.
struct LspAnalysis {
  int status = 0;
  std::vector<LspMessage> messages;
  std::vector<LspName> names;
  std::unordered_map<const void*, LspSymbol> symbols;
  OutStream listing = {};             // the whole listing of the run
  std::vector<std::uint32_t> listed;  // per core line: where its listing lines begin
  std::size_t listing_end = 0;        // where the symbol table begins
  int buffer_size = 72;               // the line buffer the run had
};

struct LspDocument {
  std::string uri, path;
  long long version = 0;
  std::string text;
  std::vector<std::uint32_t> lines = {0};  // start of each line (breaks: LF, CR LF, CR)
  std::vector<std::uint32_t> core;   // start of each line as the core reads it (LF only)
  bool dirty = true;                 // changed since the last assembly
  LspAnalysis a;
};

void doc_set_text(LspDocument& d, std::string text);
// Replaces the text between two positions (clamped to the document).
void doc_edit(LspDocument& d, const json& range, std::string_view with);
// Byte offset of a protocol position, and back.
std::size_t doc_offset(const LspDocument& d, long long line, long long character);
json doc_position(const LspDocument& d, std::size_t offset);
// A span of a core line as a protocol range: the whole line when it has
// no start.
json doc_range(const LspDocument& d, const LspSpan& s);
// The text of core line k without its line break, and its start.
std::string_view doc_core_line(const LspDocument& d, int k);
std::size_t doc_core_start(const LspDocument& d, int k);
// The core line and byte within it of a protocol position.
LspSpan doc_core_at(const LspDocument& d, const json& position);
void doc_free(LspDocument& d);

// A whole number of a message (a line, a column), clamped to what a
// document can hold; throws json's type error when it is no number.
long long json_int(const json& v);

// UTF-16 code units of bytes [0, n) of s, a sequence that crosses n counted whole.
std::size_t utf16_units(std::string_view s, std::size_t n);
// The byte at which `units` UTF-16 units of s end (at most s.size()).
std::size_t utf16_bytes(std::string_view s, std::size_t units);

// ------------------------------------------------------------ the server

struct LspFormatConfig {
  int opcode_column = -1, operand_column = -1, comment_column = -1;  // -1: the formatter's
  int use_tabs = -1;  // -1: from the request's insertSpaces
};

struct LspConfig {
  bool expand = false;  // -x
  int buffer_size = 0;  // -b (0: the default)
  bool inlay_hints = true;
  LspFormatConfig format;
};

constexpr int LSP_NEW = 0, LSP_RUNNING = 1, LSP_SHUT_DOWN = 2, LSP_EXITED = 3;

struct LspServer {
  int state = LSP_NEW;
  int exit_status = 1;  // after exit: 0 when shutdown came first
  LspConfig config;
  bool inlay_refresh = false;  // the client takes workspace/inlayHint/refresh
  long long next_request = 1;  // ids of the server's own requests
  std::map<std::string, LspDocument> documents;  // by URI
  OutStream object = {};  // every assembly's object, thrown away
};

// Handles one message body (the JSON text) or one parsed message; replies
// and notifications are appended to `out` with their headers.
void lsp_handle_body(LspServer& s, const std::string& body, std::string& out);
void lsp_handle(LspServer& s, const json& message, std::string& out);
// Assembles the documents changed since their last assembly and publishes
// their diagnostics: called once the queued messages have been handled, so
// that a burst of changes costs one assembly.
void lsp_flush(LspServer& s, std::string& out);
void lsp_free(LspServer& s);
void lsp_log(std::string& out, int type, const std::string& text);

// Inside the server: the assembly of a document, and the replies.
void analyze(LspServer& s, LspDocument& d);
json diagnostics_of(const LspDocument& d);
json hover(const LspDocument& d, const json& position);
json definition(const LspDocument& d, const json& position);
json references(const LspDocument& d, const json& position, bool declaration);
json highlights(const LspDocument& d, const json& position);
// Rename: the edit, or an error message in *error.
json prepare_rename(const LspDocument& d, const json& position, std::string* error);
json rename(const LspDocument& d, const json& position, const std::string& name,
            std::string* error);
json document_symbols(const LspDocument& d);
json completion(const LspDocument& d, const json& position);
json inlay_hints(const LspDocument& d, const json& range);
// Formatting: the edits, or an error message in *error.
json format_document(const LspServer& s, const LspDocument& d, const json& options,
                     const json* range, std::string* error);

// ------------------------------------------------------------ the names

// Core line k as the core read it: cut at the line buffer and at a NUL.
std::string_view core_view(const LspDocument& d, int k);
// The index of the name (label or use) at a place, or -1.
int name_at(const LspDocument& d, const LspSpan& at);
// Every name of the same symbol or local label as names[k], in order; for
// a local label its dH first.
void same_names(const LspAnalysis& a, int k, std::vector<int>& out);
std::string_view name_text(const LspDocument& d, const LspName& n);
json location(const LspDocument& d, const LspSpan& s);
// The value that a local label's dH line defines, if the listing says.
bool local_value(const LspDocument& d, const LspName& h, std::uint64_t* value);

// ------------------------------------------------------------ reading a line

// A line's statements as the core's field scanner reads them: the label,
// the operation and the operand field, with byte offsets in the line.
struct LspStatement {
  int label = -1, label_end = -1;
  int op = -1, op_end = -1;
  int operands = -1, operands_end = -1;
  int end;  // where the statement ends: its ';' or the comment or the line's end
};
// The statements of a line (a comment line has none).
void read_statements(std::string_view line, std::vector<LspStatement>& out);
// From p, past white space, and past a name, as the field scanner moves.
std::size_t skip_white(std::string_view s, std::size_t p);
std::size_t symbol_end(std::string_view s, std::size_t p);

// A term of an operand field.
enum LspTermKind { TERM_NAME, TERM_LOCAL, TERM_NUMBER, TERM_CHAR, TERM_STRING, TERM_OTHER };
struct LspTerm {
  LspTermKind kind;
  int start, end;
};
// The term of the operand field [from, to) of `line` that covers byte at.
bool term_at(std::string_view line, int from, int to, int at, LspTerm* term);
bool is_name_byte(unsigned char c);

// The texts of the operation names, special registers and predefined symbols.
struct LspOpDoc {
  const char* name;
  const char* codes;
  const char* forms;
  const char* effect;
};
struct LspSpecialDoc {
  const char* name;
  int number;
  const char* meaning;
  const char* put;
};
struct LspPredefinedDoc {
  const char* name;
  unsigned long long value;
};
const LspOpDoc* op_doc(std::string_view name);
const LspSpecialDoc* special_doc(std::string_view name);
const LspPredefinedDoc* predefined_doc(std::string_view name);
// Every entry, for completion.
std::size_t op_doc_count();
const LspOpDoc& op_doc_at(std::size_t k);
std::size_t predefined_doc_count();
const LspPredefinedDoc& predefined_doc_at(std::size_t k);

// The listing's left parts of a core line: its byte lines with the full
// address of each tetra and the bytes shown (-1 for a pending byte, -2 for
// none), and the value it defines ("(...)" lines), if any.
struct LspListedTetra {
  bool special;  // special data: no address
  std::uint64_t address;
  int bytes[4];
  std::string left;  // the left part as listed, trimmed
};
struct LspListedLine {
  std::vector<LspListedTetra> tetras;
  std::string value;  // the text of a "(...)" left part, or empty
};
LspListedLine listed_line(const LspDocument& d, int k);
// The same for lines first to last, one entry each.
void listed_lines(const LspDocument& d, int first, int last, std::vector<LspListedLine>& out);

// Texts of values.
std::string hex_text(std::uint64_t v);  // # and 16 hex digits
std::string value_text(std::uint64_t v);  // #hex = decimal (and signed if negative)
