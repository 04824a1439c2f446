// One assembly per call: repeated calls in one process give identical
// outputs, a fatal error ends only its own call, memory and files give the
// same bytes, and messages reach a sink as records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"

namespace {

struct Outputs {
  int status;
  std::string object, listing, tex, errors;
};

bool operator==(const Outputs& a, const Outputs& b) {
  return a.status == b.status && a.object == b.object && a.listing == b.listing &&
         a.tex == b.tex && a.errors == b.errors;
}

std::ostream& operator<<(std::ostream& os, const Outputs& o) {
  return os << "status " << o.status << "\n--- errors\n"
            << o.errors << "--- listing\n"
            << o.listing << "--- tex\n"
            << o.tex << "--- object: " << o.object.size() << " bytes\n";
}

// The preamble's time stamp differs from run to run.
std::string masked(std::string object) {
  if (object.size() >= 8) object.replace(4, 4, "TIME");
  return object;
}

std::string text_of(const OutStream& s) {
  return std::string(s.buf ? s.buf : "", s.len);
}

QvOptions options_for(bool expand = false, int size = 0) {
  QvOptions o;
  o.expand = expand;
  o.line_buf_size = size;
  o.src_file_name = "t.qvs";
  o.listing_file_name = "t.lst";
  o.tex_file_name = "t.tex";
  return o;
}

// The streams stay from call to call, as a tool that assembles again and
// again would keep them.
struct Streams {
  OutStream object, listing, tex, errors;
  ~Streams() {
    for (OutStream* s : {&object, &listing, &tex, &errors}) out_free(*s);
  }
};

Outputs run_memory(const std::string& source, const QvOptions& o, Streams& s) {
  out_init_memory(s.errors, nullptr);
  QvIo io;
  io.source = source.data();
  io.source_len = source.size();
  io.object = &s.object;
  io.listing = &s.listing;
  io.tex = &s.tex;
  io.errors = &s.errors;
  int status = qv_assemble(o, io);
  return {status, masked(text_of(s.object)), text_of(s.listing), text_of(s.tex),
          text_of(s.errors)};
}

Outputs run_memory(const std::string& source, const QvOptions& o) {
  Streams s;
  return run_memory(source, o, s);
}

// Registers, a special block, prefixes, line directives, local labels both
// ways, future references, errors, warnings, a long line, a quote that
// leaves the TeX listing inside a string, and undefined symbols. Some of
// the state is set by every start-up anyway, so no source can show that its
// reset is missing: the operation cache (whose cells come back at the same
// places), the reader's file, expand_flag, arith_aux, listing_line_done.
const std::string source_a =
    "% every kind of state\n"
    "        LOC   Data_Segment\n"
    "        GREG  @\n"
    "Buf     OCTA  1F,Main\n"
    "Str     BYTE  \"a;b\",0\n"
    "        LOCAL $40\n"
    "        LOC   #100\n"
    "Main    SETL  $1,10\n"
    "1H      SUB   $1,$1,1\n"
    "        PBP   $1,1B\n"
    "        JMP   2F\n"
    "        LDO   $2,Buf\n"
    "        BSPEC 5\n"
    "        BYTE  1,2,3\n"
    "        ESPEC\n"
    "        PREFIX Inner:\n"
    "Loop    GETA  $3,Loop\n"
    "        PREFIX :\n"
    "2H      TRAP  0,Halt,0\n"
    "# 10 \"other.qvs\"\n"
    "        FOO   1\n"
    "Count   IS    $3\n"
    "        BYTE  '\"'\n"
    "        SWYM  % " +
    std::string(80, 'x') +
    "\n"
    "        JMP   3F\n"
    "        OCTA  Undef\n"
    "        JMP   5F\n"
    "5H      SWYM\n";  // a fix-up node left on the free list

// Other settings (-x, a larger buffer), an undefined Main, a prefix left in
// force, and a special block still open with a byte held at the end.
const std::string source_b =
    "        GREG  #1000\n"
    "        LOC   #2000\n"
    "Start   LDA   $1,#1008\n"
    "        LDA   $2,#123456789\n"
    "# 3 \"b2.qvs\"\n"
    "        PREFIX P:\n"
    "A       IS    5\n"
    "        SWYM  A,:Start\n"
    "        BSPEC 1\n"
    "        BYTE  7";

TEST(Assemble, RepeatedCallsGiveIdenticalOutputs) {
  struct Source {
    const std::string& text;
    QvOptions options;
  };
  const Source a = {source_a, options_for()};
  const Source b = {source_b, options_for(true, 100)};
  for (auto [first, second] : {std::pair{a, b}, std::pair{b, a}}) {
    Streams s;  // reused by all three calls
    Outputs before = run_memory(first.text, first.options, s);
    Outputs other = run_memory(second.text, second.options, s);
    Outputs again = run_memory(first.text, first.options, s);
    EXPECT_EQ(before, again);
    EXPECT_NE(before.object, other.object);
    // Fresh streams for the same source give the same bytes as reused ones.
    EXPECT_EQ(run_memory(first.text, first.options), again);
  }
}

TEST(Assemble, SourcesExerciseWhatTheyClaim) {
  Outputs a = run_memory(source_a, options_for());
  EXPECT_EQ(a.status, 3) << a;  // FOO, 3F, Undef and nothing else
  EXPECT_NE(a.errors.find("unknown operation code `FOO'"), std::string::npos);
  EXPECT_NE(a.errors.find("(say `-b <number>'"), std::string::npos);
  EXPECT_NE(a.errors.find("undefined symbol: Undef"), std::string::npos);
  EXPECT_NE(a.errors.find("undefined local symbol 3F"), std::string::npos);
  EXPECT_NE(a.tex.find("\\symbol{34}"), std::string::npos);
  Outputs b = run_memory(source_b, options_for(true, 100));
  EXPECT_EQ(b.status, 1) << b;  // Main
  EXPECT_EQ(b.errors, "undefined symbol: Main\n(One error was found.)\n");
}

// A fatal error in every phase: start-up, the middle of a line with a
// special block open, the end of the run, a capacity limit.
TEST(Assemble, FatalErrorEndsOnlyItsCall) {
  struct Row {
    const char* what;
    std::string source;
    QvOptions options;
    const char* message;
  };
  QvOptions huge_buffer = options_for(false, INT_MAX);
  QvOptions long_name = options_for();
  long_name.src_file_name = std::string(1021, 'n');
  QvOptions wide = options_for(false, 1100);
  const Row rows[] = {
      {"buffers", source_a, huge_buffer, "No room for the buffers"},
      {"source name", source_a, long_name, "Capacity exceeded: file name longer than 1020 bytes"},
      {"line number", "Main BSPEC 1\n BYTE 1\n# 70000 \"x.qvs\"\n ESPEC\n TETRA 2\n BYTE 3\n",
       options_for(), "I can't deal with line numbers exceeding 65535"},
      {"registers", "Main GREG 0\n LOCAL $254\n BSPEC 1\n BYTE 1\n", options_for(),
       "Danger: Must reduce the number of GREGs by 1"},
      {"directive name", "Main SWYM\n# 1 \"" + std::string(1021, 'a') + "\"\n", wide,
       "Capacity exceeded: file name longer than 1020 bytes"},
  };
  Outputs clean = run_memory(source_a, options_for());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Outputs fatal = run_memory(row.source, row.options);
    EXPECT_EQ(fatal.status, 254);
    EXPECT_NE(fatal.errors.find(std::string(" fatal error: ") + row.message + "\n"),
              std::string::npos)
        << fatal.errors;
    EXPECT_EQ(fatal.errors.find("fatal error"), fatal.errors.rfind("fatal error"));
    EXPECT_EQ(run_memory(source_a, options_for()), clean);
  }
}

