// libFuzzer target for qvdump: arbitrary bytes through every view, as text
// and as JSON, which must agree on the verdict. See tests/fuzz/run_libfuzzer.sh.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dump/dump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DumpOptions opt;
  opt.file_name = "fuzz.qvo";
  opt.views =
      VIEW_RECORDS | VIEW_MEMORY | VIEW_SYMBOLS | VIEW_DISASSEMBLE | VIEW_SOURCE | VIEW_CHECK;
  std::string out, err;
  int status = dump_buffer(data, size, opt, out, err);
  if (status != 0 && status != 1) __builtin_trap();
  opt.json = true;
  opt.views = 0;
  out.clear();
  err.clear();
  if (dump_buffer(data, size, opt, out, err) != status) __builtin_trap();
  return 0;
}
