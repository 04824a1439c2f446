// Faults injected on purpose: the test program is linked so that the core's
// calls of these C library functions come here first (ld --wrap), and a
// test picks the call that fails.
//
// Owns: the counters and the armed fault.
// Touches: nothing of the core; passes every other call through unchanged.
#pragma once

enum FaultCall {
  FAULT_MALLOC,
  FAULT_CALLOC,
  FAULT_REALLOC,
  FAULT_OPEN,
  FAULT_READ,
  FAULT_WRITE,
  FAULT_CLOSE,
  FAULT_FSTAT,
  FAULT_FTRUNCATE,
  FAULT_REALPATH,
  FAULT_CALLS
};

extern const char* const fault_call_names[FAULT_CALLS];

// The nth call of `call` from now on (1: the next one) fails with `error`,
// and, when `sticky`, every call after it too. Arming resets the counts.
void fault_arm(FaultCall call, int nth, int error, bool sticky = false);
void fault_clear();
// Calls of `call` since the last arm or clear, the failed ones included.
int fault_count(FaultCall call);
// Whether the armed fault has struck since it was armed.
bool fault_struck();
