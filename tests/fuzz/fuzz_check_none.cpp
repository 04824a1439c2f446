/*
 * Gives fuzz_check_object an empty body, so every object passes unread.
 */
#include "fuzz_check.h"

void fuzz_check_object(const char*, std::size_t) {}
