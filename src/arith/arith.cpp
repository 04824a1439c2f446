// Octabyte arithmetic on pairs of 32-bit halves. Multiplication and division
// work on base-2^16 digits, so every intermediate value fits in a tetra.
#include "arith/arith.h"

Octa arith_aux = {0, 0};

void arith_reset() {
  arith_aux = {0, 0};
}

namespace {

constexpr tetra RADIX = 0x10000;  // one 16-bit digit

// Writes the four digits of o into d[0..3], least significant first.
void octa_to_digits(Octa o, tetra* d) {
  d[0] = o.lo & 0xffff;
  d[1] = o.lo >> 16;
  d[2] = o.hi & 0xffff;
  d[3] = o.hi >> 16;
}

Octa digits_to_octa(const tetra* d) {
  return Octa{(d[3] << 16) + d[2], (d[1] << 16) + d[0]};
}

// Quotient-digit estimate for the step that yields q[j]: the top two digits
// of the partial remainder over vh, corrected down with the next digit and vs
// until it is at most one too large.
tetra estimate_digit(const tetra* u, int j, int n, tetra vh, tetra vs) {
  tetra t = (u[j + n] << 16) + u[j + n - 1];
  tetra qhat = t / vh;
  tetra rhat = t - qhat * vh;
  while (qhat == RADIX || (n > 1 && qhat * vs > (rhat << 16) + u[j + n - 2])) {
    qhat--;
    rhat += vh;
    if (rhat >= RADIX) break;
  }
  return qhat;
}

// u[j..j+n-1] -= qhat * v. The borrow k is kept biased so that t never goes
// below zero; returns the borrow out of the top digit.
tetra multiply_subtract(tetra* u, int j, const tetra* v, int n, tetra qhat) {
  tetra k = 0;
  for (int i = 0; i < n; i++) {
    tetra t = u[i + j] + 0xffff0000u - k - qhat * v[i];
    u[i + j] = t & 0xffff;
    k = 0xffff - (t >> 16);
  }
  return k;
}

// u[j..j+n-1] += v, dropping the final carry.
void add_back(tetra* u, int j, const tetra* v, int n) {
  tetra k = 0;
  for (int i = 0; i < n; i++) {
    tetra t = u[i + j] + v[i] + k;
    u[i + j] = t & 0xffff;
    k = t >> 16;
  }
}

// Shifts digits d[0..count-1] left by s bits (s < 16), carrying upwards.
void shift_digits_left(tetra* d, int count, int s) {
  tetra k = 0;
  for (int i = 0; i < count; i++) {
    tetra t = (d[i] << s) + k;
    d[i] = t & 0xffff;
    k = t >> 16;
  }
}

}  // namespace

Octa octa_add(Octa y, Octa z) {
  Octa x;
  x.lo = y.lo + z.lo;
  x.hi = y.hi + z.hi + (x.lo < y.lo ? 1 : 0);
  return x;
}

Octa octa_sub(Octa y, Octa z) {
  Octa x;
  x.lo = y.lo - z.lo;
  x.hi = y.hi - z.hi - (x.lo > y.lo ? 1 : 0);
  return x;
}

Octa octa_incr(Octa y, std::int32_t delta) {
  Octa x;
  x.lo = y.lo + static_cast<tetra>(delta);
  x.hi = y.hi;
  if (delta >= 0 && x.lo < y.lo) x.hi++;
  if (delta < 0 && x.lo > y.lo) x.hi--;
  return x;
}

Octa octa_shl(Octa y, int s) {
  while (s >= 32) {
    y.hi = y.lo;
    y.lo = 0;
    s -= 32;
  }
  if (s > 0) {
    y.hi = (y.hi << s) + (y.lo >> (32 - s));
    y.lo <<= s;
  }
  return y;
}

Octa octa_shr(Octa y, int s, int u) {
  tetra fill = (u == 0 && (y.hi & 0x80000000u)) ? 0xffffffffu : 0;
  while (s >= 32) {
    y.lo = y.hi;
    y.hi = fill;
    s -= 32;
  }
  if (s > 0) {
    y.lo = (y.lo >> s) + (y.hi << (32 - s));
    y.hi = (y.hi >> s) + (fill << (32 - s));
  }
  return y;
}

// Schoolbook product of two four-digit numbers into eight digits.
Octa octa_mul(Octa y, Octa z) {
  tetra u[4], v[4], w[8];
  octa_to_digits(y, u);
  octa_to_digits(z, v);
  for (int i = 0; i < 4; i++) w[i] = 0;
  for (int j = 0; j < 4; j++) {
    if (v[j] == 0) {
      w[j + 4] = 0;
      continue;
    }
    tetra k = 0;
    for (int i = 0; i < 4; i++) {
      tetra t = u[i] * v[j] + w[i + j] + k;
      w[i + j] = t & 0xffff;
      k = t >> 16;
    }
    w[j + 4] = k;
  }
  arith_aux = digits_to_octa(w + 4);
  return digits_to_octa(w);
}

// Long division of the eight-digit x*2^64+y by the n-digit z. With x >= z
// the quotient would not fit (this includes z = 0): x comes back unchanged.
Octa octa_div(Octa x, Octa y, Octa z) {
  if (x.hi > z.hi || (x.hi == z.hi && x.lo >= z.lo)) {
    arith_aux = y;
    return x;
  }
  tetra u[8], v[4], q[4];
  octa_to_digits(y, u);
  octa_to_digits(x, u + 4);
  octa_to_digits(z, v);
  int n = 4;
  while (v[n - 1] == 0) n--;

  // Normalise so that the top divisor digit has its high bit set.
  int d = 0;
  while ((v[n - 1] << d) < 0x8000) d++;
  shift_digits_left(u, n + 4, d);
  shift_digits_left(v, n, d);
  tetra vh = v[n - 1];
  tetra vs = n > 1 ? v[n - 2] : 0;

  for (int j = 3; j >= 0; j--) {
    tetra qhat = estimate_digit(u, j, n, vh, vs);
    if (multiply_subtract(u, j, v, n, qhat) != u[j + n]) {
      qhat--;  // one too large: the partial remainder went negative
      add_back(u, j, v, n);
    }
    q[j] = qhat;
  }

  // The remainder is u[0..n-1], still scaled by 2^d.
  for (int i = n; i < 4; i++) u[i] = 0;
  tetra k = 0;
  for (int i = n - 1; i >= 0; i--) {
    tetra t = (k << 16) + u[i];
    u[i] = t >> d;
    k = t & ((1u << d) - 1);
  }
  arith_aux = digits_to_octa(u);
  return digits_to_octa(q);
}

Octa octa_and(Octa y, Octa z) {
  return Octa{y.hi & z.hi, y.lo & z.lo};
}
