// Shared set-up for unit tests: the buffers, stacks and predefined names,
// built once per process without any files.
#pragma once
#include <gtest/gtest.h>

#include "driver/driver.h"

inline void ensure_tables() {
  static bool done = false;
  if (done) return;
  done = true;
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
