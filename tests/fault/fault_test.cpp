// Failed allocations and failed system calls, injected one at a time at
// every point where an assembly makes such a call: each failure ends the
// assembly with one fatal message and status 254 (or, where the program
// has a way around it, changes nothing), loses no message, leaves the files
// of a start-up that stopped as they were, and the next assembly in the
// same process is as if it had never happened.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "fault/fault.h"

namespace {

namespace fs = std::filesystem;

struct Outputs {
  int status;
  std::string object, listing, tex, errors;
  bool operator==(const Outputs&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outputs& o) {
  return os << "status " << o.status << "\n--- errors\n"
            << o.errors << "--- object: " << o.object.size() << " bytes, listing "
            << o.listing.size() << ", tex " << o.tex.size() << "\n";
}

std::string masked(std::string object) {
  if (object.size() >= 8) object.replace(4, 4, "TIME");
  return object;
}

std::string text_of(const OutStream& s) {
  return std::string(s.buf ? s.buf : "", s.len);
}

// Over a thousand symbols (a second block of cells and records), a line
// directive with a new file name, fix-ups both ways, and outputs that grow
// past several buffers; with -b 1000 the long TETRA lines make the object
// larger than one file buffer.
std::string big_source() {
  std::string s = "        LOC   Data_Segment\n        GREG  @\nBuf     OCTA  1F,Main\n";
  for (int k = 0; k < 1100; k++) s += "S" + std::to_string(k) + " IS " + std::to_string(k) + "\n";
  s += "        LOC   #100\nMain    SETL  $1,10\n1H      SUB   $1,$1,1\n        PBP   $1,1B\n";
  s += "        JMP   2F\n# 40 \"other.qvs\"\n2H      TRAP  0,Halt,0\n";
  for (int k = 0; k < 110; k++) {
    s += " TETRA 1";
    for (int j = 0; j < 150; j++) s += ",S" + std::to_string(j);
    s += "\n";
  }
  return s + " JMP 3F\n FOO\n";
}

const std::string& source() {
  static const std::string s = big_source();
  return s;
}

QvOptions options(const std::string& dir = "") {
  QvOptions o;
  o.line_buf_size = 1000;
  o.src_file_name = dir + "t.qvs";
  o.obj_file_name = dir + "t.qvo";
  o.listing_file_name = dir + "t.lst";
  o.tex_file_name = dir + "t.tex";
  return o;
}

// The error stream already has room for any messages, so that its own
// growth never fails and every message stays visible.
struct Streams {
  OutStream object, listing, tex, errors;
  Streams() {
    out_init_memory(errors, nullptr);
    out_reserve(errors, 1 << 16);
  }
  ~Streams() {
    for (OutStream* s : {&object, &listing, &tex, &errors}) out_free(*s);
  }
};

// With `fresh` the outputs start without buffers, so that they grow again.
Outputs run_memory(Streams& s, bool fresh = false) {
  if (fresh)
    for (OutStream* o : {&s.object, &s.listing, &s.tex}) out_free(*o);
  out_init_memory(s.errors, nullptr);
  QvIo io;
  io.source = source().data();
  io.source_len = source().size();
  io.object = &s.object;
  io.listing = &s.listing;
  io.tex = &s.tex;
  io.errors = &s.errors;
  int status = qv_assemble(options(), io);
  return {status, masked(text_of(s.object)), text_of(s.listing), text_of(s.tex),
          text_of(s.errors)};
}

std::string read_file(const fs::path& name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

// File mode in a directory of its own, as qvasm runs.
struct Dir {
  fs::path path;
  Dir() {
    char t[] = "/tmp/qvasm-fault-XXXXXX";
    path = mkdtemp(t);
    write_file(path / "t.qvs", source());
  }
  ~Dir() { fs::remove_all(path); }
  std::string prefix() const { return path.string() + "/"; }
  // The names of the files in the directory, sorted.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(path)) names.insert(e.path().filename().string());
    return names;
  }
};

Outputs run_files(Streams& s, const QvOptions& o) {
  out_init_memory(s.errors, nullptr);
  QvIo io;
  io.files = true;
  io.errors = &s.errors;
  int status = qv_assemble(o, io);
  return {status, masked(read_file(o.obj_file_name)), read_file(o.listing_file_name),
          read_file(o.tex_file_name), text_of(s.errors)};
}

Outputs run_files(const Dir& d, Streams& s) {
  return run_files(s, options(d.prefix()));
}

int fatal_lines(const std::string& errors) {
  int n = 0;
  for (std::size_t at = 0; (at = errors.find(" fatal error: ", at)) != std::string::npos; at++) n++;
  return n;
}

// The text of the one fatal message, without the directory of the names.
std::string fatal_text(const std::string& errors, const std::string& dir) {
  std::size_t at = errors.find(" fatal error: ");
  if (at == std::string::npos) return "";
  std::string text = errors.substr(at + 14, errors.find('\n', at) - at - 14);
  for (std::size_t p; !dir.empty() && (p = text.find(dir)) != std::string::npos;)
    text.erase(p, dir.size());
  return text;
}

// Start-up's messages are those of line 0; so is a failure of the first
// read, which comes after start-up.
bool stopped_in_startup(const std::string& errors) {
  return errors.find(", line 0 fatal error: ") != std::string::npos &&
         errors.find("Can't read the source file") == std::string::npos;
}

// Fails the nth call of `call`, for n = 1, 2, ... until the assembly makes
// fewer calls than that. Each failed run must be the clean run, or end with
// status 254 and one fatal message; the clean run after it must be the
// clean run again. Returns the fatal messages seen.
template <typename Run>
std::set<std::string> sweep(FaultCall call, int error, Run run, const std::string& dir,
                            const Outputs& clean) {
  std::set<std::string> seen;
  for (int n = 1;; n++) {
    SCOPED_TRACE(std::string(fault_call_names[call]) + " #" + std::to_string(n));
    fault_arm(call, n, error);
    Outputs failed = run();
    bool struck = fault_struck();
    fault_clear();
    if (!struck) {
      EXPECT_EQ(failed, clean);
      EXPECT_GT(n, 1) << "no call to fail";
      break;
    }
    if (failed.status != clean.status || failed.errors != clean.errors) {
      EXPECT_EQ(failed.status, QV_STATUS_FATAL) << failed;
      EXPECT_EQ(fatal_lines(failed.errors), 1) << failed;
      seen.insert(fatal_text(failed.errors, dir));
    } else {
      EXPECT_EQ(failed, clean);  // a failure that the program works around
    }
    EXPECT_EQ(run(), clean);
    if (testing::Test::HasFailure()) break;
  }
  return seen;
}

// The clean runs show what the source claims to exercise.
TEST(Faults, CleanRunsAgree) {
  Streams s;
  Outputs memory = run_memory(s);
  EXPECT_EQ(memory.status, 2) << memory;  // FOO and 3F
  EXPECT_GT(memory.object.size(), std::size_t{1} << 16);
  EXPECT_NE(memory.object.find("other.qvs"), std::string::npos);
  Dir d;
  Outputs files = run_files(d, s);
  EXPECT_EQ(files.status, 2);
  EXPECT_EQ(files.object.size(), memory.object.size() + 24);  // the longer source name
  EXPECT_TRUE(files.listing == memory.listing);
  EXPECT_TRUE(files.tex == memory.tex);
}

// The buffers and stacks of every assembly, and the names of its line
// directives; the outputs' memory when they grow.
TEST(Faults, EveryAllocationInMemory) {
  Streams s;
  auto run = [&] { return run_memory(s); };
  Outputs clean = run();
  using Set = std::set<std::string>;
  EXPECT_EQ(sweep(FAULT_CALLOC, ENOMEM, run, "", clean),
            (Set{"No room for the buffers", "No room for the stacks"}));
  EXPECT_EQ(sweep(FAULT_MALLOC, ENOMEM, run, "", clean),
            (Set{"Capacity exceeded: Out of filename memory"}));
  auto grow = [&] { return run_memory(s, true); };
  EXPECT_EQ(sweep(FAULT_REALLOC, ENOMEM, grow, "", clean),
            (Set{"Can't write on t.qvo", "Can't write on t.lst", "Can't write on t.tex"}));
}

// The blocks of cells and records, and the buffers of the source and the
// output files, are allocated by the first assembly of a process and kept
// for the next: so each of these runs is the first of a new process, this
// program started again with the job in QVASM_FAULT_JOB ("call n files dir").
struct Job {
  FaultCall call;  // FAULT_CALLS: none
  int nth;
  bool files;
  std::string dir;  // where the source is and the results go
};

void write_results(const std::string& dir, const Outputs& o, bool struck) {
  fs::path r = fs::path(dir) / "result";
  fs::create_directory(r);
  write_file(r / "object", o.object);
  write_file(r / "listing", o.listing);
  write_file(r / "tex", o.tex);
  write_file(r / "errors", o.errors);
  write_file(r / "status", std::to_string(o.status) + (struck ? " struck" : ""));
}

// Returns the outputs and whether the fault struck.
std::pair<Outputs, bool> in_fresh_process(const Job& job) {
  std::string text = std::to_string(job.call) + " " + std::to_string(job.nth) + " " +
                     (job.files ? "1 " : "0 ") + job.dir;
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QVASM_FAULT_JOB", text.c_str(), 1);
    execl("/proc/self/exe", "qvasm_fault_test", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  fs::path r = fs::path(job.dir) / "result";
  std::string st = read_file(r / "status");
  Outputs o = {std::atoi(st.c_str()), read_file(r / "object"), read_file(r / "listing"),
               read_file(r / "tex"), read_file(r / "errors")};
  fs::remove_all(r);
  return {o, st.find("struck") != std::string::npos};
}

Outputs run_job(const Job& job) {
  Streams s;
  if (job.call != FAULT_CALLS) fault_arm(job.call, job.nth, ENOMEM);
  return job.files ? run_files(s, options(job.dir + "/")) : run_memory(s);
}

// The child's part: one job instead of the tests.
int run_child(const char* text) {
  Job job;
  int call = 0, files = 0;
  char dir[4096];
  if (std::sscanf(text, "%d %d %d %4095s", &call, &job.nth, &files, dir) != 4) return 2;
  job.call = static_cast<FaultCall>(call);
  job.files = files;
  job.dir = dir;
  Outputs o = run_job(job);
  bool struck = fault_struck();
  fault_clear();  // the coverage counts are written with malloc too
  write_results(job.dir, o, struck);
  return 0;
}

// The first assembly of a process, with each of its allocations failing in
// turn: one fatal message each; the files of a start-up that stops stay as
// they were.
TEST(Faults, EveryAllocationOfAFreshProcess) {
  Dir d;
  struct Row {
    FaultCall call;
    bool files;
    std::set<std::string> messages;
  };
  const Row rows[] = {
      {FAULT_CALLOC, false,
       {"No room for the buffers", "No room for the stacks",
        "Capacity exceeded: Out of trie memory", "Capacity exceeded: Out of symbol memory"}},
      {FAULT_MALLOC, true,
       {"Capacity exceeded: Out of filename memory", "Can't read the source file t.qvs",
        "No room for the buffers"}},
  };
  for (const Row& row : rows) {
    auto [clean, none] = in_fresh_process({FAULT_CALLS, 0, row.files, d.path.string()});
    ASSERT_FALSE(none);
    std::set<std::string> seen;
    for (int n = 1;; n++) {
      SCOPED_TRACE(std::string(fault_call_names[row.call]) + " #" + std::to_string(n));
      for (const char* name : {"t.qvo", "t.lst", "t.tex"})
        write_file(d.path / name, std::string("old ") + name);
      auto [failed, struck] = in_fresh_process({row.call, n, row.files, d.path.string()});
      if (stopped_in_startup(failed.errors)) {
        for (const char* name : {"t.qvo", "t.lst", "t.tex"})  // start-up stopped
          EXPECT_EQ(read_file(d.path / name), std::string("old ") + name);
        failed.object = failed.listing = failed.tex = "";
      }
      if (!struck || (failed.status == clean.status && failed.errors == clean.errors)) {
        EXPECT_EQ(failed, clean);
      } else {
        EXPECT_EQ(failed.status, QV_STATUS_FATAL) << failed;
        EXPECT_EQ(fatal_lines(failed.errors), 1) << failed;
        seen.insert(fatal_text(failed.errors, d.prefix()));
      }
      if (!struck || testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(seen, row.messages);
  }
}

// Every system call of file mode fails once, in turn.
TEST(Faults, EverySystemCallWithFiles) {
  Streams s;
  Dir d;
  auto run = [&] { return run_files(d, s); };
  Outputs clean = run();
  using Set = std::set<std::string>;
  struct Row {
    FaultCall call;
    int error;
    Set messages;
  };
  const Row rows[] = {
      {FAULT_OPEN, EMFILE,
       {"Can't open the source file t.qvs", "Can't open the object file t.qvo",
        "Can't open the TeX file t.tex", "Can't open the listing file t.lst"}},
      {FAULT_FSTAT, EIO,
       {"Can't open the source file t.qvs", "Can't open the object file t.qvo",
        "Can't open the TeX file t.tex", "Can't open the listing file t.lst"}},
      {FAULT_READ, EIO, {"Can't read the source file t.qvs"}},
      {FAULT_WRITE, ENOSPC, {"Can't write on t.qvo", "Can't write on t.lst", "Can't write on t.tex"}},
      {FAULT_FTRUNCATE, EIO, {"Can't write on t.qvo", "Can't write on t.lst", "Can't write on t.tex"}},
      {FAULT_CLOSE, EIO, {"Can't write on t.qvo", "Can't write on t.lst", "Can't write on t.tex"}},
  };
  for (const Row& row : rows) EXPECT_EQ(sweep(row.call, row.error, run, d.prefix(), clean), row.messages);
  // Interrupted reads and writes are taken up again.
  for (FaultCall call : {FAULT_READ, FAULT_WRITE}) EXPECT_EQ(sweep(call, EINTR, run, "", clean), Set{});
}

// A start-up that stops, at any of its calls, leaves the files that were
// there as they were and takes away those it made.
TEST(Faults, StartupThatStopsChangesNoFile) {
  Streams s;
  Dir d;
  QvOptions o = options(d.prefix());
  for (bool existing : {false, true}) {
    for (FaultCall call : {FAULT_OPEN, FAULT_FSTAT, FAULT_CALLOC, FAULT_MALLOC}) {
      int stopped = 0;
      for (int n = 1;; n++) {
        SCOPED_TRACE(std::string(existing ? "outputs there, " : "no outputs, ") +
                     fault_call_names[call] + " #" + std::to_string(n));
        for (const char* name : {"t.qvo", "t.lst", "t.tex"}) {
          if (existing)
            write_file(d.path / name, std::string("old ") + name);
          else
            fs::remove(d.path / name);
        }
        std::set<std::string> before = d.files();
        fault_arm(call, n, EIO);
        Outputs failed = run_files(s, o);
        bool struck = fault_struck();
        fault_clear();
        if (!struck) break;
        if (!stopped_in_startup(failed.errors)) continue;
        stopped++;
        EXPECT_EQ(failed.status, QV_STATUS_FATAL);
        EXPECT_EQ(d.files(), before);
        if (existing) {
          EXPECT_EQ(read_file(d.path / "t.qvo"), "old t.qvo");
          EXPECT_EQ(read_file(d.path / "t.lst"), "old t.lst");
          EXPECT_EQ(read_file(d.path / "t.tex"), "old t.tex");
        }
      }
      EXPECT_GT(stopped, 0) << fault_call_names[call];
    }
  }
}

// An output that is a link to a file not there yet is made through the
// link; when its full name cannot be found, the run still writes it.
TEST(Faults, OutputMadeThroughALink) {
  Streams s;
  Dir d;
  fs::create_symlink("made.qvo", d.path / "link.qvo");
  QvOptions o = options(d.prefix());
  o.obj_file_name = d.prefix() + "link.qvo";
  Outputs clean = run_files(s, o);
  fs::remove(d.path / "made.qvo");
  fault_arm(FAULT_REALPATH, 1, ENOMEM);
  Outputs failed = run_files(s, o);
  EXPECT_TRUE(fault_struck());
  fault_clear();
  EXPECT_EQ(failed, clean);
  EXPECT_EQ(read_file(d.path / "made.qvo"), read_file(d.path / "link.qvo"));
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* job = std::getenv("QVASM_FAULT_JOB")) return run_child(job);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// A descriptor stream without its buffer formats text aside before writing
// it; when even that memory is refused, the loss is kept as a failure.
TEST(Faults, FormattedTextOnAStreamWithoutBuffer) {
  int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  OutStream s;
  s.fd = fd;
  s.name = "/dev/null";
  out_printf(s, "%s", "written straight through");
  EXPECT_TRUE(out_flush(s));
  fault_arm(FAULT_MALLOC, 1, ENOMEM);
  out_printf(s, "%s", "refused");
  EXPECT_TRUE(fault_struck());
  fault_clear();
  EXPECT_FALSE(out_flush(s));
  close(fd);
}
