// Baseline for the benchmark: reads a file line by line through a 64 KiB
// buffered stream and prints the number of lines and bytes. The assembler's
// per-line cost is measured against the time this takes on the same file.
#include <cstdio>
#include <cstring>

static char stream_buf[1 << 16];
static char line[1 << 16];

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s file\n", argv[0]);
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "r");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  std::setvbuf(f, stream_buf, _IOFBF, sizeof stream_buf);
  unsigned long long lines = 0, bytes = 0;
  char last = '\n';
  while (std::fgets(line, sizeof line, f)) {
    size_t n = std::strlen(line);
    if (n == 0) continue;
    bytes += n;
    last = line[n - 1];
    if (last == '\n') lines++;
  }
  if (last != '\n') lines++;  // a last line without a newline
  std::printf("%llu lines, %llu bytes\n", lines, bytes);
  return 0;
}
