// libFuzzer target: one whole assembly per input, in memory.
//
// The first byte chooses the settings (bit 0 -x, bit 1 a listing, bit 2 a
// TeX listing, bits 3..7 the line buffer size: 0 the default, else 72 + 8n),
// the rest is the source. Besides the sanitizers, each run checks what must
// hold of every assembly: a status that is a count, 254 or nothing else; an
// object of whole tetras that begins with the preamble; a fatal status if
// and only if a fatal message was given; and, for a run without errors, an
// object that ends with REC_END.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "fuzz_check.h"

namespace {

struct Counts {
  int errors = 0, fatals = 0;
};

void count_message(void* context, const DiagRecord& r) {
  Counts& c = *static_cast<Counts*>(context);
  if (r.kind == DIAG_ERROR) c.errors++;
  if (r.kind == DIAG_FATAL) c.fatals++;
}

OutStream object, listing, tex;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_qvasm: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  QvOptions options;
  options.expand = data[0] & 1;
  options.line_buf_size = (data[0] >> 3) ? 72 + 8 * (data[0] >> 3) : 0;
  options.src_file_name = "f.qvs";
  options.listing_file_name = "f.lst";
  options.tex_file_name = "f.tex";
  Counts counts;
  QvIo io;
  io.source = reinterpret_cast<const char*>(data + 1);
  io.source_len = size - 1;
  io.object = &object;
  io.listing = (data[0] & 2) ? &listing : nullptr;
  io.tex = (data[0] & 4) ? &tex : nullptr;
  io.sink = {count_message, &counts};
  int status = qv_assemble(options, io);

  check(status >= 0 && status <= QV_STATUS_FATAL, "status out of range");
  check((status == QV_STATUS_FATAL) == (counts.fatals > 0), "fatal status without one fatal message");
  check(counts.fatals <= 1, "more than one fatal message");
  check(object.len % 4 == 0, "object of broken tetras");
  if (status == QV_STATUS_FATAL) return 0;
  check(object.len >= 8 && std::memcmp(object.buf, "\x98\x09\x01\x01", 4) == 0, "no preamble");
  check(std::memcmp(object.buf + object.len - 4, "\x98\x0c", 2) == 0, "no REC_END at the end");
  if (status == 0) fuzz_check_object(object.buf, object.len);
  return 0;
}
