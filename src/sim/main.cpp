// qvsim: runs an object file of qvasm. The command line, the file and the
// exit status are handled here; the machine is sim_load's and sim_run's.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/debug.h"
#include "sim/sim.h"
#ifdef QVSIM_DAP
#include "sim/dap.h"
#endif

namespace {

// Goes to the standard error after a usage error, but to the standard output when help was asked
// for.
const char USAGE[] = "Usage: qvsim [OPTION...] FILE.qvo [ARGUMENT...]\n";

const char HELP[] =
    "Runs an object file of qvasm from Main until it halts.\n"
    "Options (they end at the object file; what follows goes to the program):\n"
    "  -t, --trace             each instruction as it runs, with what it changed\n"
    "  --trace-from SYMBOL     start the trace where SYMBOL (or #hex) is reached\n"
    "  --trace-count N         trace at most N instructions\n"
    "  --profile               after the run, the source lines with runs and cost\n"
    "  --stats                 after the run, the totals\n"
    "  --limit N               stop after N instructions\n"
    "  --memory-limit N        at most N bytes of memory (suffix K, M or G)\n"
    "  --stdin FILE            the program's standard input from FILE\n"
    "  -i, --interactive       debug: commands from the standard input, answers on\n"
    "                          the standard error (the program's input: --stdin or none)\n"
    "  --dap                   serve the Debug Adapter Protocol on the standard input\n"
    "                          and output (the client's launch request names the object)\n"
    "  -h, --help, --version   this text, the version\n"
    "Exit status: 0 after Halt, 1 for an object that cannot be read or is malformed,\n"
    "2 for a usage error, 3 when the instruction limit ends the run, 4 when the\n"
    "machine stops with an error.\n";

// All are 0 or more, because parse and load_object return -1 for "go on" and their callers test
// for st >= 0.
constexpr int EXIT_HALT = 0, EXIT_OBJECT = 1, EXIT_USAGE = 2, EXIT_LIMIT = 3, EXIT_STOP = 4;

// The command line as parse leaves it and run reads it. All ones in a count means that no limit
// was given.
struct Options {
  bool trace = false, profile = false, stats = false, interactive = false, dap = false;
  std::string trace_from;
  std::uint64_t trace_count = ~std::uint64_t{0};
  std::uint64_t limit = ~std::uint64_t{0};
  std::uint64_t memory_limit = ~std::uint64_t{0};
  // Points into argv and is not owned; null when the option is absent.
  const char* stdin_name = nullptr;
  std::vector<std::string> args;  // the object file, then the program's arguments
};

// Returns the status so that a caller can report and leave in one statement.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "qvsim: %s\n%s", message.c_str(), USAGE);
  return EXIT_USAGE;
}

// A count: decimal digits, with K, M or G (powers of 1024) where allowed.
bool parse_count(const char* text, bool suffix, std::uint64_t* out) {
  // strtoull would take "-1" and wrap it to a huge count, so a leading sign is refused first.
  if (!*text || *text == '-' || *text == '+') return false;
  // strtoull sets errno on overflow but does not clear it on success.
  errno = 0;
  char* end;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || end == text) return false;
  int shift = 0;
  if (suffix && *end) {
    const char* units = "KMG";
    const char* u = std::strchr(units, *end);
    // One unit letter may follow and nothing after it: "4K" passes, "4KB" does not.
    if (!u || end[1]) return false;
    // The letter's place gives the shift: K 10, M 20, G 30, so "2K" becomes 2 << 10 = 2048.
    shift = 10 * static_cast<int>(u - units + 1);
    end++;
  }
  if (*end) return false;
  // Refuses a number whose top bits the shift would lose; with G the largest is 2^34 - 1. On any
  // failure *out keeps its old value.
  if (shift && v > (~0ull >> shift)) return false;
  *out = v << shift;
  return true;
}

