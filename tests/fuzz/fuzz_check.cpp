// The object of an assembly without errors, read back by qvdump: it must be
// well formed, and the source that qvdump writes for it must assemble to the
// same memory image, registers and symbol table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "dump/dump.h"
#include "fuzz_check.h"

namespace {

OutStream again;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_qvasm: %s\n%s\n", what, detail.c_str());
  std::abort();
}

int dump(const char* data, std::size_t size, unsigned views, std::string& out) {
  DumpOptions opt;
  opt.file_name = "f.qvo";
  opt.views = views;
  std::string err;
  int status = dump_buffer(reinterpret_cast<const unsigned char*>(data), size, opt, out, err);
  out += err;
  return status;
}

// The memory and symbol lines without the source positions and write notes
// that follow a memory line's tetra, which differ between the two sources.
std::string comparable(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(i, end - i);
    if (line.size() > 26 && line[16] == ':' && line[17] == ' ') line.resize(26);
    out += line + "\n";
    i = end + 1;
  }
  return out;
}

}  // namespace

void fuzz_check_object(const char* data, std::size_t size) {
  std::string first;
  if (dump(data, size, VIEW_CHECK | VIEW_MEMORY | VIEW_SYMBOLS, first) != 0)
    fail("qvdump finds the object malformed", first);
  std::string source;
  dump(data, size, VIEW_SOURCE, source);
  QvOptions options;
  options.src_file_name = "r.qvs";
  int b = 0;
  if (std::sscanf(source.c_str(), "%% assemble with -b %d", &b) == 1) options.line_buf_size = b;
  QvIo io;
  io.source = source.data();
  io.source_len = source.size();
  io.object = &again;
  OutStream errors;
  out_init_memory(errors, nullptr);
  io.errors = &errors;
  int status = qv_assemble(options, io);
  std::string messages(errors.buf ? errors.buf : "", errors.len);
  out_free(errors);
  if (status != 0) fail("qvdump --source does not assemble", source + messages);
  std::string second;
  dump(again.buf, again.len, VIEW_CHECK | VIEW_MEMORY | VIEW_SYMBOLS, second);
  if (comparable(first) != comparable(second))
    fail("qvdump --source assembles to another image", source + "\n---\n" + first + "\n---\n" + second);
}
