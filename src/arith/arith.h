// Octabyte arithmetic: 64-bit unsigned values held as two 32-bit halves.
//
// Owns: the Octa record and arith_aux, the second result of octa_mul and
// octa_div. Touches nothing else. Every operation is a pure function of its
// arguments except for that one global.
#pragma once
#include <cstdint>

using tetra = std::uint32_t;  // wraps modulo 2^32

struct Octa {
  tetra hi;  // bits 32..63
  tetra lo;  // bits 0..31
};

inline bool operator==(Octa a, Octa b) {
  return a.hi == b.hi && a.lo == b.lo;
}

// High 64 bits of the last product, or remainder of the last division.
extern Octa arith_aux;
void arith_reset();

Octa octa_add(Octa y, Octa z);
Octa octa_sub(Octa y, Octa z);
Octa octa_incr(Octa y, std::int32_t delta);
Octa octa_shl(Octa y, int s);           // 0 when s >= 64
Octa octa_shr(Octa y, int s, int u);    // u != 0: logical, else arithmetic
Octa octa_mul(Octa y, Octa z);          // low half; arith_aux := high half
Octa octa_div(Octa x, Octa y, Octa z);  // (x*2^64+y)/z if x<z, else x with arith_aux=y
Octa octa_and(Octa y, Octa z);