// Parses the command line; returns -1 to go on, else an exit status.
int parse(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    // The first word that is no option ends the loop, and a lone "-" or an empty word counts as
    // such. Options after the object file therefore reach the program.
    if (a.empty() || a[0] != '-' || a == "-") break;
    // Takes the next word as the option's value and moves i onto it, so the loop's own step goes
    // past both.
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "-t" || a == "--trace") {
      o.trace = true;
    } else if (a == "-i" || a == "--interactive") {
      o.interactive = true;
    } else if (a == "--dap") {
      o.dap = true;
    } else if (a == "--profile") {
      o.profile = true;
    } else if (a == "--stats") {
      o.stats = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(USAGE, stdout);
      std::fputs(HELP, stdout);
      // Help and version leave at once, so words after them are not looked at.
      return EXIT_HALT;
    } else if (a == "--version") {
      std::printf("qvsim %s\n", QVASM_VERSION);
      return EXIT_HALT;
    } else if (a == "--trace-from") {
      if (!value(&v)) return usage_error("--trace-from needs a symbol or an address");
      o.trace_from = v;
      // Asking where the trace starts, or how long it is, switches it on as well.
      o.trace = true;
    } else if (a == "--trace-count" || a == "--limit" || a == "--memory-limit") {
      if (!value(&v)) return usage_error(a + " needs a number");
      std::uint64_t* target = a == "--limit" ? &o.limit
                              : a == "--trace-count" ? &o.trace_count
                                                     : &o.memory_limit;
      if (!parse_count(v, a == "--memory-limit", target))
        return usage_error(a + ": not a number: " + v);
      if (a == "--trace-count") o.trace = true;
    } else if (a == "--stdin") {
      if (!value(&v)) return usage_error("--stdin needs a file name");
      o.stdin_name = v;
    } else {
      return usage_error("unknown option " + a);
    }
  }
  // Checked before the missing object file, which is no error here. args stays empty in this case,
  // so main has to branch off before run, which reads args[0].
  if (o.dap) return i < argc ? usage_error("--dap takes no object file: the launch request names it") : -1;
  if (i >= argc) return usage_error("no object file");
  for (; i < argc; i++) o.args.emplace_back(argv[i]);
  return -1;
}

bool read_file(std::FILE* f, std::vector<unsigned char>& bytes) {
  unsigned char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  // fread returns 0 both at the end and on an error; ferror tells them apart.
  return !std::ferror(f);
}

// The object as named, else with .qvo added when the name lacks it.
int load_object(const std::string& name, std::vector<unsigned char>& bytes) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  // The length test comes first, because size() - 4 would wrap for a shorter name.
  bool suffixed = name.size() >= 4 && name.compare(name.size() - 4, 4, ".qvo") == 0;
  // Kept from the first attempt, so that the message gives the reason for the name as typed and
  // not for the one with .qvo added.
  int saved = errno;
  if (!f && !suffixed) f = std::fopen((name + ".qvo").c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "qvsim: cannot open %s: %s\n", name.c_str(), std::strerror(saved));
    return EXIT_OBJECT;
  }
  bool ok = read_file(f, bytes);
  // Saved before fclose, which may change errno.
  saved = errno;
  std::fclose(f);
  if (!ok) {
    std::fprintf(stderr, "qvsim: cannot read %s: %s\n", name.c_str(), std::strerror(saved));
    return EXIT_OBJECT;
  }
  return -1;
}

// --trace-from: a symbol of the table, or #hex.
bool trace_start(const sim::Sim& s, const std::string& what, std::uint64_t* at) {
  // A lone "#" is not taken as an address and is looked up as a symbol.
  if (what.size() > 1 && what[0] == '#') {
    char* end;
    errno = 0;
    *at = std::strtoull(what.c_str() + 1, &end, 16);
    return !errno && !*end;
  }
  // The table is filled by sim_load, so this works only after loading. The first symbol of that
  // name wins.
  for (const auto& [name, value] : s.symbols)
    if (name == what) {
      *at = value;
      return true;
    }
  return false;
}

