// qvsim's floating point: IEEE binary64 and binary32 arithmetic in portable
// integer code, with the machine's four rounding modes, its NaN rules and
// its events, the same bits on every host (the browser's WebAssembly has no
// rounding modes and no exception flags, so the host's arithmetic is not used).
//
// Owns: nothing; every function is pure. Touches nothing.
// Values are the raw bits (binary64 in a uint64_t, binary32 in a uint32_t).
// `mode` is the rounding mode as rA's field holds it: MODE_NEAR (ties to
// even), MODE_ZERO, MODE_UP (toward +inf), MODE_DOWN (toward -inf). `ev` gets the
// events raised ORed in, as rA's event bits: FP_X inexact, FP_Z division by
// zero, FP_U underflow, FP_O overflow, FP_I invalid, FP_W float-to-fix
// overflow. U is raised whenever a nonzero exact result is tiny after
// rounding, inexact or not; the caller drops an exact U that is not enabled.
#pragma once
#include <cstdint>

namespace fp {

constexpr int MODE_NEAR = 0, MODE_ZERO = 1, MODE_UP = 2, MODE_DOWN = 3;
constexpr unsigned FP_X = 0x01, FP_Z = 0x02, FP_U = 0x04, FP_O = 0x08, FP_I = 0x10, FP_W = 0x20;

std::uint64_t add(std::uint64_t y, std::uint64_t z, int mode, unsigned& ev);
std::uint64_t sub(std::uint64_t y, std::uint64_t z, int mode, unsigned& ev);
std::uint64_t mul(std::uint64_t y, std::uint64_t z, int mode, unsigned& ev);
std::uint64_t div(std::uint64_t y, std::uint64_t z, int mode, unsigned& ev);
std::uint64_t rem(std::uint64_t y, std::uint64_t z, unsigned& ev);  // exact
std::uint64_t sqrt(std::uint64_t z, int mode, unsigned& ev);
std::uint64_t to_int(std::uint64_t z, int mode, unsigned& ev);  // FINT

// FIX and FIXU: the integer, modulo 2^64. FIX raises W outside [-2^63, 2^63).
std::uint64_t fix(std::uint64_t z, int mode, bool is_unsigned, unsigned& ev);
// FLOT, FLOTU (as_short false) and SFLOT, SFLOTU (as_short true: rounded
// to binary32 precision and range, delivered as the binary64 of that value).
std::uint64_t flot(std::uint64_t z, bool is_unsigned, bool as_short, int mode, unsigned& ev);

// LDSF: exact widening. STSF: rounding to binary32 in `mode`.
std::uint64_t load_short(std::uint32_t s);
std::uint32_t store_short(std::uint64_t x, int mode, unsigned& ev);

// Comparisons: FCMP gives -1, 0, 1 (as an octabyte); FEQL, FUN give 0 or 1.
std::uint64_t cmp(std::uint64_t y, std::uint64_t z, unsigned& ev);
std::uint64_t eql(std::uint64_t y, std::uint64_t z);
std::uint64_t unordered(std::uint64_t y, std::uint64_t z);
// With epsilon e (rE): FCMPE, FEQLE, FUNE.
std::uint64_t cmp_eps(std::uint64_t y, std::uint64_t z, std::uint64_t e, unsigned& ev);
std::uint64_t eql_eps(std::uint64_t y, std::uint64_t z, std::uint64_t e, unsigned& ev);
std::uint64_t unordered_eps(std::uint64_t y, std::uint64_t z, std::uint64_t e);

}  // namespace fp
