// qvdump: shows what an object file holds. The command line and the file
// are handled here; everything else is dump_buffer's.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dump/dump.h"

namespace {

const char USAGE[] = "Usage: qvdump [VIEW...] [--json] FILE.qvo\n";

const char HELP[] =
    "Shows what an object file of qvasm holds.\n"
    "Views (several may be given; they print in this order):\n"
    "  --records          every tetra with its offset and meaning (the default)\n"
    "  --memory           the memory image, special data and global registers\n"
    "  --symbols          the symbol table\n"
    "  -d, --disassemble  the memory image as instructions\n"
    "  --source           a source text that reassembles to the same contents\n"
    "  --check            only the structural verdict\n"
    "  --json             the chosen views (all without one) as one JSON document\n"
    "  --help, --version  this text, the version\n"
    "Exit status: 0 well formed, 1 malformed, 2 usage error or unreadable file.\n";

struct Option {
  const char* name;
  unsigned view;
};
constexpr Option OPTIONS[] = {
    {"--records", VIEW_RECORDS}, {"--memory", VIEW_MEMORY},           {"--symbols", VIEW_SYMBOLS},
    {"-d", VIEW_DISASSEMBLE},    {"--disassemble", VIEW_DISASSEMBLE}, {"--source", VIEW_SOURCE},
    {"--check", VIEW_CHECK}};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "qvdump: %s\n%s", message.c_str(), USAGE);
  return 2;
}

bool read_file(const char* name, std::vector<unsigned char>& bytes) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  unsigned char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  bool ok = !std::ferror(f);
  int saved = errno;
  std::fclose(f);
  errno = saved;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  DumpOptions opt;
  opt.views = 0;
  const char* file = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help") {
      std::fputs(USAGE, stdout);
      std::fputs(HELP, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("qvdump %s\n", QVASM_VERSION);
      return 0;
    }
    if (a == "--json") {
      opt.json = true;
      continue;
    }
    bool known = false;
    for (const Option& o : OPTIONS)
      if (a == o.name) {
        opt.views |= o.view;
        known = true;
      }
    if (known) continue;
    if (a.size() > 1 && a[0] == '-') return usage_error("unknown option `" + a + "'");
    if (file) return usage_error("more than one file name");
    file = argv[i];
  }
  if (!file) return usage_error("no file name");
  if (!opt.views && !opt.json) opt.views = VIEW_RECORDS;
  opt.file_name = file;

  std::vector<unsigned char> bytes;
  if (!read_file(file, bytes)) {
    std::fprintf(stderr, "qvdump: %s: cannot read: %s\n", file, std::strerror(errno));
    return 2;
  }
  DumpOut out;
  out.file = stdout;
  std::string err;
  int status = dump_views(bytes.data(), bytes.size(), opt, out, err);
  bool written = !out.failed && std::fflush(stdout) == 0;
  std::fwrite(err.data(), 1, err.size(), stderr);
  if (!written) {
    std::fprintf(stderr, "qvdump: cannot write the output: %s\n", std::strerror(errno));
    return 2;
  }
  return status;
}
