// Output and input streams: memory streams that grow, descriptor streams
// that flush in order and report a lost write, and sources read in pieces.
#include "io/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The same pieces for every stream: small and large writes, a tetra, and
// formatted text longer than the room left.
std::string write_pieces(OutStream& s) {
  std::string want;
  for (int k = 0; k < 3000; k++) {
    out_char(s, 'c');
    out_str(s, "text ");
    tetra t = 0x98000001u + static_cast<tetra>(k) * 0x10101u;
    out_tetra_be(s, t);
    want += "ctext ";
    for (int shift = 24; shift >= 0; shift -= 8) want += static_cast<char>(t >> shift);
    if (k % 500 == 0) {
      std::string big(100000 + k, static_cast<char>('a' + k % 26));
      out_bytes(s, big.data(), big.size());
      want += big;
      std::string wide(5000, 'w');
      out_printf(s, "<%s|%d>", wide.c_str(), k);
      want += "<" + wide + "|" + std::to_string(k) + ">";
    }
  }
  return want;
}

TEST(Stream, MemoryStreamKeepsEverythingInOrder) {
  OutStream s;
  out_init_memory(s, "m");
  std::string want = write_pieces(s);
  EXPECT_TRUE(out_flush(s));
  EXPECT_TRUE(std::string(s.buf, s.len) == want);  // too long to show
  // Emptied for reuse, the buffer kept.
  char* kept = s.buf;
  out_init_memory(s, "m");
  EXPECT_EQ(s.len, 0u);
  EXPECT_EQ(s.buf, kept);
  out_str(s, "again");
  EXPECT_EQ(std::string(s.buf, s.len), "again");
  out_free(s);
}

TEST(Stream, MemoryStreamThatCannotGrowMarksTheLoss) {
  OutStream s;
  out_init_memory(s, "m");
  out_str(s, "kept");
  char c = 0;
  volatile std::size_t huge = SIZE_MAX - 10;  // unknown to the compiler
  out_bytes(s, &c, huge);  // refused before anything is read from &c
  EXPECT_TRUE(s.failed);
  EXPECT_FALSE(out_flush(s));
  EXPECT_EQ(std::string(s.buf, s.len), "kept");
  out_free(s);
}

TEST(Stream, HandFormattedNumbersMatchFormattedOutput) {
  const int decimals[] = {0, 1, 9, 10, 99, 100, 999, 1000, 65535, 99999999, 100000000,
                          999999999, 1000000000, INT32_MAX, -1, -9, -10, -100, -1000000000,
                          INT32_MIN};
  for (int v : decimals) {
    char buf[FMT_DECIMAL_MAX];
    std::string got(buf, fmt_decimal(buf, v));
    EXPECT_EQ(got, std::to_string(v));
  }
  const struct {
    tetra x;
    int digits;
    const char* want;
  } hexes[] = {{0, 8, "00000000"}, {0xdeadbeef, 8, "deadbeef"}, {0x1234abcd, 3, "bcd"},
               {0xf, 2, "0f"},     {0xa0, 2, "a0"},           {0x98, 2, "98"}};
  for (const auto& h : hexes) {
    char buf[8];
    EXPECT_EQ(std::string(buf, fmt_hex(buf, h.x, h.digits)), h.want);
  }
  for (int b = 0; b < 256; b++) {
    char want[3];
    std::snprintf(want, sizeof want, "%02x", b);
    EXPECT_EQ(std::string(HEX_PAIRS + 2 * b, 2), want);
  }
}

std::string temp_name() {
  char name[] = "/tmp/qvasm-stream-XXXXXX";
  close(mkstemp(name));
  return name;
}

