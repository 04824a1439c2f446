// What the assembler fuzz target asks of an object from a run without
// errors beyond its own checks: that the object inspector finds it well
// formed. Without the inspector it asks nothing more.
#pragma once
#include <cstddef>

void fuzz_check_object(const char* data, std::size_t size);
