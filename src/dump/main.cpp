// qvdump: shows what an object file holds. The command line and the file
// are handled here; everything else is dump_buffer's.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dump/dump.h"

namespace {

const char USAGE[] = "Usage: qvdump [VIEW...] [OPTION...] FILE.qvo\n";

const char HELP[] =
    "Shows what an object file of qvasm holds.\n"
    "Views (several may be given; they print in this order):\n"
    "  --records           every tetra with its offset and meaning (the default)\n"
    "  --memory            the memory image, special data and global registers\n"
    "  -s, --hex           the memory image as hex and characters, 16 bytes a row\n"
    "  --symbols           the symbol table\n"
    "  -d, --disassemble   the memory image as instructions under their labels\n"
    "  --source            a source text that reassembles to the same contents\n"
    "  --check             only the structural verdict\n"
    "Options:\n"
    "  --json              the chosen views (all without one) as one JSON document\n"
    "  --no-lines          --memory without the file:line of each tetra\n"
    "  -l, --line-numbers  -d with the file:line of each instruction\n"
    "  -S, --source-lines  -d with the source lines above their code\n"
    "  --help, --version   this text, the version\n"
    "FILE.qvo may be - for the standard input.\n"
    "Exit status: 0 well formed, 1 malformed, 2 usage error or unreadable file.\n";

// One spelling of a view on the command line and the bit it sets in DumpOptions::views.
struct Option {
  const char* name;
  unsigned view;
};
// Both spellings of a view share its bit, and main combines the bits with OR, so repeats and the
// order of the arguments make no difference.
constexpr Option OPTIONS[] = {{"--records", VIEW_RECORDS},
                              {"--memory", VIEW_MEMORY},
                              {"--symbols", VIEW_SYMBOLS},
                              {"-d", VIEW_DISASSEMBLE},
                              {"--disassemble", VIEW_DISASSEMBLE},
                              {"--source", VIEW_SOURCE},
                              {"--check", VIEW_CHECK},
                              {"-s", VIEW_HEX},
                              {"--hex", VIEW_HEX}};

// The member pointer lets main set whichever bool a flag names in one loop, so a new flag needs
// just a row in FLAGS.
struct Flag {
  const char* name;
  bool DumpOptions::*member;
};
constexpr Flag FLAGS[] = {
    {"--json", &DumpOptions::json},     {"--no-lines", &DumpOptions::no_lines},
    {"-l", &DumpOptions::line_numbers}, {"--line-numbers", &DumpOptions::line_numbers},
    {"-S", &DumpOptions::source_lines}, {"--source-lines", &DumpOptions::source_lines}};

// Returns the exit status, so that main can report and leave in one statement.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "qvdump: %s\n%s", message.c_str(), USAGE);
  return 2;
}

// "-" is the standard input.
bool read_file(const char* name, std::vector<unsigned char>& bytes) {
  // Appends to bytes; when it returns false, errno tells why and bytes may hold the part that was
  // read.
  bool standard = std::strcmp(name, "-") == 0;
  FILE* f = standard ? stdin : std::fopen(name, "rb");
  if (!f) return false;
  unsigned char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  // fread gives 0 both at the end and on an error; ferror tells them apart.
  bool ok = !std::ferror(f);
  // fclose may change errno, which the caller still needs for its message.
  int saved = errno;
  if (!standard) std::fclose(f);
  errno = saved;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  DumpOptions opt;
  // Zero stands for no view named, which is settled after the loop.
  opt.views = 0;
  const char* file = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Acts as soon as it is reached: an unknown option before it is still a usage error, while
    // arguments after it are not looked at.
    if (a == "--help") {
      std::fputs(USAGE, stdout);
      std::fputs(HELP, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("qvdump %s\n", QVASM_VERSION);
      return 0;
    }
    bool known = false;
    for (const Flag& fl : FLAGS)
      if (a == fl.name) {
        opt.*fl.member = true;
        known = true;
      }
    for (const Option& o : OPTIONS)
      if (a == o.name) {
        opt.views |= o.view;
        known = true;
      }
    if (known) continue;
    // A lone "-" is too short for this test and goes on to be the file name.
    if (a.size() > 1 && a[0] == '-') return usage_error("unknown option `" + a + "'");
    if (file) return usage_error("more than one file name");
    // Points into argv, because the string a ends with this pass of the loop.
    file = argv[i];
  }
  if (!file) return usage_error("no file name");
  // With --json the zero stays, and json_head and view_json take it as all views.
  if (!opt.views && !opt.json) opt.views = VIEW_RECORDS;
  bool standard = std::strcmp(file, "-") == 0;
  opt.file_name = standard ? "(standard input)" : file;
  // -S looks for a relative source name beside the object too.
  if (const char* slash = std::strrchr(file, '/')) opt.source_dir.assign(file, slash);

  // A regular file is read as it is decoded; anything else (the standard
  // input, a pipe) is read whole first.
  std::vector<unsigned char> bytes;
  DumpInput in;
  // Passing ec keeps the filesystem calls from throwing; a name that cannot be examined counts as
  // not regular and is left to read_file.
  std::error_code ec;
  if (!standard && std::filesystem::is_regular_file(file, ec)) {
    in.size = static_cast<std::size_t>(std::filesystem::file_size(file, ec));
    in.file = std::fopen(file, "rb");
  }
  // Also reached when a regular file could not be opened: read_file then tries again, and its
  // failure sets the errno for the message.
  if (!in.file) {
    if (!read_file(file, bytes)) {
      std::fprintf(stderr, "qvdump: %s: cannot read: %s\n", opt.file_name.c_str(),
                   std::strerror(errno));
      return 2;
    }
    // Points into bytes, which therefore must stay alive and unchanged until dump_views is done.
    in.data = bytes.data();
    in.size = bytes.size();
  }
  DumpOut out;
  out.file = stdout;
  std::string err;
  int status = dump_views(in, opt, out, err);
  // A file that gave fewer bytes than its size (it changed, or a device
  // file) was not what the views show: its faults are left out.
  const char* unread = nullptr;
  if (in.read_failed)
    unread = std::ferror(in.file) ? std::strerror(errno) : "the file changed while it was read";
  // Closed only after ferror has been asked, since the stream cannot be used afterwards.
  if (in.file) std::fclose(in.file);
  // Output still in stdout's buffer may fail only when it is flushed, for example on a full disk,
  // so success is known only after this.
  bool written = !out.failed && std::fflush(stdout) == 0;
  if (unread) {
    std::fprintf(stderr, "qvdump: %s: cannot read: %s\n", opt.file_name.c_str(), unread);
    return 2;
  }
  // Comes after the flush, so on a terminal the messages follow the views they belong to.
  std::fwrite(err.data(), 1, err.size(), stderr);
  if (!written) {
    std::fprintf(stderr, "qvdump: cannot write the output: %s\n", std::strerror(errno));
    return 2;
  }
  // The verdict of dump_views counts only when input and output both worked; either failure has
  // returned 2 before this.
  return status;
}
