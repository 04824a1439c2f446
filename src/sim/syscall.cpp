// The system calls of TRAP 0,Y,Z on the program's 256 file handles, carried
// out on host stdio streams. Results follow the two's-complement conventions
// of the calls (n - s, -1 - s, ...), computed in u64 so they wrap as the
// program sees them. No call stops the run: any address is allowed, sizes of
// 2^32 and more are refused, and host failures become error results.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace sim {

namespace {

enum : int {
  FOPEN = 1, FCLOSE, FREAD, FGETS, FGETWS, FWRITE, FPUTS, FPUTWS, FSEEK, FTELL
};

constexpr u64 ERR = ~u64{0};                  // -1
constexpr u64 SIZE_LIMIT = u64{1} << 32;      // sizes at or above are refused
constexpr u64 NAME_LIMIT = u64{1} << 16;      // a name must end before this
constexpr std::size_t CHUNK = std::size_t{1} << 16;  // host I/O buffer bound

// Host fopen modes by program mode; no newline translation either way.
constexpr const char* HOST_MODE[] = {"rb", "wb", "rb", "wb", "w+b"};
constexpr bool MODE_READS[] = {true, false, true, false, true};
constexpr bool MODE_WRITES[] = {false, true, false, true, true};

static_assert(sizeof(off_t) >= 8, "Fseek and Ftell need 64-bit host offsets");

constexpr int LAST_READ = 1, LAST_WRITE = 2;

void close_handle(Handle& h) {
  if (h.file) {
    std::fflush(h.file);
    if (h.owned) std::fclose(h.file);
  }
  h = Handle{};
}

// The host stream may not switch between reading and writing without a
// repositioning; a seek to the current position is one that changes nothing.
// Also clears the stream's sticky end-of-file and error flags, so each call
// asks the host afresh (a terminal may deliver more after an end of file).
std::FILE* start(Handle& h, int dir) {
  if (h.last != 0 && h.last != dir) fseeko(h.file, 0, SEEK_CUR);
  h.last = dir;
  std::clearerr(h.file);
  return h.file;
}

Handle* reader(Sim& s, int z) {
  Handle& h = s.handles[z & 255];
  return h.file && h.readable ? &h : nullptr;
}

Handle* writer(Sim& s, int z) {
  Handle& h = s.handles[z & 255];
  return h.file && h.writable ? &h : nullptr;
}

// Reads the zero-terminated name; false if it reaches NAME_LIMIT bytes.
bool read_name(Sim& s, u64 a, std::string& name) {
  for (u64 i = 0; i < NAME_LIMIT; ++i) {
    unsigned c = mem_load1(s, a + i);
    if (c == 0) return true;
    name.push_back(static_cast<char>(c));
  }
  return false;
}

u64 do_fopen(Sim& s, int z, u64 block) {
  Handle& h = s.handles[z & 255];
  close_handle(h);
  u64 mode = mem_load8(s, block + 8);
  std::string name;
  if (mode > 4 || !read_name(s, mem_load8(s, block), name) || name.empty()) return ERR;
  if (s.no_host_files) return ERR;
  std::FILE* f = std::fopen(name.c_str(), HOST_MODE[mode]);
  if (!f) return ERR;
  // The host opens a directory for reading; it is no file to read.
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return ERR;
  }
  h.file = f;
  h.owned = true;
  h.readable = MODE_READS[mode];
  h.writable = MODE_WRITES[mode];
  return 0;
}

u64 do_fclose(Sim& s, int z) {
  Handle& h = s.handles[z & 255];
  if (!h.file) return ERR;
  close_handle(h);
  return 0;
}

u64 do_fread(Sim& s, int z, u64 block) {
  u64 b = mem_load8(s, block), size = mem_load8(s, block + 8);
  Handle* h = reader(s, z);
  if (!h || size >= SIZE_LIMIT) return ~size;  // -1 - s
  std::FILE* f = start(*h, LAST_READ);
  std::vector<unsigned char> buf(static_cast<std::size_t>(std::min<u64>(size, CHUNK)));
  u64 n = 0;
  while (n < size) {
    std::size_t want = static_cast<std::size_t>(std::min<u64>(size - n, CHUNK));
    std::size_t got = std::fread(buf.data(), 1, want, f);
    mem_write_bytes(s, b + n, buf.data(), got);
    n += got;
    if (got < want) break;
  }
  return n - size;
}