std::string file_text(const std::string& name) {
  std::string text;
  int fd = open(name.c_str(), O_RDONLY);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Room asked of a stream: a memory stream grows; a descriptor stream
// flushes, and has none for more than its buffer.
TEST(Stream, RoomAtTheEndOfTheBuffer) {
  OutStream m;
  out_init_memory(m, "m");
  char* p = out_room(m, 100000);
  ASSERT_NE(p, nullptr);
  std::memset(p, 'a', 100000);
  out_commit(m, p + 100000);
  EXPECT_EQ(m.len, 100000u);
  out_free(m);

  std::string name = temp_name();
  int fd = open(name.c_str(), O_WRONLY | O_TRUNC);
  OutStream s;
  out_init_fd(s, fd, name.c_str());
  out_str(s, "head ");
  EXPECT_EQ(out_room(s, OUT_FILE_BUFFER + 1), nullptr);
  p = out_room(s, OUT_FILE_BUFFER);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "tail", 4);
  out_commit(s, p + 4);
  EXPECT_TRUE(out_flush(s));
  close(fd);
  EXPECT_EQ(file_text(name), "head tail");
  out_free(s);
  unlink(name.c_str());
}

TEST(Stream, DescriptorStreamWritesEverythingInOrder) {
  std::string name = temp_name();
  int fd = open(name.c_str(), O_WRONLY | O_TRUNC);
  OutStream s;
  out_init_fd(s, fd, name.c_str());
  std::string want = write_pieces(s);
  EXPECT_TRUE(out_flush(s));
  close(fd);
  EXPECT_TRUE(file_text(name) == want);
  out_free(s);
  unlink(name.c_str());
}

// A descriptor stream whose buffer could not be had writes straight
// through: formatted text, empty pieces and all, nothing lost.
TEST(Stream, DescriptorStreamWithoutBufferLosesNothing) {
  std::string name = temp_name();
  int fd = open(name.c_str(), O_WRONLY | O_TRUNC);
  OutStream s;
  s.fd = fd;  // as out_init_fd leaves it when its allocation fails
  s.name = name.c_str();
  std::string want = write_pieces(s);
  out_str(s, "");
  out_printf(s, "%s", "");
  EXPECT_TRUE(out_flush(s));
  close(fd);
  EXPECT_TRUE(file_text(name) == want);
  unlink(name.c_str());
}

TEST(Stream, LostWriteIsKeptAsFailure) {
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  OutStream s;
  out_init_fd(s, fd, "/dev/full");
  out_str(s, "buffered");
  EXPECT_FALSE(s.failed);  // nothing has been written yet
  EXPECT_FALSE(out_flush(s));
  std::string big(OUT_FILE_BUFFER * 2, 'b');
  out_bytes(s, big.data(), big.size());  // larger than the buffer: no room
  EXPECT_FALSE(out_flush(s));
  EXPECT_TRUE(s.failed);
  // A new use of the stream starts without the failure, with its buffer.
  char* kept = s.buf;
  out_init_fd(s, fd, "/dev/full");
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(s.buf, kept);
  close(fd);
  out_free(s);
}

TEST(Stream, SourcePieces) {
  std::string text(200000, 'x');
  for (size_t k = 0; k < text.size(); k += 97) text[k] = static_cast<char>(k % 256);
  const unsigned char* data;

  InSource memory;
  in_init_memory(memory, text.data(), text.size());
  EXPECT_EQ(in_next(memory, &data), text.size());  // one piece, not copied
  EXPECT_EQ(reinterpret_cast<const char*>(data), text.data());
  EXPECT_EQ(in_next(memory, &data), 0u);
  EXPECT_FALSE(memory.failed);

  std::string name = temp_name();
  int out = open(name.c_str(), O_WRONLY);
  ASSERT_EQ(write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(out);
  InSource file;
  int fd = open(name.c_str(), O_RDONLY);
  in_init_fd(file, fd);
  std::string got;
  for (size_t n; (n = in_next(file, &data)) > 0;) got.append(reinterpret_cast<const char*>(data), n);
  EXPECT_TRUE(got == text);
  EXPECT_FALSE(file.failed);
  close(fd);
  unlink(name.c_str());

  // A directory opens but cannot be read.
  fd = open("/tmp", O_RDONLY);
  in_init_fd(file, fd);
  EXPECT_EQ(in_next(file, &data), 0u);
  EXPECT_TRUE(file.failed);
  EXPECT_EQ(in_next(file, &data), 0u);
  close(fd);
  in_free(file);
}

}  // namespace
