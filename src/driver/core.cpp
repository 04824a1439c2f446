// One assembly per call: every subsystem back to its start-up state, then
// start-up, the line loop and the end of assembly, with a fatal error ending
// the call instead of the process.
#include <string>

#include "assemble/assemble.h"
#include "driver/driver.h"
#include "expr/expr.h"
#include "listing/listing.h"
#include "object/object.h"
#include "symbols/symbols.h"

void qv_reset() {
  files_close_all();
  arith_reset();
  diag_reset();
  trie_reset();
  expr_reset();
  writer_reset();
  symbol_name_reset();
  listing_reset();
  tex_reset();
  encode_reset();
  pseudo_reset();
  lines_reset();
  line_buf_size = 0;
  src_file_name.clear();
  obj_file_name.clear();
  listing_file_name.clear();
  tex_file_name.clear();
}

// Writes out and closes one output; false, with the fatal message unless
// one was given already, if anything written to it was lost.
static bool finish_output(OutStream& s, bool files) {
  bool ok = out_flush(s);
  if (files && !files_close_output(s)) ok = false;
  if (!ok) diag_report((std::string("!Can't write on ") + s.name).c_str());
  return ok;
}

static int close_outputs(int status, bool files) {
  if (obj_out && !finish_output(*obj_out, files)) status = QV_STATUS_FATAL;
  // Detached first, so that a failure of its own goes to the error stream only.
  OutStream* listing = listing_out;
  listing_out = nullptr;
  if (listing && !finish_output(*listing, files)) status = QV_STATUS_FATAL;
  if (tex_out && !finish_output(*tex_out, files)) status = QV_STATUS_FATAL;
  obj_out = tex_out = nullptr;
  return status;
}

int qv_assemble(const QvOptions& options, QvIo& io) {
  qv_reset();
  diag_sink = {standard_sink, &io};
  observer = io.observer;
  diag_positions = io.sink.emit || io.observer.seen;
  if (!io.files) {
    // Emptied at once, so that a start-up that stops leaves nothing in them.
    out_init_memory(*io.object, nullptr);
    if (io.listing) out_init_memory(*io.listing, nullptr);
    if (io.tex) out_init_memory(*io.tex, nullptr);
  }
  int status;
  try {
    startup(options, io);
    assemble_source();
    status = finish_assembly();
    // 254 and 255 mean a fatal error and the usage message, whatever the count.
    if (status > QV_STATUS_MAX_ERRORS) status = QV_STATUS_MAX_ERRORS;
  } catch (const QvFatal&) {  // nothing else is thrown but std::bad_alloc, which ends the process
    status = QV_STATUS_FATAL;
  }
  status = close_outputs(status, io.files);
  files_close_all();
  observer = {};  // its context is the caller's, valid for this call only
  if (io.errors) out_flush(*io.errors);
  return status;
}