TEST(Assemble, StartupFailureLeavesTheMemoryOutputsEmpty) {
  Streams s;
  run_memory(source_a, options_for(), s);
  Outputs fatal = run_memory(source_a, options_for(false, INT_MAX), s);
  EXPECT_EQ(fatal.status, 254);
  EXPECT_EQ(fatal.object, "");
  EXPECT_EQ(fatal.listing, "");
  EXPECT_EQ(fatal.tex, "");
}

struct Record {
  int kind;
  std::string file;
  int line;
  std::string text;
  bool operator==(const Record&) const = default;
};

void PrintTo(const Record& r, std::ostream* os) {
  *os << "{" << r.kind << ", \"" << r.file << "\", " << r.line << ", \"" << r.text << "\"}";
}

void collect(void* context, const DiagRecord& r) {
  static_cast<std::vector<Record>*>(context)->push_back(
      {r.kind, r.file ? r.file : "", r.line, r.text});
}

TEST(Assemble, SinkCollectsRecordsAndTheListingKeepsItsCopies) {
  std::vector<Record> records;
  Streams s;
  QvIo io;
  const std::string source = "Main SETL $1,#10000\n FOO\n JMP 1F\n";
  io.source = source.data();
  io.source_len = source.size();
  io.object = &s.object;
  io.listing = &s.listing;
  io.sink = {collect, &records};  // no error stream at all
  EXPECT_EQ(qv_assemble(options_for(), io), 2);
  const std::vector<Record> want = {
      {DIAG_WARNING, "t.qvs", 1, "YZ field doesn't fit in two bytes"},
      {DIAG_ERROR, "t.qvs", 2, "unknown operation code `FOO'"},
      {DIAG_PLAIN, "", 0, "undefined local symbol 1F\n"},
      {DIAG_PLAIN, "", 0, "(2 errors were found.)\n"},
  };
  EXPECT_EQ(records, want);
  EXPECT_NE(text_of(s.listing).find("************ warning: YZ field doesn't fit in two bytes\n"),
            std::string::npos);
  EXPECT_NE(text_of(s.listing).find("********** error: unknown operation code `FOO'!\n"),
            std::string::npos);
  // Without listings the sink gets the same records.
  std::vector<Record> alone;
  io.listing = nullptr;
  io.sink = {collect, &alone};
  EXPECT_EQ(qv_assemble(options_for(), io), 2);
  EXPECT_EQ(alone, want);
}