// Takes one object from file to exit status: load, set the options, run or debug, close the
// program's files, then print messages and totals. The limits go in before sim_load, as loading
// itself stores into memory.
int run(const Options& o) {
  std::vector<unsigned char> bytes;
  if (int st = load_object(o.args[0], bytes); st >= 0) return st;
  // Under -i the standard input carries the commands: the program reads
  // --stdin's file or an empty one.
  std::FILE* in = o.interactive && !o.stdin_name ? std::tmpfile() : stdin;
  if (o.stdin_name && !(in = std::fopen(o.stdin_name, "rb")))
    return usage_error(std::string("cannot open ") + o.stdin_name + ": " + std::strerror(errno));
  auto s = std::make_unique<sim::Sim>();
  s->object_name = o.args[0];
  s->limit = o.limit;
  // Rounds down to whole pages: with 4 KB pages, 10000 bytes allow 2.
  s->mem.limit_pages = o.memory_limit / sim::PAGE_BYTES;
  std::string error;
  if (!sim::sim_load(*s, bytes.data(), bytes.size(), o.args, error)) {
    std::fputs(error.c_str(), stderr);
    // A load that ran out of memory counts as a machine error, other load failures as a bad
    // object.
    return s->mem.over_limit ? EXIT_STOP : EXIT_OBJECT;
  }
  if (!o.trace_from.empty()) {
    if (!trace_start(*s, o.trace_from, &s->trace_from))
      return usage_error("--trace-from: no such symbol: " + o.trace_from);
    // Disarmed until the start address is reached; without --trace-from the default stands.
    s->trace_armed = false;
  }
  s->trace = o.trace;
  s->trace_count = o.trace_count;
  s->profile = o.profile;
  sim::sim_open_standard(*s, in, stdout, stderr);
  // Under -i stop remains STOP_NONE, so the branches below print nothing: the debugger has already
  // told how the program ended, and the status is its own.
  sim::Stop stop = o.interactive ? sim::STOP_NONE : sim::sim_run(*s);
  int status = o.interactive ? sim::debug_interactive(*s, stdin, stderr) : EXIT_HALT;
  sim::sim_close_all(*s);
  if (stop == sim::STOP_LIMIT) {
    std::fprintf(stderr, "%sstopped after %" PRIu64 " instructions (the limit)\n",
                 sim::location_text(*s, sim::sim_next_location(*s)).c_str(), s->instructions);
    status = EXIT_LIMIT;
  } else if (stop == sim::STOP_ERROR) {
    std::fprintf(stderr, "%s\n", s->message.c_str());
    status = EXIT_STOP;
  }
  if (o.profile)
    sim::sim_print_profile(*s);
  else if (o.stats)
    sim::sim_print_stats(*s);
  // Closes just what was opened here; tmpfile can have failed and left a null.
  if (in && in != stdin) std::fclose(in);
  // The program's output that the host could not take is lost: no success.
  errno = 0;
  // fflush catches a failure now, ferror one from an earlier write. For the latter errno may be 0,
  // hence the message without a reason.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (errno)
      std::fprintf(stderr, "qvsim: cannot write the standard output: %s\n", std::strerror(errno));
    else
      std::fprintf(stderr, "qvsim: cannot write the standard output\n");
    // Only a success is replaced; a status that already tells of a limit or an error is kept.
    if (status == EXIT_HALT) status = EXIT_STOP;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int st = parse(argc, argv, o); st >= 0) return st;
  if (o.dap) {
#ifdef QVSIM_DAP
    return sim::dap_serve(0, 1);
#else
    std::fputs("qvsim: this build has no --dap (nlohmann-json was not found)\n", stderr);
    return EXIT_USAGE;
#endif
  }
  // The trace and profile are long: buffer them (system calls flush).
  static char err_buffer[1 << 16];
  // setvbuf has to come before the first output to the stream, and the buffer is static because
  // the stream uses it until the process exits.
  std::setvbuf(stderr, err_buffer, _IOFBF, sizeof err_buffer);
  int status = run(o);
  std::fflush(stderr);
  return status;
}
