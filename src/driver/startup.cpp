// Start-up: the command line, the self-check, the buffers and stacks, the
// predefined names, the files and the preamble.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "assemble/assemble.h"
#include "driver/driver.h"
#include "expr/expr.h"
#include "object/object.h"
#include "symbols/symbols.h"

int line_buf_size;
bool expand_flag;
std::string src_file_name, obj_file_name, listing_file_name, tex_file_name;
FILE* src_file;
FILE* obj_file;
FILE* tex_file;
FILE* listing_file;
char* line_buf;
char* label_buf;
char* opcode_buf;
char* operand_buf;
char* msg_buf;
int msg_buf_size;
char* file_names[256];
int file_name_count;
int cur_file;
int cur_line;

// A message buffer large enough for start-up failures, before msg_buf exists.
static char startup_msg[128];

[[noreturn]] static void fatal(const std::string& text) {
  std::string m = "!" + text;
  diagnose(m.c_str());
  qv_exit(-2);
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

[[noreturn]] static void usage(const char* prog) {
  std::fprintf(stderr, "Usage: %s %s sourcefilename\n", prog,
               "[-x] [-l listingname] [-t TeXfilename] [-b buffersize] [-o objectfilename]");
  qv_exit(-1);
}

static void scan_arguments(int argc, char** argv) {
  int k = 1;
  for (; k < argc - 1; k++) {  // the last argument is never an option
    const char* a = argv[k];
    if (a[0] != '-') break;
    if (a[1] != '\0' && a[2] == '\0') {
      char letter = a[1];
      if (letter == 'x') {
        expand_flag = true;
        continue;
      }
      if (letter == 'o' || letter == 't' || letter == 'l') {
        k++;
        std::string& name = letter == 'o'   ? obj_file_name
                            : letter == 't' ? tex_file_name
                                            : listing_file_name;
        name = argv[k];
        continue;
      }
      if (letter == 'b' && read_number(argv[k + 1], &line_buf_size)) {
        k++;
        continue;
      }
      break;
    }
    if (a[1] == 'b' && read_number(a + 2, &line_buf_size)) continue;
    break;
  }
  if (k != argc - 1) usage(argc > 0 ? argv[0] : "qvasm");
  src_file_name = argv[k];
}

static void self_check() {
  Octa all = {0xFFFFFFFFu, 0xFFFFFFFFu};
  if (octa_shl(all, 1).hi != 0xFFFFFFFFu) fatal("Type tetra is not implemented correctly");
}

static void allocate_buffers() {
  if (line_buf_size <= 71) line_buf_size = 72;
  if (line_buf_size > INT_MAX - 60) fatal("No room for the buffers");
  size_t n = static_cast<size_t>(line_buf_size);
  line_buf = static_cast<char*>(std::calloc(n + 1, 1));
  label_buf = static_cast<char*>(std::calloc(n + 1, 1));
  opcode_buf = static_cast<char*>(std::calloc(n, 1));
  operand_buf = static_cast<char*>(std::calloc(n, 1));
  msg_buf = static_cast<char*>(std::calloc(n + 60, 1));
  if (!line_buf || !label_buf || !opcode_buf || !operand_buf || !msg_buf)
    fatal("No room for the buffers");
  msg_buf_size = line_buf_size + 60;
}

static void derive_object_name() {
  if (!obj_file_name.empty()) return;
  const std::string& s = src_file_name;
  if (!s.empty() && s.back() == 's') {
    obj_file_name = s.substr(0, s.size() - 1) + "o";
  } else {
    obj_file_name = s + ".qvo";
  }
}

static bool same_regular_file(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An output that is the source itself, by any path or link, would destroy
// the source when it is truncated: refuse before any output is opened.
static void refuse_source_as_output(const struct stat& src) {
  const std::string* outputs[] = {&obj_file_name, &tex_file_name, &listing_file_name};
  for (const std::string* name : outputs) {
    struct stat st;
    if (name->empty() || stat(name->c_str(), &st) != 0) continue;
    if (same_regular_file(st, src))
      fatal("Can't use the source file " + *name + " as an output file");
  }
}

static void open_source(struct stat* st) {
  src_file = std::fopen(src_file_name.c_str(), "r");
  if (!src_file || fstat(fileno(src_file), st) != 0 || S_ISDIR(st->st_mode))
    fatal("Can't open the source file " + src_file_name);
  if (src_file_name.size() > static_cast<size_t>(MAX_FILE_NAME))
    fatal("Capacity exceeded: file name longer than 1020 bytes");
}

// Two outputs that are one regular file would overwrite each other.
static void refuse_shared_output(FILE* f, const std::string& name, FILE* other) {
  struct stat a, b;
  if (!f || !other || fstat(fileno(f), &a) != 0 || fstat(fileno(other), &b) != 0) return;
  if (same_regular_file(a, b)) fatal("Can't use " + name + " for two output files");
}

static void open_outputs() {
  obj_file = std::fopen(obj_file_name.c_str(), "wb");
  if (!obj_file) fatal("Can't open the object file " + obj_file_name);
  if (!tex_file_name.empty()) {
    tex_file = std::fopen(tex_file_name.c_str(), "w");
    if (!tex_file) fatal("Can't open the TeX file " + tex_file_name);
    refuse_shared_output(tex_file, tex_file_name, obj_file);
  }
  if (!listing_file_name.empty()) {
    listing_file = std::fopen(listing_file_name.c_str(), "w");
    if (!listing_file) fatal("Can't open the listing file " + listing_file_name);
    refuse_shared_output(listing_file, listing_file_name, obj_file);
    refuse_shared_output(listing_file, listing_file_name, tex_file);
  }
  static char listing_buffer[1 << 16], tex_buffer[1 << 16];
  if (listing_file) std::setvbuf(listing_file, listing_buffer, _IOFBF, sizeof listing_buffer);
  if (tex_file) std::setvbuf(tex_file, tex_buffer, _IOFBF, sizeof tex_buffer);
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

void startup(int argc, char** argv) {
  msg_buf = startup_msg;
  msg_buf_size = sizeof startup_msg;
  scan_arguments(argc, argv);
  startup_tables();
  struct stat src_stat;
  open_source(&src_stat);
  derive_object_name();
  refuse_source_as_output(src_stat);
  open_outputs();
  file_names[0] = static_cast<char*>(std::malloc(src_file_name.size() + 1));
  if (!file_names[0]) fatal("Capacity exceeded: Out of filename memory");
  std::memcpy(file_names[0], src_file_name.c_str(), src_file_name.size() + 1);
  file_name_count = 1;
  put_record(REC_PREAMBLE, 1, 1);
  put_tetra(static_cast<tetra>(std::time(nullptr)));
  reader_file = -1;
}
