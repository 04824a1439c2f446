// The interpreter: one switch over the operation code, the operands decoded
// once from a table before it, the common path short. The register stack,
// SAVE and UNSAVE, GET and PUT, trips and RESUME are here too; system
// calls, floating point and the trace's text are elsewhere.
#include <algorithm>
#include <bit>
#include <cstring>

#include "sim/float.h"
#include "sim/run.h"
#include "sim/sim.h"

namespace sim {

namespace {

using i64 = std::int64_t;
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// How an operation reads its Y and Z fields: as a register, or as the byte.
constexpr unsigned YR = 1, ZR = 2;

constexpr unsigned operand_kind(unsigned op) {
  bool odd = op & 1;
  if (op == 0x00 || op == 0xFF) return YR | ZR;  // TRAP, TRIP copy $Y, $Z
  if (op <= 0x17) {
    switch (op) {
      case 0x05: case 0x07: case 0x15: case 0x17:  // FIX, FIXU, FSQRT, FINT: Y rounds
        return ZR;
      case 0x08: case 0x0A: case 0x0C: case 0x0E:  // FLOT..SFLOTU, register Z
        return ZR;
      case 0x09: case 0x0B: case 0x0D: case 0x0F:
        return 0;
      default:
        return YR | ZR;
    }
  }
  if (op >= 0x34 && op <= 0x37) return odd ? 0 : ZR;  // NEG, NEGU: Y is a byte
  if (op >= 0x18 && op <= 0x3F) return odd ? YR : YR | ZR;
  if (op >= 0x60 && op <= 0xDF) return odd ? YR : YR | ZR;
  if (op == 0xF6 || op == 0xFB) return ZR;  // PUT $Z, UNSAVE $Z
  return 0;
}

constexpr auto build_kinds() {
  struct {
    unsigned char k[256];
  } t{};
  for (unsigned op = 0; op < 256; op++) t.k[op] = static_cast<unsigned char>(operand_kind(op));
  return t;
}
constexpr auto KINDS = build_kinds();

// Cost in oops and mems of each code (a branch's misprediction adds 2 oops).
constexpr unsigned oops_of(unsigned op) {
  if (op <= 0x17) {
    switch (op) {
      case 0x00: return 5;                          // TRAP
      case 0x01: case 0x02: case 0x03: case 0x12:   // FCMP, FUN, FEQL, FUNE
        return 1;
      case 0x14: case 0x15: return 40;              // FDIV, FSQRT
      default: return 4;
    }
  }
  if (op <= 0x1B) return 10;  // MUL, MULU
  if (op <= 0x1F) return 60;  // DIV, DIVU
  if (op == 0x94 || op == 0x95) return 2;  // CSWAP
  if (op == 0x9E || op == 0x9F || op == 0xBE || op == 0xBF) return 3;  // GO, PUSHGO
  if (op == 0xF8) return 3;                           // POP
  if (op == 0xF9 || op == 0xFF) return 5;             // RESUME, TRIP
  return 1;
}

constexpr unsigned mems_of(unsigned op) {
  if (op == 0x94 || op == 0x95) return 2;  // CSWAP
  if (op == 0xFA || op == 0xFB) return 20;  // SAVE, UNSAVE
  if (op >= 0x80 && op <= 0x97) return 1;   // loads, CSWAP above
  if (op >= 0xA0 && op <= 0xB7) return 1;   // stores
  return 0;
}

// Each code's cost as mems * 2^32 + oops, so that one addition counts both.
constexpr auto build_costs() {
  struct {
    u64 packed[256];
  } t{};
  for (unsigned op = 0; op < 256; op++) t.packed[op] = (u64{mems_of(op)} << 32) | oops_of(op);
  return t;
}
// The packed sum goes into the counters at least this often, before its
// oops (at most 62 an instruction) could reach the mems.
constexpr u64 COST_CHUNK = u64{1} << 24;
constexpr auto COSTS = build_costs();

const Page zero_page{};
// Where in an octabyte kept in host order the tetra at the lower address lies.
constexpr u64 HIGH_HALF = std::endian::native == std::endian::little ? 4 : 0;
// Where in a tetra kept in host order its operation byte lies (X, Y, Z follow).
constexpr unsigned OP_BYTE = std::endian::native == std::endian::little ? 3 : 0;
const u64* const ZERO_PAGE = zero_page.octa;  // what a page never stored into holds

// ------------------------------------------------------------ registers

inline unsigned slot(u64 address) {
  return static_cast<unsigned>(address >> 3) & 255;
}

// The ring slot of the current frame's $k, for moving it in or out of r.
inline u64& ring_of(Sim& s, unsigned k) {
  return s.ring[(slot(s.O) + k) & 255];
}

[[gnu::always_inline]] inline u64 reg(const Sim& s, unsigned k) {
  return s.r[k];  // marginal registers are kept zero
}

inline void clear(Sim& s, unsigned from, unsigned to) {
  if (from < to) std::memset(s.r + from, 0, (to - from) * sizeof(u64));
}

void spill(Sim& s) {
  mem_store8(s, s.S, s.ring[slot(s.S)]);
  s.S += 8;
}

void fill(Sim& s) {
  s.S -= 8;
  s.ring[slot(s.S)] = mem_load8(s, s.S);
}

inline u64 held(const Sim& s) {
  return ((s.O - s.S) >> 3) + s.L;
}

// $rL becomes local (it is zero already, being marginal); the oldest
// octabyte goes to memory first if the ring is full.
void create_local(Sim& s) {
  if (held(s) >= 255) spill(s);
  s.L++;
}

[[gnu::noinline, gnu::cold]] void make_local(Sim& s, unsigned k) {
  while (s.L <= k) create_local(s);
}

[[gnu::always_inline]] inline void set_reg(Sim& s, unsigned k, u64 v) {
  if (k - s.L < s.G - s.L) make_local(s, k);  // marginal: rL rises first, which may spill
  s.r[k] = v;
}

// ------------------------------------------------------------ helpers

[[gnu::always_inline]] inline bool condition(unsigned op, u64 v) {
  i64 sv = static_cast<i64>(v);
  switch ((op >> 1) & 7) {
    case 0: return sv < 0;
    case 1: return v == 0;
    case 2: return sv > 0;
    case 3: return v & 1;
    case 4: return sv >= 0;
    case 5: return v != 0;
    case 6: return sv <= 0;
    default: return !(v & 1);
  }
}

[[gnu::always_inline]] inline u64 relative(u64 at, u32 inst, unsigned op, int width) {
  u64 field = inst & ((u64{1} << width) - 1);
  if (op & 1) field -= u64{1} << width;  // backward: the offset minus 2^width
  return (at + 4 * field) & ~u64{3};
}

u64 sra(u64 v, u64 s) {
  if (s >= 64) return static_cast<i64>(v) < 0 ? ~u64{0} : 0;
  return static_cast<u64>(static_cast<i64>(v) >> s);
}

u64 byte_diff(u64 y, u64 z, int width) {
  u64 mask = width == 64 ? ~u64{0} : (u64{1} << width) - 1, r = 0;
  for (int i = 0; i < 64; i += width) {
    u64 a = (y >> i) & mask, b = (z >> i) & mask;
    if (a > b) r |= (a - b) << i;
  }
  return r;
}

u64 bit_matrix(u64 y, u64 z, bool exclusive) {
  u64 r = 0;
  for (int j = 0; j < 8; j++) {
    unsigned zj = (z >> (8 * j)) & 0xff;
    u64 xj = 0;
    for (int k = 0; k < 8; k++)
      if (zj & (1u << k)) {
        u64 yk = (y >> (8 * k)) & 0xff;
        xj = exclusive ? xj ^ yk : xj | yk;
      }
    r |= xj << (8 * j);
  }
  return r;
}

// The rounding mode of a conversion's Y field, or -1 when Y is no mode.
inline int y_mode(const Sim& s, unsigned y) {
  if (y == 0) return static_cast<int>((s.sp[rA] >> 16) & 3);
  if (y <= 3) return static_cast<int>(y);
  return y == 4 ? fp::MODE_NEAR : -1;
}

inline int ra_mode(const Sim& s) {
  return static_cast<int>((s.sp[rA] >> 16) & 3);
}

}  // namespace

u64 sim_get_reg(const Sim& s, unsigned k) {
  return reg(s, k & 255);
}

void sim_set_reg(Sim& s, unsigned k, u64 v) {
  set_reg(s, k & 255, v);
}

u64 sim_next_location(const Sim& s) {
  return s.pending_resume ? s.sp[rW] - 4 : s.pc;
}

u64 sim_get_special(const Sim& s, unsigned k) {
  switch (k) {
    case rL: return s.L;
    case rG: return s.G;
    case rO: return s.O;
    case rS: return s.S;
    case rC: return (s.mems << 32) + s.oops;
    case rU: return s.instructions;
    case rI: return s.sp[rI] - s.oops;
    default: return k < 32 ? s.sp[k] : 0;
  }
}

// ------------------------------------------------------------ stack

namespace {

// Hides $0..$k (k the hole) in the ring: the frame below the new one.
void hide_frame(Sim& s, unsigned k) {
  unsigned old_l = s.L;
  unsigned kept = k < s.G ? k : s.G;  // $k itself may be the fresh hole at rG
  for (unsigned j = 0; j < kept; j++) ring_of(s, j) = s.r[j];
  ring_of(s, k) = k;
  unsigned rest = old_l - (k + 1);
  if (rest) std::memmove(s.r, s.r + k + 1, rest * sizeof(u64));
  clear(s, rest, old_l < s.G ? old_l : s.G);
  s.O += 8 * (u64{k} + 1);
  s.L = rest;
}

// The debugger's record of the calls under way: a call made, the calls
// whose frames a POP or UNSAVE has left.
void note_call(Sim& s, u64 at) {
  if (s.calls.size() >= Sim::MAX_CALLS) s.calls.erase(s.calls.begin());
  s.calls.push_back({at, s.O});
}

void drop_calls(Sim& s) {
  while (!s.calls.empty() && s.calls.back().frame > s.O) s.calls.pop_back();
}

void push(Sim& s, unsigned x, u64 at, u64 target) {
  unsigned k;
  if (x < s.G) {
    make_local(s, x);
    k = x;
  } else {
    k = s.L;
    create_local(s);
  }
  hide_frame(s, k);
  s.sp[rJ] = at + 4;
  s.pc = target & ~u64{3};
  if (s.record_calls) note_call(s, at);
}

void pop(Sim& s, unsigned x, unsigned yz) {
  u64 y = (x >= 1 && x <= s.L) ? s.r[x - 1] : 0;
  if (s.S == s.O) fill(s);
  unsigned k = static_cast<unsigned>(s.ring[slot(s.O - 8)]) & 0xff;
  while (((s.O - s.S) >> 3) <= k) fill(s);
  unsigned old_l = s.L;
  unsigned l = x <= s.L ? k + x : k + s.L + 1;
  if (l > s.G) l = s.G;
  // The callee's results move up above the hole; the caller's hidden
  // registers come back from the ring below it.
  if (l > k + 1) std::memmove(s.r + k + 1, s.r, (l - k - 1) * sizeof(u64));
  s.O -= 8 * (u64{k} + 1);
  unsigned back = k < l ? k : l;
  for (unsigned j = 0; j < back; j++) s.r[j] = ring_of(s, j);
  if (l > k) s.r[k] = y;
  clear(s, l, old_l < s.G ? old_l : s.G);
  s.pc = (s.sp[rJ] + 4 * u64{yz}) & ~u64{3};
  s.L = l;
  if (s.record_calls) drop_calls(s);
}

constexpr int SAVED_SPECIALS[12] = {rB, rD, rE, rH, rJ, rM, rR, rP, rW, rX, rY, rZ};

void save(Sim& s, unsigned x) {
  unsigned k = s.L;
  create_local(s);
  hide_frame(s, k);
  while (s.S != s.O) spill(s);
  for (unsigned j = s.G; j < 256; j++, s.S += 8) mem_store8(s, s.S, s.r[j]);
  for (int r : SAVED_SPECIALS) {
    mem_store8(s, s.S, s.sp[r]);
    s.S += 8;
  }
  mem_store8(s, s.S, (u64{s.G} << 56) | s.sp[rA]);
  s.S += 8;
  s.O = s.S;
  s.r[x] = s.S - 8;
}

}  // namespace

bool sim_unsave(Sim& s, u64 top) {
  u64 w = mem_load8(s, top);
  unsigned g = static_cast<unsigned>(w >> 56);
  if (g < 32) return false;  // refused before anything changes
  s.S = top & ~u64{7};
  s.G = g;
  s.sp[rA] = w & 0x3ffff;
  for (int i = 11; i >= 0; i--) {
    s.S -= 8;
    s.sp[SAVED_SPECIALS[i]] = mem_load8(s, s.S);
  }
  for (unsigned j = 255; j >= s.G; j--) {
    s.S -= 8;
    s.r[j] = mem_load8(s, s.S);
  }
  fill(s);
  unsigned k = static_cast<unsigned>(s.ring[slot(s.S)]) & 0xff;
  for (unsigned i = 0; i < k; i++) fill(s);
  s.O = s.S;
  s.L = k < s.G ? k : s.G;
  clear(s, 0, s.G);
  for (unsigned j = 0; j < s.L; j++) s.r[j] = ring_of(s, j);
  drop_calls(s);
  return true;
}

// ------------------------------------------------------------ the loop

namespace {

// Where the run must stop with an error; the message names the instruction.
Stop stop_error(Sim& s, u64 at, u32 inst, const char* what) {
  if (s.tracing_now) trace_end(s);
  s.message = error_message(s, at, inst, what);
  s.pc = at;
  return STOP_ERROR;
}

// Events of one instruction: recorded in rA, or the highest enabled one trips.
void trip(Sim& s, u64 at, u32 inst, u64 yv, u64 zv, u64 handler) {
  s.sp[rB] = s.r[255];
  s.r[255] = s.sp[rJ];
  s.sp[rW] = at + 4;
  s.sp[rX] = (u64{1} << 63) | inst;
  s.sp[rY] = yv;
  s.sp[rZ] = zv;
  s.pc = handler;
  s.trace_trip = true;
  s.trace_trip_to = handler;
}

void raise(Sim& s, unsigned ev, u64 at, u32 inst, u64 yv, u64 zv) {
  u64 ra = s.sp[rA];
  if ((ev & EV_U) && !(ev & EV_X) && !(ra & (EV_U << 8))) ev &= ~EV_U;
  unsigned enabled = ev & static_cast<unsigned>(ra >> 8) & 0xff;
  if (!enabled) {
    s.sp[rA] = ra | ev;
    return;
  }
  unsigned bit = 31 - static_cast<unsigned>(std::countl_zero(enabled));
  s.sp[rA] = ra | (ev & ~(1u << bit));
  trip(s, at, inst, yv, zv, u64{8 - bit} << 4);
}

const char* const TRIP_CAUSES[9] = {
    "the TRIP instruction",     "integer divide check",      "integer overflow",
    "float-to-fix overflow",    "invalid floating operation", "floating overflow",
    "floating underflow",       "floating division by zero",  "floating inexact"};

// TRAP X,Y,Z; true when the run goes on.
bool trap(Sim& s, u64 at, u32 inst, unsigned x, unsigned y, unsigned z, u64 yv, u64 zv,
          Stop* stop) {
  if (x != 0 || y > 10 || (y == 0 && (z > 1 || (z == 1 && at >= 0x90)))) {
    *stop = stop_error(s, at, inst, "unknown trap");
    return false;
  }
  s.sp[rWW] = at + 4;
  s.sp[rXX] = (u64{1} << 63) | inst;
  s.sp[rYY] = yv;
  s.sp[rZZ] = zv;
  if (y == 0) {
    s.sp[rBB] = s.r[255];
    if (z == 0) {
      *stop = STOP_HALT;
      s.pc = at;
      return false;
    }
    trip_warning(s, s.sp[rW] - 4, TRIP_CAUSES[at >> 4]);
    return true;
  }
  u64 result = sim_syscall(s, static_cast<int>(y), static_cast<int>(z), s.r[255]);
  s.sp[rBB] = result;
  s.r[255] = result;
  return true;
}

inline bool negative(u64 a) {
  return a >> 63;
}

// PUT X,v; null when allowed, else the class of the stop.
const char* put(Sim& s, unsigned x, u64 v) {
  switch (x) {
    case rC: case rI: case rT: case rTT: case rK: case rQ: case rU: case rV:
      return "privileged instruction";
    case rN: case rO: case rS:
      return "illegal instruction";
    case rA:
      if (v >> 18) return "illegal instruction";
      s.sp[rA] = v;
      return nullptr;
    case rG:
      if (v > 255 || v < 32 || v < s.L) return "illegal instruction";
      // Registers that turn global start at 0; those that turn marginal read 0.
      clear(s, static_cast<unsigned>(v), s.G);
      clear(s, s.G, static_cast<unsigned>(v));
      s.G = static_cast<unsigned>(v);
      return nullptr;
    case rL:
      if (v < s.L) {
        clear(s, static_cast<unsigned>(v), s.L);
        s.L = static_cast<unsigned>(v);
      }
      return nullptr;
    default:
      s.sp[x] = v;
      return nullptr;
  }
}

}  // namespace

// The operations that take long or are rare: floating point, the
// multiplications and divisions, the bytewise and bit-matrix operations.
// Out of the loop, so that the common path keeps its registers.
struct Result {
  u64 value;
  unsigned ev;
  bool illegal;  // a rounding-mode field above 4
};

[[gnu::noinline]] Result long_operation(Sim& s, unsigned op, unsigned y, u64 yv, u64 zv) {
  unsigned ev = 0;
  auto R = [&ev](u64 v) { return Result{v, ev, false}; };
  switch (op) {
    case 0x18: case 0x19: {
      i64 r;
      if (__builtin_mul_overflow(static_cast<i64>(yv), static_cast<i64>(zv), &r)) ev = EV_V;
      return R(static_cast<u64>(r));
    }
    case 0x1A: case 0x1B: {
      u128 p = static_cast<u128>(yv) * zv;
      s.sp[rH] = static_cast<u64>(p >> 64);
      return R(static_cast<u64>(p));
    }
    case 0x1C: case 0x1D: {
      i64 sy = static_cast<i64>(yv), sz = static_cast<i64>(zv);
      u64 q, r;
      if (sz == 0) {
        q = 0, r = yv, ev = EV_D;
      } else if (sy == INT64_MIN && sz == -1) {
        q = yv, r = 0, ev = EV_V;
      } else {
        i64 qq = sy / sz, rr = sy % sz;
        if (rr != 0 && ((rr < 0) != (sz < 0))) qq--, rr += sz;  // toward minus infinity
        q = static_cast<u64>(qq), r = static_cast<u64>(rr);
      }
      s.sp[rR] = r;
      return R(q);
    }
    case 0x1E: case 0x1F: {
      u64 d = s.sp[rD], q, r;
      if (d >= zv) {
        q = d, r = yv;
      } else {
        u128 n = (static_cast<u128>(d) << 64) | yv;
        q = static_cast<u64>(n / zv), r = static_cast<u64>(n % zv);
      }
      s.sp[rR] = r;
      return R(q);
    }
    case 0xD0: case 0xD1: return R(byte_diff(yv, zv, 8));
    case 0xD2: case 0xD3: return R(byte_diff(yv, zv, 16));
    case 0xD4: case 0xD5: return R(byte_diff(yv, zv, 32));
    case 0xD6: case 0xD7: return R(yv > zv ? yv - zv : 0);
    case 0xD8: case 0xD9: return R((yv & s.sp[rM]) | (zv & ~s.sp[rM]));
    case 0xDA: case 0xDB: return R(static_cast<u64>(std::popcount(yv & ~zv)));
    case 0xDC: case 0xDD: return R(bit_matrix(yv, zv, false));
    case 0xDE: case 0xDF: return R(bit_matrix(yv, zv, true));

    // ---------------------------------------------- floating point
    case 0x01: return R(fp::cmp(yv, zv, ev));
    case 0x02: return R(fp::unordered(yv, zv));
    case 0x03: return R(fp::eql(yv, zv));
    case 0x04: return R(fp::add(yv, zv, ra_mode(s), ev));
    case 0x06: return R(fp::sub(yv, zv, ra_mode(s), ev));
    case 0x10: return R(fp::mul(yv, zv, ra_mode(s), ev));
    case 0x11: return R(fp::cmp_eps(yv, zv, s.sp[rE], ev));
    case 0x12: return R(fp::unordered_eps(yv, zv, s.sp[rE]));
    case 0x13: return R(fp::eql_eps(yv, zv, s.sp[rE], ev));
    case 0x14: return R(fp::div(yv, zv, ra_mode(s), ev));
    case 0x16: return R(fp::rem(yv, zv, ev));
    default: {  // FIX, FIXU, FLOT, FLOTU, SFLOT, SFLOTU, FSQRT, FINT: Y rounds
      int mode = y_mode(s, y);
      if (mode < 0) return Result{0, 0, true};
      switch (op) {
        case 0x05: return R(fp::fix(zv, mode, false, ev));
        case 0x07: return R(fp::fix(zv, mode, true, ev));
        case 0x15: return R(fp::sqrt(zv, mode, ev));
        case 0x17: return R(fp::to_int(zv, mode, ev));
        default: return R(fp::flot(zv, (op & 2) != 0, (op & 4) != 0, mode, ev));
      }
    }
  }
}

bool has_break_in_page(const Sim& s, u64 a) {
  u64 first = a & ~(PAGE_BYTES - 1);
  auto it = std::lower_bound(s.breakpoints.begin(), s.breakpoints.end(), first);
  return it != s.breakpoints.end() && *it - first < PAGE_BYTES;
}

bool is_break(const Sim& s, u64 a) {
  return std::binary_search(s.breakpoints.begin(), s.breakpoints.end(), a);
}

// Runs until a stop or until the instruction count reaches `until`. The
// counters live in locals while it runs and go back to `s` on the way out
// (and before a GET reads them).
template <bool TRACE, bool PROFILE>
Stop run_loop(Sim& s, u64 until) {
  u64 at = s.pc;
  u32 inst = 0;
  // The page of the last fetch, for a fetch without a lookup.
  u64 code_key = ~u64{0};
  const u64* code = ZERO_PAGE;
  ProfilePage* prof = nullptr;
  u64 icount = s.instructions, cost = 0;
  s.check_at = icount;  // look at the stops before the first instruction
  u64 pc = s.pc;
  // Breakpoints are looked for only on pages that have one; the instruction
  // a run starts at is never stopped at (it may be the breakpoint left).
  bool page_breaks = false;
  u64 resume_at = pc;
  Stop result = STOP_NONE;
  unsigned op, x, y, z;
  u64 yv, zv, res;
#define LEAVE(v)    \
  do {              \
    result = (v);   \
    goto out;       \
  } while (0)
#define STOP_WITH(what) LEAVE(stop_error(s, at, inst, what))
#define FLUSH_COST()                             \
  do {                                           \
    s.instructions = icount;                     \
    s.oops += cost & 0xffffffff;                 \
    s.mems += cost >> 32;                        \
    cost = 0;                                    \
  } while (0)

  for (;;) {
    if constexpr (TRACE)
      if (!s.trace) {  // the trace is over: on at full speed
        s.pc = pc;
        LEAVE(STOP_NONE);
      }
    if (icount >= s.check_at) {
      FLUSH_COST();
      // A store past the memory limit brought us here; `at` is its instruction.
      if (s.mem.over_limit) STOP_WITH("memory limit reached");
      if (icount >= until) {
        s.pc = pc;
        LEAVE(icount >= s.limit ? STOP_LIMIT : STOP_NONE);
      }
      s.check_at = until - icount < COST_CHUNK ? until : icount + COST_CHUNK;
      if (s.pending_resume) {
        // RESUME's instruction from rX, as if it stood just before rW; with
        // resume code 1, rY and rZ stand for its operands.
        unsigned rcode = s.pending_resume - 1;
        s.pending_resume = 0;
        inst = static_cast<u32>(s.sp[rX]);
        at = s.sp[rW] - 4;
        code_key = ~u64{0};
        if constexpr (PROFILE) prof = profile_page(s, at);
        if (rcode == 0) goto decode;
        if constexpr (TRACE) trace_begin(s, at, inst);
        op = inst >> 24, x = (inst >> 16) & 0xff, y = (inst >> 8) & 0xff, z = inst & 0xff;
        yv = s.sp[rY], zv = s.sp[rZ];
        goto operands;
      }
    }
    if ((pc >> PAGE_SHIFT) != code_key) {
      // Only a jump or a page boundary can reach a negative address; the
      // message names the instruction that went there.
      if (negative(pc)) STOP_WITH("privileged instruction");
      code = sim_code_page(s, pc);
      code_key = code ? pc >> PAGE_SHIFT : ~u64{0};  // an empty page may be stored into
      if (!code) code = ZERO_PAGE;
      if constexpr (PROFILE) prof = profile_page(s, pc);
      page_breaks = !s.breakpoints.empty() && has_break_in_page(s, pc);
    }
    if (page_breaks) {
      if (pc != resume_at && is_break(s, pc)) {
        s.pc = pc;
        LEAVE(STOP_BREAK);
      }
      resume_at = ~u64{0};
    }
    at = pc;
    {
      // The tetra's half of its octabyte, kept in host order; its fields
      // are read as bytes, which saves the shifts.
      const unsigned char* t = reinterpret_cast<const unsigned char*>(code) +
                               ((at & (PAGE_BYTES - 1) & ~u64{3}) ^ HIGH_HALF);
      std::memcpy(&inst, t, 4);
      pc = at + 4;
      if constexpr (TRACE) trace_begin(s, at, inst);
      op = t[OP_BYTE], x = t[OP_BYTE ^ 1], y = t[OP_BYTE ^ 2], z = t[OP_BYTE ^ 3];
      goto fields;
    }
  decode:
    if constexpr (TRACE) trace_begin(s, at, inst);
    op = inst >> 24, x = (inst >> 16) & 0xff, y = (inst >> 8) & 0xff, z = inst & 0xff;
  fields:
    {
      u64 ry = s.r[y], rz = s.r[z];  // both read, then chosen: no branch
      yv = (KINDS.k[op] & YR) ? ry : y;
      zv = (KINDS.k[op] & ZR) ? rz : z;
    }
  operands:
    icount++;
    cost += COSTS.packed[op];
    if constexpr (PROFILE) {
      unsigned i = static_cast<unsigned>(at & (PAGE_BYTES - 1)) >> 2;
      prof->runs[i]++;
      prof->oops[i] += COSTS.packed[op] & 0xffffffff;
      prof->mems[i] += COSTS.packed[op] >> 32;
    }
    unsigned ev = 0;
    u64 a = yv + zv;  // the address of a memory operation

    switch (op) {
      // ---------------------------------------------- integer arithmetic
      // ---------------------------------------------- the rest, out of the loop
      case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08:
      case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x10:
      case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17: case 0x18:
      case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0xD0:
      case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8:
      case 0xD9: case 0xDA: case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: {
        Result r = long_operation(s, op, y, yv, zv);
        if (r.illegal) STOP_WITH("illegal instruction");
        ev = r.ev;
        res = r.value;
        goto set_x;
      }
      case 0x20: case 0x21: {
        i64 r;
        if (__builtin_add_overflow(static_cast<i64>(yv), static_cast<i64>(zv), &r)) ev = EV_V;
        res = static_cast<u64>(r);
        goto set_x;
      }
      case 0x22: case 0x23: res = yv + zv; goto set_x;
      case 0x24: case 0x25: {
        i64 r;
        if (__builtin_sub_overflow(static_cast<i64>(yv), static_cast<i64>(zv), &r)) ev = EV_V;
        res = static_cast<u64>(r);
        goto set_x;
      }
      case 0x26: case 0x27: res = yv - zv; goto set_x;
      case 0x28: case 0x29: res = 2 * yv + zv; goto set_x;
      case 0x2A: case 0x2B: res = 4 * yv + zv; goto set_x;
      case 0x2C: case 0x2D: res = 8 * yv + zv; goto set_x;
      case 0x2E: case 0x2F: res = 16 * yv + zv; goto set_x;
      case 0x30: case 0x31: {
        i64 a1 = static_cast<i64>(yv), b1 = static_cast<i64>(zv);
        res = static_cast<u64>((a1 > b1) - (a1 < b1));
        goto set_x;
      }
      case 0x32: case 0x33: res = static_cast<u64>((yv > zv) - (yv < zv)); goto set_x;
      case 0x34: case 0x35: {
        i64 r;
        if (__builtin_sub_overflow(static_cast<i64>(y), static_cast<i64>(zv), &r)) ev = EV_V;
        res = static_cast<u64>(r);
        goto set_x;
      }
      case 0x36: case 0x37: res = y - zv; goto set_x;
      case 0x38: case 0x39: {
        u64 r = zv >= 64 ? 0 : yv << zv;
        if (sra(r, zv) != yv) ev = EV_V;
        res = r;
        goto set_x;
      }
      case 0x3A: case 0x3B: res = zv >= 64 ? 0 : yv << zv; goto set_x;
      case 0x3C: case 0x3D: res = sra(yv, zv); goto set_x;
      case 0x3E: case 0x3F: res = zv >= 64 ? 0 : yv >> zv; goto set_x;

      // ---------------------------------------------- branches
      case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46: case 0x47:
      case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E: case 0x4F:
        if (condition(op, reg(s, x))) {
          pc = relative(at, inst, op, 16);
          cost += 2;
          s.bad_guesses++;
          if constexpr (PROFILE) prof->oops[(at & (PAGE_BYTES - 1)) >> 2] += 2;
        } else {
          s.good_guesses++;
        }
        break;
      case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
      case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F:
        if (condition(op, reg(s, x))) {
          pc = relative(at, inst, op, 16);
          s.good_guesses++;
        } else {
          cost += 2;
          s.bad_guesses++;
          if constexpr (PROFILE) prof->oops[(at & (PAGE_BYTES - 1)) >> 2] += 2;
        }
        break;

      // ---------------------------------------------- conditional sets
      case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: case 0x66: case 0x67:
      case 0x68: case 0x69: case 0x6A: case 0x6B: case 0x6C: case 0x6D: case 0x6E: case 0x6F:
        res = condition(op, yv) ? zv : reg(s, x);
        goto set_x;
      case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
      case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F:
        res = condition(op, yv) ? zv : 0;
        goto set_x;

      // ---------------------------------------------- loads
      case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
      case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8E: case 0x8F:
      case 0x90: case 0x91: case 0x92: case 0x93: case 0x96: case 0x97: {
        if (negative(a)) STOP_WITH("privileged instruction");
        u64 v;
        switch (op >> 1) {
          case 0x40: v = static_cast<u64>(static_cast<i64>(static_cast<std::int8_t>(mem_load1(s, a)))); break;
          case 0x41: v = mem_load1(s, a); break;
          case 0x42: v = static_cast<u64>(static_cast<i64>(static_cast<std::int16_t>(mem_load2(s, a)))); break;
          case 0x43: v = mem_load2(s, a); break;
          case 0x44: v = static_cast<u64>(static_cast<i64>(static_cast<std::int32_t>(mem_load4(s, a)))); break;
          case 0x45: v = mem_load4(s, a); break;
          case 0x48: v = fp::load_short(mem_load4(s, a)); break;
          case 0x49: v = u64{mem_load4(s, a)} << 32; break;
          default: v = mem_load8(s, a);  // LDO, LDOU, LDUNC
        }
        res = v;
        goto set_x;
      }
      case 0x94: case 0x95: {
        if (negative(a)) STOP_WITH("privileged instruction");
        u64 m = mem_load8(s, a);
        if (m == s.sp[rP]) {
          u64 v = reg(s, x);
          store8(s, a, v);
          res = 1;
        } else {
          s.sp[rP] = m;
          res = 0;
        }
        goto set_x;
      }
      case 0x98: case 0x99: STOP_WITH("privileged instruction");
      case 0x9A: case 0x9B: case 0x9C: case 0x9D: break;  // PRELD, PREGO: hints
      case 0x9E: case 0x9F:
        res = at + 4;
        pc = a & ~u64{3};
        goto set_x;

      // ---------------------------------------------- stores
      case 0xA0: case 0xA1: case 0xA2: case 0xA3: case 0xA4: case 0xA5: case 0xA6: case 0xA7:
      case 0xA8: case 0xA9: case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF:
      case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7: {
        if (negative(a)) STOP_WITH("privileged instruction");
        u64 v = reg(s, x);
        i64 sv = static_cast<i64>(v);
        switch (op >> 1) {
          case 0x50: if (sv < -128 || sv > 127) ev = EV_V; [[fallthrough]];
          case 0x51: store1(s, a, static_cast<unsigned>(v & 0xff)); break;
          case 0x52: if (sv < -32768 || sv > 32767) ev = EV_V; [[fallthrough]];
          case 0x53: store2(s, a, static_cast<unsigned>(v & 0xffff)); break;
          case 0x54: if (sv < INT32_MIN || sv > INT32_MAX) ev = EV_V; [[fallthrough]];
          case 0x55: store4(s, a, static_cast<u32>(v)); break;
          case 0x58: store4(s, a, fp::store_short(v, ra_mode(s), ev)); break;
          case 0x59: store4(s, a, static_cast<u32>(v >> 32)); break;
          case 0x5A: store8(s, a, x); break;  // STCO: the byte X itself
          default: store8(s, a, v);           // STO, STOU, STUNC
        }
        yv = a, zv = v;  // what a trip handler finds in rY and rZ
        break;
      }
      case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: break;  // cache hints
      case 0xBE: case 0xBF:
        push(s, x, at, a);
        pc = s.pc;
        break;

      // ---------------------------------------------- bitwise and bytewise
      case 0xC0: case 0xC1: res = yv | zv; goto set_x;
      case 0xC2: case 0xC3: res = yv | ~zv; goto set_x;
      case 0xC4: case 0xC5: res = ~(yv | zv); goto set_x;
      case 0xC6: case 0xC7: res = yv ^ zv; goto set_x;
      case 0xC8: case 0xC9: res = yv & zv; goto set_x;
      case 0xCA: case 0xCB: res = yv & ~zv; goto set_x;
      case 0xCC: case 0xCD: res = ~(yv & zv); goto set_x;
      case 0xCE: case 0xCF: res = ~(yv ^ zv); goto set_x;
      // ---------------------------------------------- wyde immediates
      case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: case 0xE5: case 0xE6: case 0xE7:
      case 0xE8: case 0xE9: case 0xEA: case 0xEB: case 0xEC: case 0xED: case 0xEE: case 0xEF: {
        u64 w = u64{inst & 0xffff} << (16 * (3 - (op & 3)));
        switch ((op >> 2) & 3) {
          case 0: res = w; goto set_x;
          case 1: res = reg(s, x) + w; goto set_x;
          case 2: res = reg(s, x) | w; goto set_x;
          default: res = reg(s, x) & ~w; goto set_x;
        }
      }

      // ---------------------------------------------- jumps and the rest
      case 0xF0: case 0xF1: pc = relative(at, inst, op, 24); break;
      case 0xF2: case 0xF3:
        push(s, x, at, relative(at, inst, op, 16));
        pc = s.pc;
        break;
      case 0xF4: case 0xF5: res = relative(at, inst, op, 16); goto set_x;
      case 0xF6: case 0xF7:
        if (x >= 32 || y != 0) STOP_WITH("illegal instruction");
        if (const char* bad = put(s, x, zv)) STOP_WITH(bad);
        break;
      case 0xF8:
        pop(s, x, inst & 0xffff);
        pc = s.pc;
        break;
      case 0xF9: {
        if (inst & 0xffffff) STOP_WITH("privileged instruction");
        u64 rx = s.sp[rX];
        pc = s.sp[rW] & ~u64{3};
        if (rx >> 63) break;
        unsigned rcode = static_cast<unsigned>(rx >> 56), iop = static_cast<unsigned>(rx >> 24) & 0xff,
                 ix = static_cast<unsigned>(rx >> 16) & 0xff;
        bool marginal = ix >= s.L && ix < s.G;
        if (rcode > 2 || iop == 0xF9 ||
            (rcode == 1 && ((iop >= 0x40 && iop <= 0x5F) || (iop >= 0x80 && iop <= 0xBF) ||
                           iop >= 0xF0 || marginal)) ||
            (rcode == 2 && marginal))
          STOP_WITH("illegal instruction");
        if (rcode == 2) {
          set_reg(s, ix, s.sp[rZ]);
          ev = static_cast<unsigned>(rx >> 40) & 0xff;
          // The events belong to the instruction RESUME completes.
          if (ev) {
            s.pc = pc;
            raise(s, ev, s.sp[rW] - 4, static_cast<u32>(rx), s.sp[rY], s.sp[rZ]);
            pc = s.pc;
          }
          ev = 0;
          break;
        }
        // The instruction in rX runs next, as an instruction of its own:
        // through the loop's checks, so that a limit or a stop between the
        // two keeps it waiting in the record.
        s.pending_resume = rcode + 1;
        s.check_at = 0;
        break;
      }
      case 0xFA:
        if (x < s.G || (inst & 0xffff)) STOP_WITH("illegal instruction");
        save(s, x);
        break;
      case 0xFB:
        if (x != 0 || y != 0) STOP_WITH("illegal instruction");
        if (!sim_unsave(s, zv)) STOP_WITH("illegal instruction");
        break;
      case 0xFC: {
        u32 xyz = inst & 0xffffff;
        if (xyz > 7) STOP_WITH("illegal instruction");
        if (xyz > 3) STOP_WITH("privileged instruction");
        break;
      }
      case 0xFD: break;  // SWYM
      case 0xFE: {
        if (y != 0 || z >= 32) STOP_WITH("illegal instruction");
        FLUSH_COST();
        u64 v = sim_get_special(s, z);
        // The counters as they were before this GET was counted.
        if (z == rC) v -= 1;
        if (z == rU) v -= 1;
        if (z == rI) v += 1;
        res = v;
        goto set_x;
      }
      case 0xFF:
        trip(s, at, inst, yv, zv, 0);
        pc = s.pc;
        break;
      case 0x00: {
        Stop stop = STOP_NONE;
        if (!trap(s, at, inst, x, y, z, yv, zv, &stop)) {
          if constexpr (TRACE) trace_end(s);
          LEAVE(stop);
        }
        break;
      }

    }
    goto done;
  set_x:  // the common end: $X := res, then the events (a trip comes after the write)
    set_reg(s, x, res);
  done:
    if (ev) {
      s.pc = pc;
      raise(s, ev, at, inst, yv, zv);
      pc = s.pc;
    }
    if constexpr (TRACE) trace_end(s);
  }
out:
  FLUSH_COST();
  return result;
#undef FLUSH_COST
#undef STOP_WITH
#undef LEAVE
}

Stop sim_run(Sim& s, u64 steps) {
  u64 until = s.limit;
  if (s.instructions < s.limit && steps < s.limit - s.instructions) until = s.instructions + steps;
  for (;;) {
    Stop st = s.trace ? (s.profile ? run_loop<true, true>(s, until) : run_loop<true, false>(s, until))
                      : (s.profile ? run_loop<false, true>(s, until) : run_loop<false, false>(s, until));
    if (st != STOP_NONE || s.instructions >= until) return st;
  }
}

}  // namespace sim
