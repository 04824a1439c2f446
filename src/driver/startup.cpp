// Start-up: the command line, the self-check, the buffers and stacks, the
// predefined names, the source and the outputs, and the preamble.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "assemble/assemble.h"
#include "driver/driver.h"
#include "expr/expr.h"
#include "listing/listing.h"
#include "object/object.h"
#include "symbols/symbols.h"

int line_buf_size;
std::string src_file_name, obj_file_name, listing_file_name, tex_file_name;

[[noreturn]] static void fatal(const std::string& text) {
  diagnose_fatal(("!" + text).c_str());
}

// Reads a decimal number the way the -b option wants it: optional white
// space, optional sign, digits, anything after them ignored. Values beyond
// the range of a signed 32-bit number saturate.
static bool read_number(const char* s, int* result) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') s++;
  if (*s < '0' || *s > '9') return false;
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (*s - '0');
    if (v > INT_MAX) v = static_cast<long long>(INT_MAX) + 1;  // saturate
  }
  if (negative) v = -v;
  *result = v > INT_MAX ? INT_MAX : static_cast<int>(v);
  return true;
}

// program is argv[0], null when the argument list is empty.
void qv_usage(OutStream& out, const char* program) {
  out_printf(out, "Usage: %s %s sourcefilename\n", program ? program : "qvasm",
             "[-x] [-l listingname] [-t TeXfilename] [-b buffersize] [-o objectfilename]");
}

bool qv_parse_command_line(int argc, char** argv, QvOptions& o) {
  int k = 1;
  for (; k < argc - 1; k++) {  // the last argument is never an option
    const char* a = argv[k];
    if (a[0] != '-') break;
    if (a[1] != '\0' && a[2] == '\0') {
      char letter = a[1];
      if (letter == 'x') {
        o.expand = true;
        continue;
      }
      if (letter == 'o' || letter == 't' || letter == 'l') {
        k++;
        std::string& name = letter == 'o'   ? o.obj_file_name
                            : letter == 't' ? o.tex_file_name
                                            : o.listing_file_name;
        name = argv[k];
        continue;
      }
      if (letter == 'b' && read_number(argv[k + 1], &o.line_buf_size)) {
        k++;
        continue;
      }
      break;
    }
    if (a[1] == 'b' && read_number(a + 2, &o.line_buf_size)) continue;
    break;
  }
  if (k != argc - 1) return false;
  o.src_file_name = argv[k];
  return true;
}

// Never fails where tetra is the unsigned 32-bit type it is declared as.
static void self_check() {
  Octa all = {0xFFFFFFFFu, 0xFFFFFFFFu};
  if (octa_shl(all, 1).hi != 0xFFFFFFFFu) fatal("Type tetra is not implemented correctly");
}

static void allocate_buffers() {
  if (line_buf_size <= 71) line_buf_size = 72;
  if (line_buf_size > INT_MAX - 60 || !diag_alloc_buffers(line_buf_size))
    fatal("No room for the buffers");
}

static void derive_object_name() {
  if (!obj_file_name.empty()) return;
  const std::string& s = src_file_name;
  if (s.ends_with('s')) {
    obj_file_name = s.substr(0, s.size() - 1) + "o";
  } else {
    obj_file_name = s + ".qvo";
  }
}

void startup_tables() {
  self_check();
  allocate_buffers();
  symbols_make_roots();
  opcode_enter_all();
  symbols_enter_predefined();
  if (!expr_alloc_stacks(line_buf_size)) fatal("No room for the stacks");
  symbols_prepare_locals();
}

// Memory mode: the caller's streams, already emptied.
static void attach_memory_outputs(QvIo& io) {
  obj_out = io.object;
  obj_out->name = obj_file_name.c_str();
  listing_out = io.listing;
  if (listing_out) listing_out->name = listing_file_name.c_str();
  tex_out = io.tex;
  if (tex_out) tex_out->name = tex_file_name.c_str();
}

void startup(const QvOptions& o, QvIo& io) {
  line_buf_size = o.line_buf_size;
  expand_flag = o.expand;
  src_file_name = o.src_file_name;
  obj_file_name = o.obj_file_name;
  listing_file_name = o.listing_file_name;
  tex_file_name = o.tex_file_name;
  startup_tables();
  if (io.files) {
    files_open_source();
  } else {
    in_init_memory(source_in, io.source, io.source_len);
  }
  if (src_file_name.size() > static_cast<size_t>(MAX_FILE_NAME))
    fatal("Capacity exceeded: file name longer than 1020 bytes");
  derive_object_name();
  if (io.files) files_open_outputs();
  file_names[0] = static_cast<char*>(std::malloc(src_file_name.size() + 1));
  if (!file_names[0]) fatal("Capacity exceeded: Out of filename memory");
  std::memcpy(file_names[0], src_file_name.c_str(), src_file_name.size() + 1);
  file_name_count = 1;
  if (io.files) {
    files_commit();
  } else {
    attach_memory_outputs(io);
  }
  put_record(REC_PREAMBLE, 1, 1);
  put_tetra(static_cast<tetra>(std::time(nullptr)));
  reader_file = -1;
}
