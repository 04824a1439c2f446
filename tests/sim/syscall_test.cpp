// The file system calls on real files in a scratch directory: the results
// for success, end of file and error, what is stored in memory (and what is
// left alone), and the host files and descriptors afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "sim/sim.h"

namespace {

using sim::u64;

// These values go to sim_syscall as y, so their order matters: FOPEN is 1 and the rest follow by
// one, up to FTELL at 10.
enum : int {
  FOPEN = 1, FCLOSE, FREAD, FGETS, FGETWS, FWRITE, FPUTS, FPUTWS, FSEEK, FTELL
};
// Modes run from 0 to 4, which makes 5 the first value that Fopen must refuse.
enum : u64 { TEXT_READ, TEXT_WRITE, BINARY_READ, BINARY_WRITE, BINARY_READ_WRITE };

// Results are unsigned 64-bit values, so a negative one is written by wrapping below 0: neg(1) is
// 2^64 - 1.
constexpr u64 neg(u64 n) { return 0 - n; }
// BLOCK holds the two parameters of a call. A name of 2^16 bytes at NAME runs 0x1000 bytes past
// the start of BUF, so BUF must be filled again after such a name.
constexpr u64 BLOCK = sim::DATA_SEGMENT + 0x100;
constexpr u64 NAME = sim::DATA_SEGMENT + 0x1000;
constexpr u64 BUF = sim::DATA_SEGMENT + 0x10000;
constexpr u64 TWO32 = u64{1} << 32;

// The directory iterator holds a descriptor of its own, which is counted too. Only differences
// between two calls mean anything.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct Syscall : ::testing::Test {
  std::string dir;
  std::unique_ptr<sim::Sim> s = std::make_unique<sim::Sim>();

  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
    // array.
    char t[] = "/tmp/qvsim_syscall_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override {
    // Tests may end with handles still open. They are closed here before their directory goes.
    sim::sim_close_all(*s);
    std::filesystem::remove_all(dir);
  }

  std::string path(const std::string& name) const { return dir + "/" + name; }
  // The temporary stream is destroyed at the end of the statement, so the bytes are on the host
  // before the next line runs. An existing file is replaced.
  void make_file(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  // Reads through a separate stream, so it sees just what the simulator has already flushed. A
  // missing file gives an empty string.
  std::string file(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The address wraps modulo 2^64, so a store may run over the top of memory to 0. The cast keeps
  // a byte such as EE from being sign-extended.
  void store(u64 a, const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
      sim::mem_store1(*s, a + i, static_cast<unsigned char>(bytes[i]));
  }
  std::string load(u64 a, std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) r.push_back(static_cast<char>(sim::mem_load1(*s, a + i)));
    return r;
  }
  // EE marks bytes that a call has not stored into. The tests compare a few bytes past the
  // expected data to catch stray stores.
  void fill(u64 a, std::size_t n) { store(a, std::string(n, '\xEE')); }

  // What r255 means depends on y: a block address, the address of a string for Fputs and Fputws,
  // or the offset for Fseek.
  u64 call(int y, int z, u64 r255) { return sim::sim_syscall(*s, y, z, r255); }
  // The parameters are two consecutive 8-byte values. Each use overwrites the block left by the
  // previous one.
  u64 with_block(int y, int z, u64 p0, u64 p1, u64 block = BLOCK) {
    sim::mem_store8(*s, block, p0);
    sim::mem_store8(*s, block + 8, p1);
    return call(y, z, block);
  }
  u64 open(int h, const std::string& name, u64 mode, u64 at = NAME) {
    store(at, name + '\0');
    return with_block(FOPEN, h, at, mode);
  }
  // Gives 0 when all bytes arrive, otherwise the count read minus size: 4 of 10 gives -6. A
  // refused read gives -1 - size, which tells it apart from reading nothing.
  u64 read(int h, u64 size, u64 b = BUF) { return with_block(FREAD, h, b, size); }
  // Gives 0 when everything is written, otherwise the count written minus the size. The bytes are
  // stored at b first, so the default replaces what BUF held.
  u64 write(int h, const std::string& bytes, u64 b = BUF) {
    store(b, bytes);
    return with_block(FWRITE, h, b, bytes.size());
  }
  // The string address is passed directly, without a block. The result is the number of bytes
  // before the zero, or -1.
  u64 puts(int h, const std::string& str, u64 a = BUF) {
    store(a, str + '\0');
    return call(FPUTS, h, a);
  }
};

