// The command line: which argument lists give settings and which the usage
// message, how -b reads its number, and the usage text itself.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace {

struct Case {
  std::vector<const char*> args;  // after the program name
  bool ok;
  int buffer = 0;
  bool expand = false;
  const char* src = "";
  const char* obj = "";
  const char* listing = "";
  const char* tex = "";
};

const Case CASES[] = {
    {{}, false},
    {{"t.qvs"}, true, 0, false, "t.qvs"},
    {{"-x"}, true, 0, false, "-x"},  // the last argument is never an option
    {{"-x", "t.qvs"}, true, 0, true, "t.qvs"},
    {{"-o", "a.o", "-l", "b.l", "-t", "c.t", "-x", "s"}, true, 0, true, "s", "a.o", "b.l", "c.t"},
    {{"-o", "t.qvs"}, false},  // -o takes the last argument as its name
    {{"-", "t.qvs"}, false},
    {{"--", "t.qvs"}, false},
    {{"-q", "t.qvs"}, false},
    {{"-xl", "a", "t.qvs"}, false},
    {{"t.qvs", "-x"}, false},
    // -b: blanks of every kind, a sign, digits, anything after them ignored.
    {{"-b", "100", "t.qvs"}, true, 100, false, "t.qvs"},
    {{"-b", " \t\n\v\f\r+100xyz", "t.qvs"}, true, 100, false, "t.qvs"},
    {{"-b", "-3", "t.qvs"}, true, -3, false, "t.qvs"},
    {{"-b", "2147483647", "t.qvs"}, true, INT_MAX, false, "t.qvs"},
    {{"-b", "2147483648", "t.qvs"}, true, INT_MAX, false, "t.qvs"},
    {{"-b", "99999999999999999999", "t.qvs"}, true, INT_MAX, false, "t.qvs"},
    {{"-b", "-99999999999999999999", "t.qvs"}, true, INT_MIN, false, "t.qvs"},
    {{"-b", "\x01" "5", "t.qvs"}, false},  // not a blank
    {{"-b", "-", "t.qvs"}, false},
    {{"-b", "", "t.qvs"}, false},
    {{"-b", "+-5", "t.qvs"}, false},
    {{"-b", "t.qvs"}, false},
    {{"-b", "100"}, false},  // the number uses up the last argument
    {{"-b100", "t.qvs"}, true, 100, false, "t.qvs"},
    {{"-b-7x", "t.qvs"}, true, -7, false, "t.qvs"},
    {{"-b 9", "t.qvs"}, true, 9, false, "t.qvs"},
    {{"-bx", "t.qvs"}, false},
    {{"-b", "100", "-b", "80", "t.qvs"}, true, 80, false, "t.qvs"},
};

TEST(CommandLine, SettingsOrUsage) {
  for (const Case& c : CASES) {
    std::vector<char*> argv = {const_cast<char*>("qvasm")};
    std::string shown;
    for (const char* a : c.args) {
      argv.push_back(const_cast<char*>(a));
      shown += std::string(" '") + a + "'";
    }
    SCOPED_TRACE(shown);
    argv.push_back(nullptr);
    QvOptions o;
    ASSERT_EQ(qv_parse_command_line(static_cast<int>(argv.size()) - 1, argv.data(), o), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(o.line_buf_size, c.buffer);
    EXPECT_EQ(o.expand, c.expand);
    EXPECT_EQ(o.src_file_name, c.src);
    EXPECT_EQ(o.obj_file_name, c.obj);
    EXPECT_EQ(o.listing_file_name, c.listing);
    EXPECT_EQ(o.tex_file_name, c.tex);
  }
}

// Without a program name (an empty argument list) the usage names qvasm.
TEST(CommandLine, UsageNamesTheProgram) {
  char* none[] = {nullptr};
  QvOptions o;
  EXPECT_FALSE(qv_parse_command_line(0, none, o));
  const std::string rest =
      " [-x] [-l listingname] [-t TeXfilename] [-b buffersize] [-o objectfilename] sourcefilename\n";
  for (const char* program : {"./bin/qvasm", static_cast<const char*>(nullptr)}) {
    OutStream out;
    out_init_memory(out, nullptr);
    qv_usage(out, program);
    EXPECT_EQ(std::string(out.buf, out.len),
              std::string("Usage: ") + (program ? program : "qvasm") + rest);
    out_free(out);
  }
}

}  // namespace
