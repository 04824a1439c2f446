// qvasm: reads one source file, writes its object file and, on request, a
// listing and a TeX listing.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"

// `qvasm --help' and `qvasm --version', and only these two command lines
// (one argument, exactly the option), answer on standard output; every
// other command line, `qvasm --help x.qvs' among them, is read as before,
// and a source file of either name is still reached as ./--help.
static bool answer_alone(int argc, char** argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("qvasm %s\n", QVASM_VERSION);
    return true;
  }
  if (std::strcmp(argv[1], "--help") != 0) return false;
  std::printf(
      "Usage: qvasm [-x] [-l listingname] [-t TeXfilename] [-b buffersize] [-o objectfilename] "
      "sourcefilename\n"
      "Assembles one source file into an object file; the exit status is the number of errors\n"
      "(at most 253), 254 after a fatal error, 255 after the usage message.\n"
      "  -x                 expand a load or store that no global register reaches, using $255\n"
      "  -l listingname     also write a listing\n"
      "  -t TeXfilename     also write a TeX listing\n"
      "  -b buffersize      read lines of up to buffersize-1 characters (at least 72, the default)\n"
      "  -o objectfilename  the object file (default: the source name, final s changed to o)\n"
      "  --help, --version  alone on the command line: this text, or the version\n");
  return true;
}

int main(int argc, char** argv) {
  if (answer_alone(argc, argv)) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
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
