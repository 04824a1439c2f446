// Shared set-up for unit tests: the buffers, stacks and predefined names,
// built once per process without any files, and messages on the standard
// error stream as qvasm shows them.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>

#include "driver/driver.h"

inline void print_message(void*, const DiagRecord& r) {
  static OutStream text;
  out_init_memory(text, nullptr);
  diag_format(text, r);
  std::fwrite(text.buf, 1, text.len, stderr);
}

inline void ensure_tables() {
  static bool done = false;
  if (done) return;
  done = true;
  qv_reset();
  diag_sink = {print_message, nullptr};
  line_buf_size = 1000;
  startup_tables();
}

// Every test may run alone in its own process (ctest runs them so), so the
// tables are built before the first test of any process.
struct TablesEnvironment : testing::Environment {
  void SetUp() override { ensure_tables(); }
};
inline testing::Environment* const tables_environment =
    testing::AddGlobalTestEnvironment(new TablesEnvironment);
