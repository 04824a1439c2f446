// Streams: the byte buffers through which one assembly reads its source and
// writes its outputs, so that the same core serves files (qvasm) and memory
// (tests, fuzzing, editor tools).
//
// Owns: nothing process-wide; each stream record owns its buffer.
// Touches: the file descriptors it is given (reads or writes them, never
// opens or closes them).
#pragma once
#include <cstddef>
#include <cstring>

#include "arith/arith.h"

// An output. A descriptor stream gathers bytes in a fixed buffer and writes
// them when it is full or flushed; a memory stream (fd -1) keeps everything
// in a buffer that grows.
struct OutStream {
  char* buf = nullptr;
  std::size_t len = 0;  // bytes in buf
  std::size_t cap = 0;
  int fd = -1;
  bool failed = false;         // bytes were lost: a write failed or memory ran out
  const char* name = nullptr;  // for the message about a failed write
};

constexpr std::size_t OUT_FILE_BUFFER = 1 << 16;

// A memory stream, emptied (its buffer is kept for reuse).
void out_init_memory(OutStream& s, const char* name);
// A stream that writes to fd through a buffer of OUT_FILE_BUFFER bytes,
// allocated once and kept for reuse.
void out_init_fd(OutStream& s, int fd, const char* name);
void out_free(OutStream& s);

// Writes n bytes to fd whole, again after an interrupted call; false if
// the descriptor took no more (for every writer of descriptors here).
bool fd_write_all(int fd, const char* p, std::size_t n);

// Writes what a descriptor stream holds; false if anything was ever lost.
bool out_flush(OutStream& s);
// Makes room for n more bytes (a descriptor stream flushes, a memory stream
// grows); false if there is none, and then the bytes are to go elsewhere.
bool out_reserve(OutStream& s, std::size_t n);
void out_bytes_slow(OutStream& s, const void* p, std::size_t n);
void out_printf(OutStream& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline void out_bytes(OutStream& s, const void* p, std::size_t n) {
  if (n <= s.cap - s.len && s.buf) {
    std::memcpy(s.buf + s.len, p, n);
    s.len += n;
    return;
  }
  out_bytes_slow(s, p, n);
}

inline void out_char(OutStream& s, char c) {
  if (s.len < s.cap) {
    s.buf[s.len++] = c;
    return;
  }
  out_bytes_slow(s, &c, 1);
}

inline void out_str(OutStream& s, const char* text) {
  out_bytes(s, text, std::strlen(text));
}

// Room for n more bytes at the end of the buffer, for the caller to fill and
// then count with out_commit; null when the stream cannot give that much
// room at once (n larger than a descriptor stream's buffer, or a memory
// stream that cannot grow).
inline char* out_room(OutStream& s, std::size_t n) {
  if (n <= s.cap - s.len || out_reserve(s, n)) return s.buf + s.len;
  return nullptr;
}

inline void out_commit(OutStream& s, const char* end) {
  s.len = static_cast<std::size_t>(end - s.buf);
}

// Hand formatting for the per-line paths, where formatted output would cost
// more than all the rest of a line. fmt_hex and fmt_decimal write at p and
// return the end; HEX_PAIRS holds the two hexadecimal digits of each byte
// at 2 * byte.
inline constexpr char HEX_PAIRS[] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
    "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
    "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

inline char* fmt_hex(char* p, tetra x, int digits) {  // "%0*x", at most 8 digits
  for (int i = digits - 1; i >= 0; i--) p[i] = HEX_PAIRS[2 * (x & 0xF) + 1], x >>= 4;
  return p + digits;
}
constexpr std::size_t FMT_DECIMAL_MAX = 11;  // "-2147483648"
char* fmt_decimal(char* p, int v);           // "%d"

// Four bytes, most significant first.
inline void out_tetra_be(OutStream& s, tetra x) {
  unsigned char b[4] = {static_cast<unsigned char>(x >> 24), static_cast<unsigned char>(x >> 16),
                        static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)};
  out_bytes(s, b, 4);
}

// The source. A descriptor source reads pieces into its own buffer; a
// memory source hands out its whole text as one piece.
struct InSource {
  int fd = -1;
  const unsigned char* text = nullptr;  // fd -1: the source, not yet handed out
  std::size_t len = 0;
  unsigned char* buf = nullptr;  // the descriptor's read buffer
  bool failed = false;           // a read failed
};

void in_init_memory(InSource& s, const char* text, std::size_t len);
void in_init_fd(InSource& s, int fd);
void in_free(InSource& s);
// The next piece of the source at *data, and its length; 0 at the end of
// the source or after a failed read.
std::size_t in_next(InSource& s, const unsigned char** data);