TEST_F(Syscall, FailedFopenLeavesHandleClosed) {
  make_file("a", "abc");
  std::filesystem::create_directory(path("d"));
  struct Case {
    const char* what;
    std::string name;
    u64 mode;
  };
  const Case cases[] = {
      {"missing, TextRead", path("missing"), TEXT_READ},
      {"missing, BinaryRead", path("missing"), BINARY_READ},
      {"missing directory, write", path("no/such"), BINARY_WRITE},
      {"mode 5", path("a"), 5},
      {"mode 2^63", path("a"), u64{1} << 63},
      {"a directory", path("d"), TEXT_READ},
      {"empty name", "", TEXT_READ},
      {"no zero byte in 2^16 bytes", std::string(1 << 16, 'x'), TEXT_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Handle 3 starts out open in each case, so the checks below show that a failed Fopen also
    // closes the earlier file.
    ASSERT_EQ(open(3, path("a"), TEXT_READ), 0u);
    store(NAME, std::string(c.name) + '\0');
    if (c.name.size() == 1u << 16) store(NAME + c.name.size(), "y");  // no terminator
    // Calling open() here would store the terminator again and spoil the case without a zero byte.
    EXPECT_EQ(with_block(FOPEN, 3, NAME, c.mode), neg(1));
    EXPECT_EQ(call(FTELL, 3, 0), neg(1));
    EXPECT_EQ(call(FCLOSE, 3, 0), neg(1));
  }
  EXPECT_EQ(file("a"), "abc");  // a bad mode did not truncate it
}

TEST_F(Syscall, FopenOverOpenHandleClosesTheOldFile) {
  make_file("a", "abc");
  int before = open_descriptors();
  ASSERT_EQ(open(3, path("a"), BINARY_READ), 0u);
  // No Fclose comes first: Fopen itself must release the file behind handle 3, or the descriptor
  // count at the end would be one too high.
  ASSERT_EQ(open(3, path("b"), BINARY_WRITE), 0u);
  EXPECT_EQ(read(3, 2), neg(1) - 2);  // now write-only
  EXPECT_EQ(write(3, "xy"), 0u);
  EXPECT_EQ(file("b"), "xy");
  EXPECT_EQ(call(FCLOSE, 3, 0), 0u);
  EXPECT_EQ(call(FCLOSE, 3, 0), neg(1));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(file("a"), "abc");
}

TEST_F(Syscall, NamesAndBlocksAtAnyAddress) {
  make_file("a", "data");
  // The name wraps from the top of the address space to 0; the block sits at
  // a negative address with low bits that must be ignored.
  u64 at = ~u64{0} - 2;
  store(at, path("a") + '\0');
  u64 block = ~u64{0} - 0x3F;
  sim::mem_store8(*s, block, at);
  sim::mem_store8(*s, block + 8, BINARY_READ);
  // The block is at 2^64 - 64, a multiple of 8, so adding 5 changes just the three low bits.
  EXPECT_EQ(call(FOPEN, 4, block + 5), 0u);
  EXPECT_EQ(with_block(FREAD, 4, BUF, 4, block), 0u);
  EXPECT_EQ(load(BUF, 4), "data");
}

TEST_F(Syscall, FreadResults) {
  make_file("a", "abcd");
  ASSERT_EQ(open(3, path("a"), TEXT_READ), 0u);
  fill(BUF, 16);
  // The block is stored by hand because with_block would pass on the same address it stores to,
  // and this call needs BLOCK + 7.
  sim::mem_store8(*s, BLOCK, BUF);
  sim::mem_store8(*s, BLOCK + 8, 10);
  EXPECT_EQ(call(FREAD, 3, BLOCK + 7), neg(6));  // 4 of 10
  EXPECT_EQ(load(BUF, 16), "abcd" + std::string(12, '\xEE'));
  EXPECT_EQ(read(3, 10), neg(10));  // at end: nothing
  EXPECT_EQ(read(3, 0), 0u);

  ASSERT_EQ(call(FSEEK, 3, 1), 0u);
  // A size of 2^32 or more is refused before anything is read: the position stays at 1 and the
  // buffer is unchanged.
  EXPECT_EQ(read(3, TWO32), neg(1) - TWO32);
  EXPECT_EQ(read(3, ~u64{0}), 0u);  // -1 - (2^64 - 1) wraps to 0, still refused
  EXPECT_EQ(call(FTELL, 3, 0), 1u);
  EXPECT_EQ(load(BUF, 16), "abcd" + std::string(12, '\xEE'));

  ASSERT_EQ(open(5, path("w"), TEXT_WRITE), 0u);
  // Handle 5 is write-only, so the read is refused: -1 - 10 is -11.
  EXPECT_EQ(read(5, 10), neg(11));
  EXPECT_EQ(load(BUF, 16), "abcd" + std::string(12, '\xEE'));
}

TEST_F(Syscall, LargeTransfersAcrossChunksPagesAndZero) {
  std::string big(200003, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes, so a misplaced chunk shows
  // up: byte 0 is 0, but byte 256 is 1792 + 1, which is 1 modulo 256.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  make_file("big", big);
  // The first 100001 bytes lie below 2^64 and the other 100002 start at address 0.
  u64 b = ~u64{0} - 100000;  // crosses from negative addresses to 0
  ASSERT_EQ(open(3, path("big"), BINARY_READ), 0u);
  EXPECT_EQ(read(3, big.size(), b), 0u);
  EXPECT_EQ(load(b, big.size()), big);
  ASSERT_EQ(open(4, path("copy"), BINARY_WRITE), 0u);
  // write() would store the bytes again. This call sends what the Fread above put in memory.
  EXPECT_EQ(with_block(FWRITE, 4, b, big.size()), 0u);
  EXPECT_EQ(file("copy"), big);
}

// One Fgets or Fgetws call and the buffer it must leave behind.
struct LineStep {
  // Counts characters, or wydes for Fgetws, including the terminator: size 4 leaves room for 3.
  u64 size;
  u64 result;
  std::string buffer;  // the first 12 bytes at BUF, EE where nothing went
};

TEST_F(Syscall, FgetsSequence) {
  make_file("a", "hello\nworld");
  ASSERT_EQ(open(3, path("a"), TEXT_READ), 0u);
  // The steps share one file position, so their order matters. Refused sizes consume nothing,
  // which is why the size 4 step still starts at "hel".
  const LineStep steps[] = {
      {0, neg(1), std::string(12, '\xEE')},
      {1, 0, std::string(1, '\0') + std::string(11, '\xEE')},
      {TWO32, neg(1), std::string(12, '\xEE')},
      {4, 3, std::string("hel\0", 4) + std::string(8, '\xEE')},       // longer than the buffer
      {100, 3, std::string("lo\n\0", 4) + std::string(8, '\xEE')},    // newline kept
      {100, 5, std::string("world\0", 6) + std::string(6, '\xEE')},   // end of file ends it
      {100, neg(1), std::string(1, '\0') + std::string(11, '\xEE')},  // only the zero byte
  };
  for (const LineStep& st : steps) {
    SCOPED_TRACE(st.size);
    fill(BUF, 12);
    EXPECT_EQ(with_block(FGETS, 3, BUF, st.size), st.result);
    EXPECT_EQ(load(BUF, 12), st.buffer);
  }
  ASSERT_EQ(open(4, path("w"), BINARY_WRITE), 0u);
  fill(BUF, 12);
  // A write-only handle leaves the buffer alone, whereas end of file stores a terminator.
  EXPECT_EQ(with_block(FGETS, 4, BUF, 100), neg(1));
  EXPECT_EQ(load(BUF, 12), std::string(12, '\xEE'));
}

TEST_F(Syscall, FgetwsSequence) {
  // Wydes 0041, 0A00 (no newline), 000A | 0042 0043 0044 | one odd byte.
  make_file("a", std::string("\0A\n\0\0\n\0B\0C\0D\x7F", 13));
  ASSERT_EQ(open(3, path("a"), BINARY_READ), 0u);
  // Results count wydes, not bytes: a result of 3 means 6 bytes of text and a 2-byte terminator.
  const LineStep steps[] = {
      {0, neg(1), std::string(12, '\xEE')},
      {1, 0, std::string(2, '\0') + std::string(10, '\xEE')},
      {TWO32, neg(1), std::string(12, '\xEE')},
      {100, 3, std::string("\0A\n\0\0\n\0\0", 8) + std::string(4, '\xEE')},
      {3, 2, std::string("\0B\0C\0\0", 6) + std::string(6, '\xEE')},
      {100, 1, std::string("\0D\0\0", 4) + std::string(8, '\xEE')},  // 7F dropped
      {100, neg(1), std::string(2, '\0') + std::string(10, '\xEE')},
  };
  for (const LineStep& st : steps) {
    SCOPED_TRACE(st.size);
    fill(BUF, 12);
    EXPECT_EQ(with_block(FGETWS, 3, BUF + 1, st.size), st.result);  // rounded down to BUF
    EXPECT_EQ(load(BUF, 12), st.buffer);
  }
  make_file("odd", "\x01");
  ASSERT_EQ(open(4, path("odd"), BINARY_READ), 0u);
  fill(BUF, 4);
  // A lone byte makes no wyde, so this counts as end of file: just the zero wyde is stored.
  EXPECT_EQ(with_block(FGETWS, 4, BUF, 10), neg(1));
  EXPECT_EQ(load(BUF, 4), std::string(2, '\0') + "\xEE\xEE");
}

// An end of file is not remembered: a later call asks the host again, so a
// growing file (or a terminal after its end-of-file key) can be read on.
TEST_F(Syscall, ReadAfterEndOfFileSeesNewData) {
  make_file("g", "one\n");
  ASSERT_EQ(open(3, path("g"), TEXT_READ), 0u);
  EXPECT_EQ(with_block(FGETS, 3, BUF, 10), 4u);
  EXPECT_EQ(with_block(FGETS, 3, BUF, 10), neg(1));
  std::ofstream(path("g"), std::ios::binary | std::ios::app) << "two\n";
  EXPECT_EQ(with_block(FGETS, 3, BUF, 10), 4u);
  EXPECT_EQ(load(BUF, 5), std::string("two\n\0", 5));
  EXPECT_EQ(read(3, 4), neg(4));
  std::ofstream(path("g"), std::ios::binary | std::ios::app) << "3";
  // One new byte of the four asked for: 1 - 4 is -3.
  EXPECT_EQ(read(3, 4), neg(3));
}

TEST_F(Syscall, FwriteResults) {
  ASSERT_EQ(open(3, path("w"), BINARY_WRITE), 0u);
  EXPECT_EQ(write(3, "hello"), 0u);
  EXPECT_EQ(file("w"), "hello");  // flushed by the call
  EXPECT_EQ(with_block(FWRITE, 3, BUF, 0), 0u);
  EXPECT_EQ(with_block(FWRITE, 3, BUF, TWO32), neg(TWO32));
  EXPECT_EQ(file("w"), "hello");
  make_file("r", "abc");
  ASSERT_EQ(open(4, path("r"), TEXT_READ), 0u);
  EXPECT_EQ(write(4, "xyz12"), neg(5));
  EXPECT_EQ(file("r"), "abc");
  // Memory never stored into reads as zeros, and a write of it makes no page.
  sim::u64 pages = sim::mem_bytes_touched(*s);
  EXPECT_EQ(with_block(FWRITE, 3, 0x3000000000000000, 5000), 0u);
  EXPECT_EQ(file("w"), "hello" + std::string(5000, '\0'));
  EXPECT_EQ(sim::mem_bytes_touched(*s), pages);
}

TEST_F(Syscall, HostWriteFailure) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(open(3, "/dev/full", BINARY_WRITE), 0u);
  // The device accepts the open and fails when bytes are written out. The result is right only if
  // the flush is checked as well as the buffered write.
  EXPECT_EQ(write(3, "hello"), neg(5));  // none of it reached the host
  EXPECT_EQ(puts(3, "abc"), neg(1));
  store(BUF, std::string("\0A\0\0", 4));
  EXPECT_EQ(call(FPUTWS, 3, BUF), neg(1));
}

TEST_F(Syscall, SeekOnPipeFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* r = fdopen(fds[0], "rb");
  std::FILE* w = fdopen(fds[1], "wb");
  ASSERT_TRUE(r && w);
  sim::sim_open_standard(*s, r, w, nullptr);
  EXPECT_EQ(s->handles[2].file, nullptr);
  // This must come before the read below, which would otherwise wait forever on an empty pipe.
  EXPECT_EQ(puts(1, "piped"), 5u);
  EXPECT_EQ(call(FSEEK, 1, 0), neg(1));
  EXPECT_EQ(call(FTELL, 0, 0), neg(1));
  EXPECT_EQ(read(0, 5), 0u);  // the flush put the bytes in the pipe
  EXPECT_EQ(load(BUF, 5), "piped");
  // This detaches the two streams without closing them, so the test closes them itself, once no
  // handle refers to them.
  sim::sim_close_all(*s);
  std::fclose(r);
  std::fclose(w);
}

TEST_F(Syscall, FputsAndFputwsCounts) {
  ASSERT_EQ(open(3, path("w"), TEXT_WRITE), 0u);
  EXPECT_EQ(puts(3, "abc"), 3u);
  EXPECT_EQ(puts(3, ""), 0u);
  // Longer than the 2^16 bytes allowed for a file name: Fputs has no such limit.
  std::string longer(70000, 'q');
  EXPECT_EQ(puts(3, longer), 70000u);
  EXPECT_EQ(file("w"), "abc" + longer);

  ASSERT_EQ(open(4, path("ws"), BINARY_WRITE), 0u);
  // Wydes 0100, 0041, 0000: a zero byte ends a string but not a wyde string.
  store(BUF, std::string("\x01\0\0A\0\0", 6));
  EXPECT_EQ(call(FPUTWS, 4, BUF + 1), 2u);  // rounded down to BUF
  EXPECT_EQ(call(FPUTS, 4, BUF), 1u);
  EXPECT_EQ(call(FPUTWS, 4, BUF + 4), 0u);
  // Four bytes come from the first Fputws, one from Fputs and none from the last call.
  EXPECT_EQ(file("ws"), std::string("\x01\0\0A\x01", 5));

  make_file("r", "");
  ASSERT_EQ(open(5, path("r"), BINARY_READ), 0u);
  EXPECT_EQ(call(FPUTS, 5, BUF), neg(1));
  EXPECT_EQ(call(FPUTWS, 5, BUF), neg(1));
}

TEST_F(Syscall, FseekAndFtell) {
  make_file("a", "0123456789");
  ASSERT_EQ(open(3, path("a"), BINARY_READ), 0u);
  EXPECT_EQ(call(FTELL, 3, 0), 0u);
  EXPECT_EQ(call(FSEEK, 3, 3), 0u);
  EXPECT_EQ(call(FTELL, 3, 0), 3u);
  EXPECT_EQ(read(3, 2), 0u);
  EXPECT_EQ(load(BUF, 2), "34");
  EXPECT_EQ(call(FTELL, 3, 0), 5u);
  EXPECT_EQ(call(FSEEK, 3, neg(1)), 0u);  // the end
  EXPECT_EQ(call(FTELL, 3, 0), 10u);
  EXPECT_EQ(call(FSEEK, 3, neg(3)), 0u);  // end - 3 + 1
  EXPECT_EQ(call(FTELL, 3, 0), 8u);
  EXPECT_EQ(read(3, 2), 0u);
  EXPECT_EQ(load(BUF, 2), "89");
  // The target would be 10 - 12 + 1, which is -1. The refused seek leaves the position at 10.
  EXPECT_EQ(call(FSEEK, 3, neg(12)), neg(1));  // before the start
  EXPECT_EQ(call(FTELL, 3, 0), 10u);
  u64 far = (u64{1} << 33) + 5;  // beyond 32 bits
  EXPECT_EQ(call(FSEEK, 3, far), 0u);
  EXPECT_EQ(call(FTELL, 3, 0), far);
  // Seeking past the end is allowed, and a read there finds nothing: 0 - 1 is -1. A refusal would
  // give -2.
  EXPECT_EQ(read(3, 1), neg(1));
}

TEST_F(Syscall, TextAndBinaryModesAlike) {
  // These are bytes a text mode might change or stop at: CR LF, a zero byte and 1A.
  const std::string bytes("a\r\nb\n\0\x1A", 7);
  for (u64 wmode : {TEXT_WRITE, BINARY_WRITE}) {
    for (u64 rmode : {TEXT_READ, BINARY_READ}) {
      SCOPED_TRACE(wmode * 10 + rmode);
      ASSERT_EQ(open(3, path("t"), wmode), 0u);
      EXPECT_EQ(write(3, bytes), 0u);
      EXPECT_EQ(file("t"), bytes);
      ASSERT_EQ(open(3, path("t"), rmode), 0u);
      fill(BUF, 8);
      // Asking for 8 when the file has 7 gives -1 and shows that no byte was added.
      EXPECT_EQ(read(3, 8), neg(1));
      EXPECT_EQ(load(BUF, 8), bytes + '\xEE');
    }
  }
}

TEST_F(Syscall, BinaryReadWriteTruncatesAndSwitchesDirection) {
  make_file("rw", "abcdefgh");
  ASSERT_EQ(open(3, path("rw"), BINARY_READ_WRITE), 0u);
  EXPECT_EQ(file("rw"), "");
  EXPECT_EQ(write(3, "hello"), 0u);
  EXPECT_EQ(read(3, 3), neg(3));  // right after the write: at the end
  ASSERT_EQ(call(FSEEK, 3, 0), 0u);
  EXPECT_EQ(read(3, 2), 0u);
  EXPECT_EQ(load(BUF, 2), "he");
  // C streams need a seek or flush between reading and writing. The program makes no such call
  // here, so the simulator has to handle the switch.
  EXPECT_EQ(write(3, "XY"), 0u);  // a write after a read, at position 2
  fill(BUF, 4);
  EXPECT_EQ(with_block(FGETS, 3, BUF, 4), 1u);  // a read after a write
  EXPECT_EQ(load(BUF, 4), std::string("o\0\xEE\xEE", 4));
  EXPECT_EQ(call(FTELL, 3, 0), 5u);
  EXPECT_EQ(puts(3, "!"), 1u);
  EXPECT_EQ(file("rw"), "heXYo!");
}

TEST_F(Syscall, HandlesReusedAfterFclose) {
  make_file("b", "second");
  int before = open_descriptors();
  // In the second round the write mode truncates "a", so the final check sees "first" once.
  for (int h : {9, 255}) {
    SCOPED_TRACE(h);
    ASSERT_EQ(open(h, path("a"), TEXT_WRITE), 0u);
    EXPECT_EQ(puts(h, "first"), 5u);
    EXPECT_EQ(call(FCLOSE, h, 0), 0u);
    EXPECT_EQ(call(FCLOSE, h, 0), neg(1));
    ASSERT_EQ(open(h, path("b"), TEXT_READ), 0u);
    EXPECT_EQ(read(h, 6), 0u);
    EXPECT_EQ(load(BUF, 6), "second");
    EXPECT_EQ(call(FCLOSE, h, 0), 0u);
  }
  EXPECT_EQ(file("a"), "first");
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Syscall, ClosedHandleChangesNothing) {
  struct Case {
    int y;
    u64 result;
  };
  const Case cases[] = {
      {FCLOSE, neg(1)},     {FREAD, neg(1) - 10}, {FGETS, neg(1)},
      {FGETWS, neg(1)},     {FWRITE, neg(10)},    {FPUTS, neg(1)},
      {FPUTWS, neg(1)},     {FSEEK, neg(1)},      {FTELL, neg(1)},
  };
  store(BUF, "some text");
  sim::mem_store8(*s, BLOCK, BUF);
  sim::mem_store8(*s, BLOCK + 8, 10);
  // Taken after the stores above, so any later growth would come from the calls under test.
  u64 touched = sim::mem_bytes_touched(*s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    EXPECT_EQ(call(c.y, 7, c.y == FPUTS || c.y == FPUTWS ? BUF : BLOCK), c.result);
    EXPECT_EQ(load(BUF, 10), std::string("some text\0", 10));
    EXPECT_EQ(sim::mem_bytes_touched(*s), touched);
    EXPECT_EQ(s->handles[7].file, nullptr);
  }
}

TEST_F(Syscall, StandardHandlesAreDetachedNotClosed) {
  make_file("in", "typed\n");
  std::FILE* in = std::fopen(path("in").c_str(), "rb");
  std::FILE* out = std::fopen(path("out").c_str(), "wb");
  std::FILE* err = std::fopen(path("err").c_str(), "wb");
  ASSERT_TRUE(in && out && err);
  // Counted with the three host streams open. The count after sim_close_all must match: the
  // program's own files closed, these three not.
  int host_descriptors = open_descriptors();
  sim::sim_open_standard(*s, in, out, err);

  EXPECT_EQ(write(0, "12345"), neg(5));
  EXPECT_EQ(read(1, 3), neg(4));
  EXPECT_EQ(puts(1, "out "), 4u);
  EXPECT_EQ(puts(2, "err "), 4u);
  EXPECT_EQ(write(1, "more"), 0u);
  // Each call's bytes are on the host already, in call order.
  EXPECT_EQ(file("out"), "out more");
  EXPECT_EQ(file("err"), "err ");
  EXPECT_EQ(with_block(FGETS, 0, BUF, 3), 2u);
  EXPECT_EQ(load(BUF, 3), std::string("ty\0", 3));

  // Closing handle 1 cuts it off from the program, but the host's stream stays usable, as the
  // fputs near the end shows.
  EXPECT_EQ(call(FCLOSE, 1, 0), 0u);
  EXPECT_EQ(puts(1, "lost"), neg(1));
  make_file("other", "XY");
  ASSERT_EQ(open(0, path("other"), TEXT_READ), 0u);  // detaches in
  EXPECT_EQ(read(0, 2), 0u);
  EXPECT_EQ(load(BUF, 2), "XY");
  ASSERT_EQ(open(2, path("err2"), TEXT_WRITE), 0u);
  EXPECT_EQ(puts(2, "e2"), 2u);

  sim::sim_close_all(*s);
  for (const sim::Handle& h : s->handles) EXPECT_EQ(h.file, nullptr);
  ASSERT_EQ(open_descriptors(), host_descriptors);
  EXPECT_EQ(file("err2"), "e2");
  // The host streams are still open and where the program left them.
  EXPECT_EQ(std::getc(in), 'p');
  EXPECT_GE(std::fputs(" host", out), 0);
  EXPECT_EQ(std::fclose(in), 0);
  EXPECT_EQ(std::fclose(out), 0);
  EXPECT_EQ(std::fclose(err), 0);
  EXPECT_EQ(file("out"), "out more host");
}

}  // namespace
