// qvfmt: aligns the fields of source files. The command line and the files
// are handled here; the formatting is fmt_format's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/stream.h"
#include "lsp/format.h"

namespace {

const char USAGE[] = "Usage: qvfmt [--check] [-i] [OPTION...] FILE...\n";

const char HELP[] =
    "Aligns the label, operation, operand and comment fields of qvasm sources\n"
    "without changing what they assemble to, and writes them to the standard output.\n"
    "  --check             write nothing; name each file that would change, status 1 if any\n"
    "  -i                  rewrite each file that would change in place\n"
    "  --opcode-column N   the column of the operation (default 8)\n"
    "  --operand-column N  the column of the operands (default 14)\n"
    "  --comment-column N  the column of a comment after the operands (default 32)\n"
    "  --tabs              reach the columns with tabs where possible\n"
    "  -b N                the line buffer qvasm runs with (its -b; also -bN); without it\n"
    "                      lines of up to 71 characters stay within 71, longer ones do not grow\n"
    "  --help, --version   this text, the version\n"
    "Columns count from 0. FILE may be - for the standard input (not with -i).\n"
    "Exit status: 0 done, 1 a file would change (--check), 2 usage error or a file\n"
    "that cannot be read or written.\n";

// The highest value the three column options accept; -b has a limit of its own in read_option.
constexpr int MAX_COLUMN = 1000;

// Returns the exit status for a usage error, so that main can report and leave in one statement.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "qvfmt: %s\n%s", message.c_str(), USAGE);
  return 2;
}

// A decimal number from 0 to max, nothing else.
bool read_number(const char* s, int max, int* result) {
  long long v = 0;
  // An empty argument has no digits, and the loop below would otherwise let it through as 0.
  if (!*s) return false;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + (*s - '0');
    // Testing after each digit keeps v small however long the argument is, so the multiplication
    // cannot overflow: with max 1000, "1001" reaches 100, then 1001, and is refused. On a refusal
    // *result keeps its old value.
    if (v > max) return false;
  }
  *result = static_cast<int>(v);
  return true;
}

// With neither flag set, the formatted text goes to the standard output. read_option can set both
// flags; main refuses that pair once all arguments are read.
struct Settings {
  FmtOptions fmt;
  bool check = false, in_place = false;
};

// Ties an option's name to the field it sets, so that read_option handles the column options in
// one loop. The rising order of the columns is checked separately, in main.
struct ColumnOption {
  const char* name;
  int FmtOptions::*member;
};
constexpr ColumnOption COLUMNS[] = {{"--opcode-column", &FmtOptions::opcode_column},
                                    {"--operand-column", &FmtOptions::operand_column},
                                    {"--comment-column", &FmtOptions::comment_column}};

// The whole file; "-" is the standard input. Sets the mode of a file.
bool read_file(const char* name, std::string& text, mode_t* mode) {
  bool standard = std::strcmp(name, "-") == 0;
  FILE* f = standard ? stdin : std::fopen(name, "rb");
  if (!f) return false;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  struct stat st;
  // fread returns 0 both at the end of the file and on an error, so ferror has to tell them apart.
  bool ok = !std::ferror(f) && fstat(fileno(f), &st) == 0;
  // fclose may change errno, which format_file still needs for its message.
  int saved = errno;
  if (!standard) std::fclose(f);
  errno = saved;
  // Only the permission, set-ID and sticky bits are kept, in the form replace_file passes to
  // fchmod.
  if (ok) *mode = st.st_mode & 07777;
  return ok;
}

bool write_all(int fd, const std::string& text) {
  return fd_write_all(fd, text.data(), text.size());
}