// Fgets (unit 1) and Fgetws (unit 2): up to s - 1 units, a newline unit
// included, then a zero unit. A partial unit at end of file is dropped.
u64 do_fgets(Sim& s, int z, u64 block, unsigned unit) {
  u64 b = mem_load8(s, block), size = mem_load8(s, block + 8);
  Handle* h = reader(s, z);
  if (!h || size == 0 || size >= SIZE_LIMIT) return ERR;
  if (unit == 2) b &= ~u64{1};
  std::FILE* f = start(*h, LAST_READ);
  u64 n = 0;
  bool end = false;
  while (n < size - 1) {
    unsigned v = 0;
    for (unsigned k = 0; k < unit && !end; ++k) {
      int c = std::getc(f);
      if (c == EOF) end = true;
      v = (v << 8) | static_cast<unsigned>(c & 0xff);
    }
    if (end) break;
    if (unit == 1) mem_store1(s, b + n, v);
    else mem_store2(s, b + 2 * n, v);
    ++n;
    if (v == 0x0A) break;
  }
  if (unit == 1) mem_store1(s, b + n, 0);
  else mem_store2(s, b + 2 * n, 0);
  return end && n == 0 ? ERR : n;
}

// Writes buf to f; the number of bytes the host took.
std::size_t put(std::FILE* f, const unsigned char* buf, std::size_t len) {
  return len ? std::fwrite(buf, 1, len, f) : 0;
}

u64 do_fwrite(Sim& s, int z, u64 block) {
  u64 b = mem_load8(s, block), size = mem_load8(s, block + 8);
  Handle* h = writer(s, z);
  if (!h || size >= SIZE_LIMIT) return 0 - size;
  std::FILE* f = start(*h, LAST_WRITE);
  std::vector<unsigned char> buf(static_cast<std::size_t>(std::min<u64>(size, CHUNK)));
  u64 n = 0;  // bytes known to have reached the host
  while (n < size) {
    std::size_t len = static_cast<std::size_t>(std::min<u64>(size - n, CHUNK));
    mem_read_bytes(s, b + n, buf.data(), len);
    std::size_t got = put(f, buf.data(), len);
    if (std::fflush(f) != 0) break;  // what the buffer held is of unknown fate
    n += got;
    if (got < len) break;
  }
  return n - size;
}

// Fputs (unit 1) and Fputws (unit 2): the units before the first zero unit.
u64 do_fputs(Sim& s, int z, u64 a, unsigned unit) {
  Handle* h = writer(s, z);
  if (!h) return ERR;
  if (unit == 2) a &= ~u64{1};
  std::FILE* f = start(*h, LAST_WRITE);
  std::vector<unsigned char> buf;
  buf.reserve(CHUNK);
  u64 units = 0;
  bool ok = true;
  for (;; ++units) {
    unsigned v = unit == 1 ? mem_load1(s, a + units) : mem_load2(s, a + 2 * units);
    if (v == 0) break;
    if (unit == 2) buf.push_back(static_cast<unsigned char>(v >> 8));
    buf.push_back(static_cast<unsigned char>(v));
    if (buf.size() >= CHUNK) {
      ok = ok && put(f, buf.data(), buf.size()) == buf.size();
      buf.clear();
    }
  }
  ok = ok && put(f, buf.data(), buf.size()) == buf.size();
  ok = std::fflush(f) == 0 && ok;
  return ok ? units : ERR;
}

u64 do_fseek(Sim& s, int z, u64 offset) {
  Handle& h = s.handles[z & 255];
  if (!h.file) return ERR;
  auto f = static_cast<std::int64_t>(offset);
  int r = f >= 0 ? fseeko(h.file, static_cast<off_t>(f), SEEK_SET)
                 : fseeko(h.file, static_cast<off_t>(f + 1), SEEK_END);
  if (r != 0) return ERR;
  h.last = 0;  // a seek is itself the repositioning a switch needs
  return 0;
}

u64 do_ftell(Sim& s, int z) {
  Handle& h = s.handles[z & 255];
  if (!h.file) return ERR;
  off_t p = ftello(h.file);
  return p < 0 ? ERR : static_cast<u64>(p);
}

}  // namespace

u64 sim_syscall(Sim& s, int y, int z, u64 r255) {
  switch (y) {
    case FOPEN: return do_fopen(s, z, r255);
    case FCLOSE: return do_fclose(s, z);
    case FREAD: return do_fread(s, z, r255);
    case FGETS: return do_fgets(s, z, r255, 1);
    case FGETWS: return do_fgets(s, z, r255, 2);
    case FWRITE: return do_fwrite(s, z, r255);
    case FPUTS: return do_fputs(s, z, r255, 1);
    case FPUTWS: return do_fputs(s, z, r255, 2);
    case FSEEK: return do_fseek(s, z, r255);
    default: return do_ftell(s, z);  // FTELL: Halt and unknown traps are the engine's
  }
}

void sim_close_all(Sim& s) {
  for (Handle& h : s.handles) close_handle(h);
}

void sim_open_standard(Sim& s, std::FILE* in, std::FILE* out, std::FILE* err) {
  std::FILE* files[3] = {in, out, err};
  for (int k = 0; k < 3; ++k) {
    Handle& h = s.handles[k];
    close_handle(h);
    if (!files[k]) continue;
    h.file = files[k];
    h.owned = false;
    h.readable = k == 0;
    h.writable = k != 0;
  }
}

}  // namespace sim
