// The floor of the benchmark: the least work an assembler of this kind must
// do. It reads the source with bounded line reads, as the assembler does, and
// writes as many bytes as the assembler wrote: the object's bytes in 4-byte
// writes (the object file is a stream of tetrabytes), and the listings' bytes
// in 64-byte writes (about one listing line each).
//
//   floor [-b size] source object bytes [listing bytes]...
//
// The first output gets `bytes` bytes in 4-byte writes, every further one in
// 64-byte writes. -b sets the line buffer as qvasm's -b does (at least 72).
// Prints the number of reads, so that they cannot be optimised away.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void usage(const char* name) {
  std::fprintf(stderr, "Usage: %s [-b size] source object bytes [listing bytes]...\n", name);
  std::exit(2);
}

// Writes `bytes` bytes to `name` in writes of `chunk` bytes.
static void write_output(const char* name, long long bytes, size_t chunk) {
  std::FILE* f = std::fopen(name, "wb");
  if (!f) {
    std::perror(name);
    std::exit(1);
  }
  unsigned char block[64];
  for (size_t i = 0; i < sizeof block; i++) block[i] = static_cast<unsigned char>(i * 37);
  for (long long left = bytes; left > 0;) {
    size_t n = left < static_cast<long long>(chunk) ? static_cast<size_t>(left) : chunk;
    if (std::fwrite(block, 1, n, f) != n) {
      std::perror(name);
      std::exit(1);
    }
    left -= static_cast<long long>(n);
  }
  if (std::fclose(f) != 0) {
    std::perror(name);
    std::exit(1);
  }
}

int main(int argc, char** argv) {
  int size = 72;
  int a = 1;
  if (a + 1 < argc && std::strcmp(argv[a], "-b") == 0) {
    size = std::atoi(argv[a + 1]);
    if (size < 72) size = 72;
    a += 2;
  }
  if (argc - a < 3 || (argc - a) % 2 != 1) usage(argv[0]);
  std::FILE* src = std::fopen(argv[a], "r");
  if (!src) {
    std::perror(argv[a]);
    return 1;
  }
  std::vector<char> line(static_cast<size_t>(size) + 1);
  long long reads = 0;
  while (std::fgets(line.data(), size + 1, src)) reads++;
  std::fclose(src);
  for (int k = a + 1; k < argc; k += 2)
    write_output(argv[k], std::atoll(argv[k + 1]), k == a + 1 ? 4 : 64);
  std::printf("%lld\n", reads);
  return 0;
}