// Writes a temporary file beside the file (beside its target, for a
// symbolic link) and renames it over the file: at any failure the file is
// left as it was.
bool replace_file(const char* name, const std::string& text, mode_t mode) {
  char* real = realpath(name, nullptr);
  if (!real) return false;
  std::string target = real;
  std::free(real);
  // The temporary file must share the target's directory, since rename cannot cross file systems.
  // The resolved path is absolute, so a slash is found: "/a/b" gives "/a/.qvfmt-XXXXXX".
  std::string temp = target.substr(0, target.rfind('/') + 1) + ".qvfmt-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp creates a file only its owner can use, so the old mode is restored here. fsync comes
  // before the rename, so that the name does not pass to data that has not reached the disk.
  bool ok = write_all(fd, text) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  // close stands first in the expression, so the descriptor is released even when an earlier step
  // failed.
  ok = close(fd) == 0 && ok;
  ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    int saved = errno;
    unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

// Formats one file as the settings say; returns 0, 1 (it would change,
// under --check) or 2 (it cannot be read or written).
int format_file(const char* name, const Settings& s) {
  const char* shown = std::strcmp(name, "-") == 0 ? "(standard input)" : name;
  std::string text;
  mode_t mode;
  if (!read_file(name, text, &mode)) {
    std::fprintf(stderr, "qvfmt: %s: cannot read: %s\n", shown, std::strerror(errno));
    return 2;
  }
  std::string out = fmt_format(text, s.fmt);
  if (s.check) {
    if (out == text) return 0;
    std::fprintf(stderr, "%s: would be reformatted\n", shown);
    return 1;
  }
  if (!s.in_place) {
    // A failed write is not reported here: the stream remembers it, and main tests it after the
    // last file.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  // A file that is already aligned is not replaced, so it keeps its modification time.
  if (out != text && !replace_file(name, out, mode)) {
    std::fprintf(stderr, "qvfmt: %s: cannot write: %s\n", shown, std::strerror(errno));
    return 2;
  }
  return 0;
}

// One option at argv[*k]; an empty string when it was understood, else the
// usage error.
std::string read_option(int argc, char** argv, int* k, Settings& s) {
  std::string a = argv[*k];
  if (a == "--check" || a == "-i" || a == "--tabs") {
    bool& flag = a == "--check" ? s.check : a == "-i" ? s.in_place : s.fmt.use_tabs;
    flag = true;
    return "";
  }
  const char* value = nullptr;
  int* target = nullptr;
  int max = MAX_COLUMN;
  for (const ColumnOption& c : COLUMNS)
    if (a == c.name) target = &(s.fmt.*c.member);
  if (a.compare(0, 2, "-b") == 0) {
    target = &s.fmt.buffer_size;
    max = 1 << 30;
    // The number is attached: "-b80" gives "80". For a bare "-b" value stays null and the next
    // argument is taken.
    if (a.size() > 2) value = argv[*k] + 2;
  }
  if (!target) return "unknown option `" + a + "'";
  if (!value) {
    if (*k + 1 == argc) return "`" + a + "' needs a number";
    // Advancing the caller's index keeps main from reading the number again as a file name.
    value = argv[++*k];
  }
  if (!read_number(value, max, target)) return "`" + a + "' needs a number, not `" + value + "'";
  // Smaller sizes are raised, not refused: "-b 10" gives 72.
  if (target == &s.fmt.buffer_size) *target = std::max(*target, 72);  // as qvasm takes it
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::vector<const char*> files;
  bool standard = false, options_done = false;
  for (int k = 1; k < argc; k++) {
    std::string a = argv[k];
    // An empty argument also counts as a file name, since a[0] is then the null character. After
    // "--", even "-i" names a file, while "-" still means the standard input.
    if (options_done || a == "-" || a[0] != '-') {
      files.push_back(argv[k]);
      standard |= a == "-";
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--help" || a == "--version") {
      if (a == "--help") {
        std::fputs(USAGE, stdout);
        std::fputs(HELP, stdout);
      } else {
        std::printf("qvfmt %s\n", QVASM_VERSION);
      }
      return std::fflush(stdout) == 0 ? 0 : 2;  // all of it is still in the buffer
    } else {
      std::string error = read_option(argc, argv, &k, s);
      if (!error.empty()) return usage_error(error);
    }
  }
  if (files.empty()) return usage_error("no file name");
  if (s.check && s.in_place) return usage_error("--check and -i exclude each other");
  if (s.in_place && standard) return usage_error("-i cannot rewrite the standard input");
  const FmtOptions& o = s.fmt;
  // Checked after all options, so their order does not matter. One option can clash with a
  // default: "--operand-column 40" alone fails against the comment column at 32.
  if (o.opcode_column < 1 || o.operand_column <= o.opcode_column || o.comment_column <= o.operand_column)
    return usage_error("the columns must rise: 0 < operation < operands < comment");
  int status = 0;
  // The highest status wins, and a file that fails does not stop those after it.
  for (const char* name : files) status = std::max(status, format_file(name, s));
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "qvfmt: cannot write the output: %s\n", std::strerror(errno));
    return 2;
  }
  return status;
}
