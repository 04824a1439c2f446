// The standard message sink: each message under its line in the listing,
// then to the caller's sink or, as the error stream shows it, to the error
// stream.
#include "driver/driver.h"
#include "listing/listing.h"

static void list_message(const DiagRecord& r) {
  if (!listing_line_done) finish_listing_line("****************** ");
  const char* format = r.kind == DIAG_WARNING ? "************ warning: %s\n"
                       : r.kind == DIAG_FATAL ? "******** fatal error: %s!\n"
                                              : "********** error: %s!\n";
  out_printf(*listing_out, format, r.text);
}

void standard_sink(void* context, const DiagRecord& r) {
  const QvIo& io = *static_cast<const QvIo*>(context);
  if (listing_out && r.kind != DIAG_PLAIN) list_message(r);
  if (io.sink.emit) {
    io.sink.emit(io.sink.context, r);
  } else {
    diag_format(*io.errors, r);
    // A message on a terminal or a pipe is seen as it happens, and stays
    // seen if the run is then killed.
    if (io.errors->fd >= 0) out_flush(*io.errors);
  }
}
