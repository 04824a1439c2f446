// The simulator's internal interfaces between the interpreter loop, the
// loader, memory and the trace: not for callers outside src/sim/.
//
// Owns: nothing. Touches: the Sim record it is given.
#pragma once
#include <string>

#include "sim/sim.h"

namespace sim {

// The octabytes of the page holding `address`, or null when it was never
// stored into (then it reads as zero).
const u64* sim_code_page(Sim& s, u64 address);
ProfilePage* profile_page(Sim& s, u64 address);

template <bool TRACE, bool PROFILE>
Stop run_loop(Sim& s, u64 until);

// UNSAVE from the context whose top octabyte is at `top`; false when the
// rG found there is below 32.
bool sim_unsave(Sim& s, u64 top);

// Stores that the trace may show.
inline void note_store(Sim& s, u64 a, int width, u64 v) {
  if (s.tracing_now) s.trace_stores.push_back({a & ~static_cast<u64>(width - 1), width, v});
}
inline void store1(Sim& s, u64 a, unsigned v) {
  mem_store1(s, a, v);
  note_store(s, a, 1, v);
}
inline void store2(Sim& s, u64 a, unsigned v) {
  mem_store2(s, a, v);
  note_store(s, a, 2, v);
}
inline void store4(Sim& s, u64 a, u32 v) {
  mem_store4(s, a, v);
  note_store(s, a, 4, v);
}
inline void store8(Sim& s, u64 a, u64 v) {
  mem_store8(s, a, v);
  note_store(s, a, 8, v);
}

// The trace of one instruction: what it sees before, and the line after.
void trace_begin(Sim& s, u64 at, u32 inst);
void trace_end(Sim& s);

// "qvsim: OBJ: #LOC (FILE:LINE): TETRA TEXT: WHAT"
std::string error_message(const Sim& s, u64 at, u32 inst, const char* what);
// The default trip handler's warning for the instruction at `at`.
void trip_warning(Sim& s, u64 at, const char* cause);

}  // namespace sim
