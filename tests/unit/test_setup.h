// Shared set-up for unit tests: the buffers, stacks and predefined names,
// built once per process without any files.
#pragma once
#include "driver/driver.h"

inline void ensure_tables() {
  static bool done = false;
  if (done) return;
  done = true;
  line_buf_size = 1000;
  startup_tables();
}
