// What the fuzz targets ask of an object beyond the sanitizers, through
// qvdump's in-process views, and the slow-input guard they share. Each
// check aborts with its evidence on standard error when a promise fails.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// qvdump --check finds the object well formed, the object keeps qvdump's
// promises (fuzz_check_promises) and its --json is well formed.
void fuzz_check_object(const char* data, std::size_t size);
// For an object that --check accepts: --source reassembles to the same
// memory image, registers and symbol table (its undefined symbols given
// again, and no other error); every -d line reassembles to its tetra at its
// address.
void fuzz_check_promises(const unsigned char* data, std::size_t size);

// Whether `text` is one JSON value in strict UTF-8, with only white space
// around it.
bool json_well_formed(std::string_view text);

// The slow-input guard: runs `one_input` on the input and fails when its
// CPU time is over the budget for its size twice in a row (once may be a
// pause of the machine). QVASM_FUZZ_BUDGET scales the budget.
void fuzz_guarded(void (*one_input)(const unsigned char*, std::size_t), const unsigned char* data,
                  std::size_t size);
// Adds to the running input's budget, for work whose cost is fixed whatever
// the input's size (a message that the server answers, say).
void fuzz_allow(double seconds);

[[noreturn]] void fuzz_fail(const char* what, const std::string& detail);
