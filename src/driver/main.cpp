// qvasm: reads one source file, writes its object file and, on request, a
// listing and a TeX listing.
#include <csignal>

#include "driver/driver.h"

int main(int argc, char** argv) {
  // A file-size limit then makes a write fail, which is reported, instead
  // of ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  static OutStream errors;
  out_init_fd(errors, 2, "standard error");
  QvOptions options;
  int status = QV_STATUS_USAGE;
  if (qv_parse_command_line(argc, argv, options)) {
    QvIo io;
    io.files = true;
    io.errors = &errors;
    status = qv_assemble(options, io);
  } else {
    qv_usage(errors, argv[0]);  // argv[argc] is null
  }
  out_flush(errors);
  return status;
}
