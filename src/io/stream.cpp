// Output and input streams over descriptors and memory.
#include "io/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Buffers output on its way to a descriptor or into growing memory, and hands out input piece by
// piece. Writes that do not fit the free room go through out_reserve, which empties a descriptor
// stream's buffer or enlarges a memory stream's. A loss sets failed, which stays set until the
// stream is initialised again, so callers can check once at the end. Bytes still held by a
// descriptor stream reach it only through out_flush; out_free drops them.
constexpr std::size_t IN_FILE_BUFFER = 1 << 16;
constexpr std::size_t MEMORY_FIRST_BUFFER = 1 << 12;

void out_init_memory(OutStream& s, const char* name) {
  s.fd = -1;
  s.len = 0;
  s.failed = false;
  s.name = name;
}

void out_init_fd(OutStream& s, int fd, const char* name) {
  // A buffer left from memory use may have another size, and cap must match the allocation.
  if (s.cap != OUT_FILE_BUFFER) out_free(s);
  // Without a buffer every write goes straight to the descriptor.
  if (!s.buf) s.buf = static_cast<char*>(std::malloc(OUT_FILE_BUFFER));
  s.cap = s.buf ? OUT_FILE_BUFFER : 0;
  s.len = 0;
  s.fd = fd;
  s.failed = false;
  s.name = name;
}

void out_free(OutStream& s) {
  std::free(s.buf);
  s = OutStream{};
}

bool fd_write_all(int fd, const char* p, std::size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    // An interrupted call wrote nothing, so the same bytes are tried again; a short write instead
    // advances p and n below.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

static void write_all(OutStream& s, const char* p, std::size_t n) {
  // After one failure nothing more is written, so the output ends at the gap rather than
  // continuing past it.
  if (!s.failed && !fd_write_all(s.fd, p, n)) s.failed = true;
}

bool out_flush(OutStream& s) {
  if (s.fd >= 0) {
    write_all(s, s.buf, s.len);
    s.len = 0;
  }
  return !s.failed;
}

static bool grow(OutStream& s, std::size_t n) {
  std::size_t cap = s.cap ? s.cap : MEMORY_FIRST_BUFFER;
  // Doubles until n fits behind len: with len 4000 and n 5000, 4096 leaves 96, 8192 leaves 4192,
  // and 16384 is enough.
  while (cap - s.len < n) {
    if (cap > SIZE_MAX / 2) return false;
    cap *= 2;
  }
  char* b = static_cast<char*>(std::realloc(s.buf, cap));
  // The old buffer and its contents stay valid when realloc fails.
  if (!b) return false;
  s.buf = b;
  s.cap = cap;
  return true;
}

bool out_reserve(OutStream& s, std::size_t n) {
  if (s.fd >= 0) {
    out_flush(s);
    return n <= s.cap;
  }
  if (grow(s, n)) return true;
  s.failed = true;
  return false;
}

void out_bytes_slow(OutStream& s, const void* p, std::size_t n) {
  if (n == 0) return;  // a stream may have no buffer to copy nothing into
  const char* c = static_cast<const char*>(p);
  if (out_reserve(s, n)) {
    std::memcpy(s.buf + s.len, c, n);
    s.len += n;
  } else if (s.fd >= 0) {
    write_all(s, c, n);  // larger than the whole buffer
  }
}

void out_printf(OutStream& s, const char* format, ...) {
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  std::size_t room = s.cap - s.len;
  int n = std::vsnprintf(s.buf ? s.buf + s.len : nullptr, room, format, ap);
  va_end(ap);
  // Text that was cut short lies beyond len and is never counted; equality also fails, since the
  // terminating null needs a byte.
  if (n >= 0 && static_cast<std::size_t>(n) < room) {
    // The null is not counted, so the next write overwrites it.
    s.len += static_cast<std::size_t>(n);
  } else if (n >= 0 && out_reserve(s, static_cast<std::size_t>(n) + 1)) {
    std::vsnprintf(s.buf + s.len, s.cap - s.len, format, again);
    s.len += static_cast<std::size_t>(n);
  } else if (n >= 0 && s.fd >= 0) {
    // Longer than the whole buffer, or no buffer at all: format aside and
    // write straight through.
    char* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
    if (text) {
      std::vsnprintf(text, static_cast<std::size_t>(n) + 1, format, again);
      // out_reserve has already flushed the earlier bytes, so the order holds.
      write_all(s, text, static_cast<std::size_t>(n));
      std::free(text);
    } else {
      s.failed = true;
    }
  }
  va_end(again);
}

// Two digits at a time, from a table of the pairs 00 to 99.
static constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* fmt_decimal(char* p, int v) {
  // Unsigned negation also handles -2147483648, whose magnitude no int can hold.
  unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  if (v < 0) *p++ = '-';
  int digits = 1;
  // Stopping at 10 digits keeps a wrapped bound from being compared.
  for (unsigned bound = 10; digits < 10 && u >= bound; bound *= 10) digits++;
  char* end = p + digits;
  char* q = end;
  // Fills from the right: 1234 stores 34, then leaves 12 for the last step. No null is added.
  while (u >= 100) {
    unsigned pair = u % 100;
    u /= 100;
    q -= 2;
    std::memcpy(q, DIGIT_PAIRS + 2 * pair, 2);
  }
  if (u >= 10) {
    std::memcpy(q - 2, DIGIT_PAIRS + 2 * u, 2);
  } else {
    q[-1] = static_cast<char>('0' + u);
  }
  return end;
}

void in_init_memory(InSource& s, const char* text, std::size_t len) {
  s.fd = -1;
  s.text = reinterpret_cast<const unsigned char*>(text);
  s.len = len;
  s.failed = false;
}

void in_init_fd(InSource& s, int fd) {
  if (!s.buf) s.buf = static_cast<unsigned char*>(std::malloc(IN_FILE_BUFFER));
  s.fd = fd;
  s.text = nullptr;
  s.len = 0;
  s.failed = !s.buf;
}

void in_free(InSource& s) {
  std::free(s.buf);
  s = InSource{};
}

std::size_t in_next(InSource& s, const unsigned char** data) {
  if (s.failed) return 0;
  if (s.fd < 0) {
    std::size_t n = s.text ? s.len : 0;
    *data = s.text;
    // The text is handed out once; the next call returns 0.
    s.text = nullptr;
    return n;
  }
  ssize_t r;
  do {
    // Each read overwrites the previous piece, so the caller must be done with it.
    r = ::read(s.fd, s.buf, IN_FILE_BUFFER);
  } while (r < 0 && errno == EINTR);
  s.failed = r < 0;
  *data = s.buf;
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}