// File mode, as qvasm runs, in a directory of its own.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/qvasm-core-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string at(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

// One assembly in file mode, with the files that the options name.
Outputs run_named_files(const QvOptions& o) {
  OutStream errors;
  out_init_memory(errors, nullptr);
  QvIo io;
  io.files = true;
  io.errors = &errors;
  int status = qv_assemble(o, io);
  Outputs out = {status, masked(read_file(o.obj_file_name)), read_file(o.listing_file_name),
                 read_file(o.tex_file_name), text_of(errors)};
  out_free(errors);
  return out;
}

Outputs run_files(const TempDir& dir, const std::string& source_name) {
  QvOptions o = options_for();
  o.src_file_name = source_name;
  o.obj_file_name = dir.at("t.qvo");
  o.listing_file_name = dir.at("t.lst");
  o.tex_file_name = dir.at("t.tex");
  return run_named_files(o);
}

// The same source named the same, read from memory.
Outputs run_memory_as(const std::string& source, const std::string& name, const TempDir& dir) {
  QvOptions o = options_for();
  o.src_file_name = name;
  o.obj_file_name = dir.at("t.qvo");
  o.listing_file_name = dir.at("t.lst");
  o.tex_file_name = dir.at("t.tex");
  return run_memory(source, o);
}

// The line reader's edges: a long line that crosses pieces of the file, a
// NUL byte, a carriage return, a last line without a newline.
std::vector<std::string> reader_sources() {
  std::string long_line = "% " + std::string(70000, 'y') + "\n";
  return {
      source_a,
      source_b,
      "Main SWYM\n" + long_line + " BYTE 1\n" + long_line + long_line + " BYTE 2",
      std::string("Main BYTE 1\0 junk\n BYTE 2\r\n", 26) + std::string(65530, '%') + "\n BYTE 3",
      "Main SWYM\n\n\n",
      "",
  };
}

TEST(Assemble, FilesAndMemoryGiveTheSameBytes) {
  for (const std::string& source : reader_sources()) {
    SCOPED_TRACE(source.substr(0, 40));
    TempDir dir;
    std::string name = dir.at("t.qvs");
    write_file(name, source);
    EXPECT_EQ(run_files(dir, name), run_memory_as(source, name, dir));
  }
}

// Through a pipe the source arrives in small pieces of varying length.
TEST(Assemble, SourceThroughAPipeReadsAsFromMemory) {
  for (const std::string& source : reader_sources()) {
    SCOPED_TRACE(source.substr(0, 40));
    TempDir dir;
    std::string name = dir.at("t.qvs");
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    std::thread writer([&] {
      int fd = open(name.c_str(), O_WRONLY);
      size_t step = 1;
      for (size_t at = 0; at < source.size(); at += step, step = step % 7 + 1) {
        size_t n = std::min(step, source.size() - at);
        ASSERT_EQ(write(fd, source.data() + at, n), static_cast<ssize_t>(n));
        if (at < 4000) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      close(fd);
    });
    Outputs piped = run_files(dir, name);
    writer.join();
    EXPECT_EQ(piped, run_memory_as(source, name, dir));
  }
}

// Outputs on another file system than the source, one of them there
// already: the guards compare devices, not only inode numbers, and refuse
// nothing.
TEST(Assemble, OutputsOnAnotherFileSystem) {
  TempDir dir;
  char other[] = "/dev/shm/qvasm-core-XXXXXX";
  struct stat here, there;
  if (!mkdtemp(other) || stat(dir.path.c_str(), &here) != 0 || stat(other, &there) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  std::string name = dir.at("t.qvs");
  write_file(name, source_a);
  QvOptions o = options_for();
  o.src_file_name = name;
  o.obj_file_name = std::string(other) + "/t.qvo";
  o.listing_file_name = std::string(other) + "/t.lst";
  o.tex_file_name = dir.at("t.tex");
  write_file(o.obj_file_name, "old");
  Outputs got = run_named_files(o);
  std::system(("rm -rf '" + std::string(other) + "'").c_str());
  EXPECT_EQ(got, run_memory(source_a, o));
}

}  // namespace
