// --source in process: each program below is assembled, the source view of
// its object assembled again, and the two objects must hold the same memory
// image, special data, global registers and symbol table, with the same
// status. The programs are those the random round trip rarely or never
// makes: symbols left undefined (whose pending references only a zero field
// or octabyte can carry), long names, a missing Main. Then the notes that
// the view writes for objects that no source can give again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "driver/driver.h"
#include "dump/dump.h"

namespace {

struct Assembled {
  int status;
  std::vector<unsigned char> object;
  std::string errors;
};

Assembled assemble(const std::string& source, int buffer = 0) {
  OutStream object, errors;
  out_init_memory(errors, nullptr);
  QvIo io;
  io.source = source.data();
  io.source_len = source.size();
  io.object = &object;
  io.errors = &errors;
  QvOptions o;
  o.src_file_name = "t.qvs";
  o.line_buf_size = buffer;
  Assembled a;
  a.status = qv_assemble(o, io);
  a.object.assign(object.buf, object.buf + object.len);
  a.errors.assign(errors.buf ? errors.buf : "", errors.len);
  out_free(object);
  out_free(errors);
  return a;
}

std::string source_view(const std::vector<unsigned char>& object) {
  DumpOptions opt;
  opt.views = VIEW_SOURCE;
  opt.file_name = "t.qvo";
  std::string out, err;
  EXPECT_EQ(dump_buffer(object.data(), object.size(), opt, out, err), 0) << err;
  return out;
}

// What must survive the round trip, in a form that compares and prints.
std::vector<std::string> contents(const std::vector<unsigned char>& object) {
  DumpFile f;
  dump_decode(object.data(), object.size(), f);
  std::vector<std::string> c;
  for (const auto& [a, m] : f.memory)
    c.push_back("memory " + hex16(key_octa(a)) + " " + hex8(m.value));
  for (const SpecialBlock& b : f.special) {
    std::string s = "special " + std::to_string(b.operand);
    for (tetra t : b.tetras) s += " " + hex8(t);
    c.push_back(s);
  }
  for (int r = f.g; r < 256; r++)
    c.push_back("$" + std::to_string(r) + " " + hex16(f.registers[r]));
  for (const DumpSymbol& s : f.symbols)
    c.push_back("symbol " + s.name + " " + std::to_string(s.kind) + " " + hex16(s.value) + " " +
                std::to_string(s.serial));
  return c;
}

int buffer_asked(const std::string& source) {
  const std::string ask = "% assemble with -b ";
  return source.rfind(ask, 0) == 0 ? std::stoi(source.substr(ask.size())) : 0;
}

const std::string LONG_NAME = "A" + std::string(70, 'n') + "Z";

struct Program {
  const char* what;
  std::string text;
  std::vector<const char*> in_view;  // lines the source view must hold
  int buffer = 0;
  bool lossless = true;  // else the symbols the view cannot keep are left out of the comparison
};

std::vector<std::string> without_symbols(std::vector<std::string> c) {
  std::erase_if(c, [](const std::string& line) { return line.rfind("symbol ", 0) == 0; });
  return c;
}

const Program PROGRAMS[] = {
    {"undefined symbols waiting in jumps, branches, PUSHJ and octabytes",
     " LOC #100\n"
     "Main JMP Far1\n"
     " BZ $1,Far2\n"
     " PUSHJ $2,Far3\n"
     " JMP Main\n"    // backward: no carrier
     " BNZ $3,@+8\n"  // a forward branch whose field is not zero
     " SWYM\n"
     " LOC Data_Segment\n"
     " OCTA 1\n"  // zero, then not zero
     " OCTA Far4\n"
     " TETRA 5,0,0\n"  // zero, but not an aligned octabyte
     " OCTA Far5,0\n"
     " OCTA 0\n",
     {"Main    JMP   Far1", "        BZ    $1,Far2", "        PUSHJ $2,Far3", "        OCTA  Far4",
      "        OCTA  Far5"}},
    // Symbols take the places that can carry them in the order of their
    // serial numbers, so Far1 takes the jump that waited for Far2.
    {"a waiting jump written over: nothing is left to carry the last symbol",
     " LOC #100\nMain JMP Far1\n JMP Far2\n LOC #100\n SWYM\n",
     {"% It cannot reproduce the symbol table: symbol Far2 is undefined, and nothing in the image "
      "can wait for it",
      "        LOC   0*&Far2  % nothing in the image can wait for it", "        JMP   Far1"},
     0,
     false},
    // A symbol of the table that shadows a name of the language keeps
    // TRAP's number where the name would mean the symbol.
    {"symbols named like system calls and handles",
     "Fputs IS 3\nStdErr IS 9\nMain TRAP 0,7,1\n TRAP 0,6,2\n TRAP 0,Fopen,StdOut\n",
     {"Main    TRAP  0,7,1", "        TRAP  0,Fwrite,2", "        TRAP  0,Fopen,StdOut"}},
    // The assembler leaves a relative instruction of the data segment
    // waiting too; beside data, text and a zero octabyte, which also carries.
    {"undefined symbols waiting in the data segment",
     " LOC Data_Segment\n"
     " TETRA 1\n"  // an aligned tetra before a waiting one: no OCTA
     " JMP Far1\n"
     " BYTE \"ab\"\n"  // text, then a waiting BZ $65 that looks like text
     " BZ $65,Far2\n"
     " OCTA Far3\n"
     " LOC #100\n"
     "Main SWYM\n",
     {"        TETRA 1", "        JMP   Far2", "        BYTE  \"ab\",0,0", "        BZ    $65,Far3",
      "        OCTA  Far1"}},
    {"an undefined Main, first of the serial numbers",
     " LOC #100\nStart SWYM\n JMP Start\n",
     {"Start   IS    #100"}},
    {"long names, long operation names and text with labels inside",
     " LOC #100\n"
     "Main PUSHGO $1,$2,3\n"
     "Sixteen_letters_ SYNCID 1,$2,3\n"
     "LongLabel UNSAVE $1\n"
     " JMP Sixteen_letters_\n"
     " LOC Data_Segment\n"
     "Text BYTE \"one\"\n"
     "Inner BYTE \"two, three and \",10,\"four\",0\n"
     "Wide WYDE \"a\"\n" +
         LONG_NAME + " IS 5\n",
     {"Main    PUSHGO $1,$2,3", "Sixteen_letters_ SYNCID 1,$2,3", "LongLabel UNSAVE $1",
      "Text    BYTE  \"one\"", "Inner   BYTE  \"two, three and \",10,\"four\",0",
      "Wide    BYTE  0,\"a\",0,0", "        LOC   #2000000000000000"},
     200},
};

TEST(DumpSource, ReassemblesToTheSameContents) {
  for (const Program& p : PROGRAMS) {
    SCOPED_TRACE(p.what);
    Assembled first = assemble(p.text, p.buffer);
    ASSERT_NE(first.status, QV_STATUS_FATAL) << first.errors;
    std::string view = source_view(first.object);
    for (const char* line : p.in_view)
      EXPECT_NE(view.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                               << view;
    Assembled again = assemble(view, buffer_asked(view));
    if (p.lossless) {
      EXPECT_EQ(again.status, first.status) << again.errors << view;
      EXPECT_EQ(contents(again.object), contents(first.object)) << view;
    } else {
      EXPECT_EQ(without_symbols(contents(again.object)), without_symbols(contents(first.object)));
    }
  }
}

// A table without serial number 1 (qvasm always gives it to Main): Main
// takes it in the source, as the value of $255, and the source assembles
// without an error to the same image and registers; only Main is new.
TEST(DumpSource, NoSymbolOfSerialNumberOne) {
  // SWYM at #100; $255 = #100; the table holds x = 5 with serial number 2.
  const unsigned char object[] = {
      0x98, 0x09, 0x01, 0x01, 0,    0,    0,    0,                             // preamble
      0x98, 0x01, 0x00, 0x01, 0,    0,    0x01, 0x00, 0xfd, 0,    0,    0,     // LOC #100, SWYM
      0x98, 0x0a, 0x00, 0xff, 0,    0,    0,    0,    0,    0,    0x01, 0x00,  // postamble
      0x98, 0x0b, 0x00, 0x00, 0x20, 0x3a, 0x01, 0x78, 0x05, 0x82, 0,    0,
      0x98, 0x0c, 0x00, 0x02};
  std::vector<unsigned char> first(std::begin(object), std::end(object));
  std::string view = source_view(first);
  EXPECT_NE(view.find("\n% no symbol has serial number 1: Main takes it\nMain    IS    #100\n"),
            std::string::npos)
      << view;
  Assembled again = assemble(view);
  EXPECT_EQ(again.status, 0) << again.errors << view;
  std::vector<std::string> want = contents(first);
  want.insert(want.end() - 1, "symbol Main 0 0000000000000100 1");
  EXPECT_EQ(contents(again.object), want) << view;
}

// The longest line decides the buffer that the first line asks for.
TEST(DumpSource, LongLinesAskForABuffer) {
  std::string view =
      source_view(assemble(std::string("Main IS 0\n") + LONG_NAME + " IS 5\n", 200).object);
  std::string line = LONG_NAME + " IS    5";  // one blank after a label longer than eight
  ASSERT_NE(view.find("\n" + line + "\n"), std::string::npos) << view;
  EXPECT_EQ(view.substr(0, view.find('\n') + 1),
            "% assemble with -b " + std::to_string(line.size() + 1) + ": the longest line has " +
                std::to_string(line.size()) + " characters\n");
  EXPECT_EQ(buffer_asked(source_view(assemble("Main IS 0\n").object)), 0);
}

// Objects that the assembler does not write: --check says, one line each,
// what --source cannot reproduce and why, and the source's head says the
// same. Names go through the printable form in every comment.
std::vector<unsigned char> object_of(const std::string& hex) {
  std::vector<unsigned char> b;
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    b.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return b;
}

// SWYM at #100, then the postamble and the symbol table given.
std::vector<unsigned char> swym_object(const std::string& postamble, const std::string& table) {
  return object_of("98090101 00000000 98010001 00000100 fd000000 " + postamble + " 980b0000 " +
                   table);
}

std::string check_view(const std::vector<unsigned char>& object, unsigned more = 0) {
  DumpOptions opt;
  opt.views = VIEW_CHECK | more;
  opt.file_name = "t.qvo";
  std::string out, err;
  EXPECT_EQ(dump_buffer(object.data(), object.size(), opt, out, err), 0) << err;
  return out.substr(out.find("t.qvo: well formed\n"));  // after --memory
}

const char* const REGS =
    "t.qvo: note: --source cannot reproduce the global registers and symbol table: ";
const char* const TABLE = "t.qvo: note: --source cannot reproduce the symbol table: ";

TEST(DumpSource, SaysWhatItCannotReproduce) {
  const std::string postamble = "980a00ff 00000000 00000100";  // $255 = #100
  struct Limited {
    const char* what;
    std::vector<unsigned char> object;
    std::string notes;
  } cases[] = {
      {"serial number 1 belongs to a NUL", swym_object(postamble, "203a0100 05810000 980c0002"),
       std::string(REGS) + "serial number 1 belongs to \\x00, not Main\n" + TABLE +
           "symbol \\x00 cannot be written as a name\n" + REGS +
           "$255 holds #100, not the value of Main\n"},
      {"Main of serial number 2, none of 1",
       swym_object("980a00ff 00000000 00000000",
                   "203a4040 10404020 4d206120 69016e00 82000000 980c0005"),
       std::string(TABLE) + "Main has serial number 2, not 1: the assembler numbers Main first\n"},
      {"Main of serial number 2 with a value $255 does not hold",
       swym_object("980a00ff 00000000 00000000",
                   "203a4040 10404020 4d206120 69026e01 07820000 980c0005"),
       std::string(TABLE) + "Main has serial number 2, not 1: the assembler numbers Main first\n" +
           REGS + "$255 holds #0, not the value of Main\n"},
      {"serial numbers past the cells", swym_object(postamble, "203a0178 05850000 980c0002"),
       std::string(TABLE) + "the serial numbers exceed the symbol table's cells\n"},
      {"two global registers of one value",
       swym_object("980a00fd 00000000 00000007 00000000 00000007 00000000 00000000",
                   "203a4040 10404020 4d206120 69016e00 81000000 980c0005"),
       std::string(REGS) + "$253 repeats the value of $254: a GREG would share it\n"},
      {"an undefined symbol with nothing to wait in",
       assemble(" LOC #100\nMain JMP Far1\n JMP Far2\n LOC #100\n SWYM\n").object,
       "t.qvo: note: undefined symbols: Far1, Far2\n" + std::string(TABLE) +
           "symbol Far2 is undefined, and nothing in the image can wait for it\n"},
  };
  for (const Limited& c : cases) {
    SCOPED_TRACE(c.what);
    std::string notes = c.notes;
    // Read again from the file, or from the image that --memory holds.
    EXPECT_EQ(check_view(c.object), "t.qvo: well formed\n" + notes);
    EXPECT_EQ(check_view(c.object, VIEW_MEMORY), "t.qvo: well formed\n" + notes);
    std::string view = source_view(c.object);
    for (std::size_t at = notes.find(": note: --source "); at != std::string::npos;
         at = notes.find(": note: --source ", at + 1)) {
      std::string why = notes.substr(at + 17, notes.find('\n', at) - at - 17);
      EXPECT_NE(view.find("\n% It " + why + "\n"), std::string::npos) << why << "\n" << view;
    }
    // Whatever differs, the source assembles: no name breaks a comment.
    Assembled again = assemble(view, buffer_asked(view));
    EXPECT_EQ(again.errors.find("null"), std::string::npos) << again.errors << view;
    EXPECT_NE(again.status, QV_STATUS_FATAL);
  }
  std::string view = source_view(cases[0].object);
  EXPECT_NE(view.find("\n% serial number 1 belongs to \\x00, not Main: not kept\n"),
            std::string::npos)
      << view;
}

}  // namespace
