// Scanning and copying byte buffers sixteen bytes at a time: one compare of
// a block finds the first byte of a class, and short copies stay inline.
// Loads and stores may reach up to SCAN_SLACK - 1 bytes past the bytes that
// matter, so they are only for buffers with that much slack: the line and
// field buffers, and room asked of a stream with SCAN_SLACK added.
//
// Owns: nothing. Touches: only the bytes it is given.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr std::size_t SCAN_SLACK = 16;

// Sixteen bytes; comparisons give a mask block, all ones where they hold.
using Block = unsigned char __attribute__((vector_size(16)));

inline Block load_block(const char* p) {
  Block b;
  std::memcpy(&b, p, sizeof b);
  return b;
}

inline void store_block(char* p, Block b) {
  std::memcpy(p, &b, sizeof b);
}

// The position of the first byte in memory that is not 0 in w (w not 0).
inline int first_nonzero_byte(std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) return std::countr_zero(w) / 8;
  return std::countl_zero(w) / 8;
}

// The position of the first marked byte of a mask block, 16 if none is.
template <typename Mask>
inline int first_marked(Mask m) {
  static_assert(sizeof m == 16);
  std::uint64_t half[2];
  std::memcpy(half, &m, sizeof half);
  if (half[0]) return first_nonzero_byte(half[0]);
  if (half[1]) return 8 + first_nonzero_byte(half[1]);
  return 16;
}

// Copies n bytes a block at a time (reading and writing up to 15 past them).
inline void copy_blocks(char* out, const char* in, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) store_block(out + i, load_block(in + i));
}

// The first n bytes at p in memory order as a word, the rest zero (n <= 8).
inline std::uint64_t first_bytes(const char* p, std::size_t n) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if (n == 8) return w;
  if constexpr (std::endian::native == std::endian::little) return w & ((1ull << (8 * n)) - 1);
  return n ? w & ~(~0ull >> (8 * n)) : 0;
}
