// libFuzzer target for qvdump: arbitrary bytes through every view, as text
// and as JSON, which must agree on the verdict; the JSON must be well
// formed. An object that --check finds well formed must also keep the
// promises of its views: --source reassembles to it and every -d line to
// its tetra (fuzz_check.h). A run far slower than its size warrants is a
// finding. See tests/fuzz/run_libfuzzer.sh.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dump/dump.h"
#include "fuzz_check.h"

namespace {

void one_input(const std::uint8_t* data, std::size_t size) {
  DumpOptions opt;
  opt.file_name = "fuzz.qvo";
  opt.views =
      VIEW_RECORDS | VIEW_MEMORY | VIEW_SYMBOLS | VIEW_DISASSEMBLE | VIEW_SOURCE | VIEW_CHECK;
  std::string out, err;
  int status = dump_buffer(data, size, opt, out, err);
  if (status != 0 && status != 1) fuzz_fail("status neither 0 nor 1", err);
  opt.json = true;
  opt.views |= VIEW_HEX;
  out.clear();
  err.clear();
  if (dump_buffer(data, size, opt, out, err) != status)
    fuzz_fail("the JSON view gives another verdict", err);
  if (!json_well_formed(out)) fuzz_fail("--json is not well formed", out);
  if (status == 0) fuzz_check_promises(data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_guarded(one_input, data, size);
  return 0;
}
