// The decoder and views in-process: the views of one small object, a table
// of malformed files with the one message each must draw, truncation at
// every tetra and inside one, mutated files that must never crash, hang or
// produce unbounded output, and the views that read the file again (and
// refuse it when it changed) against those that hold the image.
#include "dump/dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Hex tetras, blanks anywhere, `#' to the end of a line a comment.
std::vector<unsigned char> bytes_of(const std::string& hex) {
  std::vector<unsigned char> b;
  std::string digits;
  bool comment = false;
  for (char c : hex) {
    if (c == '#') comment = true;
    if (c == '\n') comment = false;
    if (!comment && std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    b.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return b;
}

struct Result {
  int status;
  std::string out, err;
};

Result dump(const std::vector<unsigned char>& b, unsigned views = VIEW_CHECK, bool json = false) {
  DumpOptions opt;
  opt.views = views;
  opt.json = json;
  opt.file_name = "t.qvo";
  Result r;
  r.status = dump_buffer(b.data(), b.size(), opt, r.out, r.err);
  return r;
}

// The object of this source, with the time stamp set to 0:
//      LOC   #100
//  Main JMP  fwd
//      LDVTS $1,$2,$3
//      BSPEC 3
//      TETRA 7
//      ESPEC
//  fwd GETA  $0,back
//      LOC   Data_Segment
//      GREG  @
//      OCTA  later
//      LOC   #100000000
//  later SWYM
//  back IS   #fc
const char SMALL[] = R"(
  98090101 00000000                      # preamble, time stamp
  98020100                               # skip to #100
  98060003 736d616c 6c2e7176 73000000    # file 0 "small.qvs"
  98070002 f0000000                      # line 2: JMP fwd, waiting
  98000001 98010203                      # quoted LDVTS
  98080003 00000007                      # special block 3
  98010001 00000108                      # back to #108 ...
  98040002                               # ... where fwd completes the JMP
  98070007 f4000000                      # line 7: GETA $0,back, waiting
  98012001 00000000 00000000 00000000    # the octabyte in the data segment
  98010002 00000001 00000000             # location #100000000 ...
  98032001 00000000                      # ... completes the octabyte
  9807000c fd000000                      # line 12: SWYM
  98010001 000000fc                      # back = #fc, below the GETA
  98050010 0100fffd                      # -3 into its YZ field
  980a00fe 20000000 00000000 00000000 00000100
  980b0000 203a5040 10404020 4d206120 69026e01 00814070 20622061 2063016b
  fc836620 77026401 0882206c 20612074 20650572 01000000 00840000
  980c000e
)";

TEST(DumpViews, RecordsOfASmallObject) {
  Result r = dump(bytes_of(SMALL), VIEW_RECORDS);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "00000000: 98090101  REC_PREAMBLE\n"
            "00000004: 00000000    time stamp 1970-01-01 00:00:00 UTC\n"
            "00000008: 98020100  REC_SKIP 256 to 0000000000000100\n"
            "0000000c: 98060003  REC_FILE 0 \"small.qvs\"\n"
            "00000010: 736d616c    file name\n"
            "00000014: 6c2e7176    file name\n"
            "00000018: 73000000    file name\n"
            "0000001c: 98070002  REC_LINE 2\n"
            "00000020: f0000000  data 0000000000000100  small.qvs:2\n"
            "00000024: 98000001  REC_QUOTE\n"
            "00000028: 98010203  data 0000000000000104  small.qvs:3\n"
            "0000002c: 98080003  REC_SPEC 3\n"
            "00000030: 00000007    special data\n"
            "00000034: 98010001  REC_LOC 0000000000000108\n"
            "00000038: 00000108    location, low half\n"
            "0000003c: 98040002  REC_FIX_REL 2 at 0000000000000100\n"
            "00000040: 98070007  REC_LINE 7\n"
            "00000044: f4000000  data 0000000000000108  small.qvs:7\n"
            "00000048: 98012001  REC_LOC 2000000000000000\n"
            "0000004c: 00000000    location, low half\n"
            "00000050: 00000000  data 2000000000000000\n"
            "00000054: 00000000  data 2000000000000004\n"
            "00000058: 98010002  REC_LOC 0000000100000000\n"
            "0000005c: 00000001    location, high half\n"
            "00000060: 00000000    location, low half\n"
            "00000064: 98032001  REC_FIX_OCTA 2000000000000000 := 0000000100000000\n"
            "00000068: 00000000    address, low half\n"
            "0000006c: 9807000c  REC_LINE 12\n"
            "00000070: fd000000  data 0000000100000000  small.qvs:12\n"
            "00000074: 98010001  REC_LOC 00000000000000fc\n"
            "00000078: 000000fc    location, low half\n"
            "0000007c: 98050010  REC_FIX_REL_EXT 16 at 0000000000000108\n"
            "00000080: 0100fffd    distance -3\n"
            "00000084: 980a00fe  REC_POSTAMBLE G = 254\n"
            "00000088: 20000000    $254, high half\n"
            "0000008c: 00000000    $254, low half\n"
            "00000090: 00000000    $255, high half\n"
            "00000094: 00000100    $255, low half\n"
            "00000098: 980b0000  REC_SYMTAB\n"
            "0000009c: 203a5040    symbol table\n"
            "000000a0: 10404020    symbol table\n"
            "000000a4: 4d206120    symbol table\n"
            "000000a8: 69026e01    symbol table\n"
            "000000ac: 00814070    symbol table\n"
            "000000b0: 20622061    symbol table\n"
            "000000b4: 2063016b    symbol table\n"
            "000000b8: fc836620    symbol table\n"
            "000000bc: 77026401    symbol table\n"
            "000000c0: 0882206c    symbol table\n"
            "000000c4: 20612074    symbol table\n"
            "000000c8: 20650572    symbol table\n"
            "000000cc: 01000000    symbol table\n"
            "000000d0: 00840000    symbol table\n"
            "000000d4: 980c000e  REC_END 14\n");
}

TEST(DumpViews, MemorySymbolsAndDisassemblyOfASmallObject) {
  Result r = dump(bytes_of(SMALL), VIEW_MEMORY | VIEW_SYMBOLS | VIEW_DISASSEMBLE);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "== memory\n"
            "0000000000000100: f0000002  small.qvs:2\n"
            "0000000000000104: 98010203  small.qvs:3\n"
            "0000000000000108: f500fffd  small.qvs:7\n"
            "0000000100000000: fd000000  small.qvs:12\n"
            "2000000000000000: 00000001\n"
            "2000000000000004: 00000000\n"
            "special 3:\n"
            "  00000007\n"
            "$254 = #2000000000000000\n"
            "$255 = #0000000000000100\n"
            "G = 254\n"
            "== symbols\n"
            " Main = #0000000000000100 (1)\n"
            " back = #00000000000000fc (3)\n"
            " fwd = #0000000000000108 (2)\n"
            " later = #0000000100000000 (4)\n"
            "== disassemble\n"
            "0000000000000100 <Main>:\n"
            "0000000000000100: f0000002  JMP #108  % <fwd>\n"
            "0000000000000104: 98010203  LDVTS $1,$2,$3\n"
            "\n"
            "0000000000000108 <fwd>:\n"
            "0000000000000108: f500fffd  GETA $0,#fc  % <back>\n"
            "\n"
            "0000000100000000 <later>:\n"
            "0000000100000000: fd000000  SWYM 0,0,0\n"
            "2000000000000000: 00000001  TETRA #00000001\n"
            "2000000000000004: 00000000  TETRA #00000000\n");
}

TEST(DumpViews, JsonHoldsEveryPart) {
  Result r = dump(bytes_of(SMALL), 0, true);
  EXPECT_EQ(r.status, 0);
  for (const char* part :
       {"\"file\": \"t.qvo\"", "\"records\": [",
        "{\"offset\": 4, \"tetra\": \"00000000\", "
        "\"role\": \"operand\", \"kind\": \"REC_PREAMBLE\", \"record\": 0, "
        "\"text\": \"time stamp 1970-01-01 00:00:00 UTC\"}",
        "{\"address\": \"0000000000000100\", \"tetra\": \"f0000002\", \"source\": "
        "\"small.qvs:2\", \"writes\": 1}",
        "\"special\": [\n    {\"operand\": 3, \"tetras\": [\"00000007\"]}\n  ]",
        "{\"register\": 254, \"value\": \"2000000000000000\"}", "\"G\": 254",
        "{\"name\": \"back\", \"value\": \"00000000000000fc\", \"serial\": 3}",
        "\"text\": \"GETA $0,#fc\", \"target\": \"00000000000000fc\", \"symbol\": \"back\"}",
        "\"source\": \"% Written by qvdump", "\"well_formed\": true", "\"faults\": []\n}\n",
        // Records with their kind and operands as fields.
        "\"role\": \"record\", \"kind\": \"REC_SKIP\", \"y\": 1, \"z\": 0, \"bytes\": 256, "
        "\"location\": \"0000000000000100\"",
        "\"kind\": \"REC_FILE\", \"y\": 0, \"z\": 3, \"file\": 0, \"name\": \"small.qvs\"",
        "{\"offset\": 16, \"tetra\": \"736d616c\", \"role\": \"operand\", \"kind\": \"REC_FILE\", "
        "\"record\": 12,",
        "\"kind\": \"REC_LINE\", \"y\": 0, \"z\": 2, \"line\": 2,",
        "\"kind\": \"REC_SPEC\", \"y\": 0, \"z\": 3, \"operand\": 3,",
        "\"kind\": \"REC_LOC\", \"y\": 0, \"z\": 1, \"location\": \"0000000000000108\",",
        "\"kind\": \"REC_FIX_REL\", \"y\": 0, \"z\": 2, \"distance\": 2, "
        "\"address\": \"0000000000000100\",",
        "\"kind\": \"REC_FIX_OCTA\", \"y\": 32, \"z\": 1, \"address\": \"2000000000000000\", "
        "\"value\": \"0000000100000000\",",
        "\"kind\": \"REC_FIX_REL_EXT\", \"y\": 0, \"z\": 16, \"width\": 16, \"distance\": -3, "
        "\"address\": \"0000000000000108\",",
        "\"kind\": \"REC_POSTAMBLE\", \"y\": 0, \"z\": 254, \"G\": 254,",
        "\"kind\": \"REC_SYMTAB\", \"y\": 0, \"z\": 0, \"text\"",
        "\"role\": \"symbol table\", \"kind\": \"REC_SYMTAB\", \"record\": 152,",
        "\"kind\": \"REC_END\", \"y\": 0, \"z\": 14, \"tetras\": 14,"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
}

// Names go into JSON as UTF-8 where they are well formed, else byte by byte
// as Latin-1, so that every document is valid JSON.
TEST(DumpViews, JsonEscapesBytesThatAreNoUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},  // two and four bytes
      {"\xc0\x80", "\\u00c0\\u0080"},                            // overlong NUL
      {"\xe0\x80\x80", "\\u00e0\\u0080\\u0080"},                 // overlong, three bytes
      {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},                 // a surrogate
      {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},      // past U+10FFFF
      {"\xf5", "\\u00f5"},
      {"\xe2\x82(", "\\u00e2\\u0082("},  // a third byte that does not continue
      {"\xe2\x82", "\\u00e2\\u0082"},    // cut short
  };
  for (const auto& [name, want] : cases) {
    std::string got;
    json_chars(name, got);
    EXPECT_EQ(got, want) << want;
  }
}

// ---------------------------------------------------------------- faults

// A preamble, then the body, then a postamble with G = 255 and a symbol
// table that holds Main = 0.
const std::string HEAD = "98090101 00000000 ";
const std::string POSTAMBLE = " 980a00ff 00000000 00000000";
const std::string SYMTAB = " 980b0000 203a4040 10404020 4d206120 69016e00 81000000 980c0005";
const std::string TAIL = POSTAMBLE + SYMTAB;

struct Malformed {
  const char* what;
  std::string file;  // hex
  const char* messages;
};

std::string body(const std::string& b) {
  return HEAD + b + TAIL;
}

// hello: Main and Text; the serial number of Text is in the byte at 0x4e.
std::string two_symbols(const char* serial_byte, const char* text_letter = "54") {
  return HEAD + "980a00ff 00000000 00000000 980b0000 203a4050 10404020 4d206120 " +
         "69016e00 81104040 20" + text_letter + "2065 20780974 00" + serial_byte + "0000 980c0008";
}

const Malformed MALFORMED[] = {
    {"empty", "", "offset 0x0: the file is empty"},
    {"no preamble", "00000000 " + TAIL, "offset 0x0: the file does not begin with REC_PREAMBLE"},
    {"preamble counts", "98090201 00000000" + TAIL,
     "offset 0x0: REC_PREAMBLE with Y = 2, Z = 1 (1 and 1 expected)"},
    {"preamble later", body("98090101 00000000"),
     "offset 0x8: REC_PREAMBLE after the start of the file"},
    {"unknown kind", body("980d0000"), "offset 0x8: unknown record kind 13"},
    {"loc count", body("98010003"), "offset 0x8: REC_LOC with Z = 3 (1 or 2 expected)"},
    {"loc y with two tetras", body("98010102 00000000 00000100"),
     "offset 0x8: REC_LOC with Z = 2 and Y = 1 (0 expected)"},
    {"skip of nothing", body("98020000"), "offset 0x8: REC_SKIP of 0 bytes"},
    {"needless quote", body("98000001 12345678"),
     "offset 0x8: REC_QUOTE before a tetra that needs no quote"},
    {"quote count", body("98000002 98000000"), "offset 0x8: REC_QUOTE with YZ = 2 (1 expected)"},
    {"fix-up to nowhere", body("98040001"),
     "offset 0x8: REC_FIX_REL to #fffffffffffffffc: nothing was loaded there"},
    {"fix-up of a field in use", body("f0000005 98040001"),
     "offset 0xc: REC_FIX_REL to #0000000000000000: its address field is not zero"},
    {"octabyte fix-up to nowhere", body("98030001 00000010"),
     "offset 0x8: REC_FIX_OCTA to #0000000000000010: nothing was loaded there"},
    {"octabyte fix-up of a value", body("00000000 00000001 98030001 00000000"),
     "offset 0x10: REC_FIX_OCTA to #0000000000000000: the octabyte there is not zero"},
    {"octabyte fix-up out of line", body("00000000 00000000 98030001 00000004"),
     "offset 0x10: REC_FIX_OCTA to #0000000000000004: not a multiple of 8"},
    {"octabyte fix-up count", body("98030003"),
     "offset 0x8: REC_FIX_OCTA with Z = 3 (1 or 2 expected)"},
    {"extended fix-up width", body("98050008 00000001"),
     "offset 0x8: REC_FIX_REL_EXT with Y = 0, Z = 8 (0 and 16 or 24 expected)"},
    {"extended fix-up stray bits", body("f0000000 98050018 02000001"),
     "offset 0x10: REC_FIX_REL_EXT operand #02000001 has bits outside its field"},
    // A relative fix-up completes what the assembler left waiting: the
    // forward form of an instruction with a field of the record's width.
    {"backward fix-up of a backward code",
     body("f1000000 98010002 ffffffff fffffffc 98050018 01ffffff"),
     "offset 0x18: REC_FIX_REL_EXT to #0000000000000000: the tetra there is no relative "
     "instruction in its forward form"},
    {"fix-up of no relative instruction", body("fd000000 98040001"),
     "offset 0xc: REC_FIX_REL to #0000000000000000: the tetra there is no relative instruction "
     "in its forward form"},
    {"24-bit fix-up of a branch", body("42010000 98050018 00000001"),
     "offset 0xc: REC_FIX_REL_EXT to #0000000000000000: the tetra there is no JMP"},
    {"16-bit fix-up of a JMP", body("f0000000 98010002 ffffffff fffffffc 98050010 0100ffff"),
     "offset 0x18: REC_FIX_REL_EXT to #0000000000000000: a JMP there has a 24-bit field"},
    {"fix-up of a JMP whose field is not zero above its low 16 bits", body("f0010000 98040001"),
     "offset 0xc: REC_FIX_REL to #0000000000000000: its address field is not zero"},
    {"fix-ups of a GETA, a PUSHJ and a probable branch",
     body("f4010000 98040001 f2010000 98040001 5e010000 98040001"), ""},
    // Written twice, the tetra is whatever the program made of it.
    {"fix-up of a tetra written twice", body("fd000000 98010001 00000000 00000001 98040001"), ""},
    {"file never named", body("98060300"), "offset 0x8: REC_FILE 3 names no file given before"},
    {"file named twice", body("98060001 61000000 98060001 62000000"),
     "offset 0x10: REC_FILE 0 names its file a second time"},
    {"two files, one name", body("98060001 61000000 98060101 61000000"),
     "offset 0x10: REC_FILE 1 repeats the name of file 0"},
    {"empty file name", body("98060001 00000000"), "offset 0x8: REC_FILE 0 gives an empty name"},
    {"file name padding", body("98060002 61620063 00000000"),
     "offset 0x8: REC_FILE 0: the name's padding is wrong"},
    {"line without file", body("98070005"), "offset 0x8: REC_LINE before any REC_FILE"},
    {"data after the postamble", HEAD + "980a00ff 00000000 00000000 12345678" + SYMTAB,
     "offset 0x14: a data tetra after REC_POSTAMBLE"},
    {"location after the postamble", HEAD + "980a00ff 00000000 00000000 98020004" + SYMTAB,
     "offset 0x14: REC_SKIP after REC_POSTAMBLE"},
    {"two postambles", HEAD + POSTAMBLE + TAIL, "offset 0x14: a second REC_POSTAMBLE"},
    {"postamble y", HEAD + "980a01ff 00000000 00000000" + SYMTAB,
     "offset 0x8: REC_POSTAMBLE with Y = 1 (0 expected)"},
    {"symbol table first", HEAD + SYMTAB, "offset 0x8: REC_SYMTAB before REC_POSTAMBLE"},
    {"symbol table operand",
     HEAD + "980a00ff 00000000 00000000 980b0001 203a4040 10404020 4d206120 "
            "69016e00 81000000 980c0005",
     "offset 0x14: REC_SYMTAB with YZ = 1 (0 expected)"},
    {"wrong count at the end",
     HEAD + "980a00ff 00000000 00000000 980b0000 203a4040 10404020 4d206120 "
            "69016e00 81000000 980c0004",
     "offset 0x2c: REC_END counts 4 tetras of symbol table, the stream has 5"},
    {"garbage after the end", body("") + " 00000000 00000000",
     "offset 0x30: 2 tetras after REC_END"},
    {"no end after the stream",
     HEAD + "980a00ff 00000000 00000000 980b0000 203a4040 10404020 4d206120 "
            "69016e00 81000000 980b0000",
     "offset 0x2c: the symbol table ends here, but REC_END does not follow"},
    {"stream padding",
     HEAD + "980a00ff 00000000 00000000 980b0000 203a4040 10404020 4d206120 "
            "69016e00 81000001 980c0005",
     "offset 0x2b: the padding after the symbol table is not zero"},
    {"serial number too long",
     HEAD + "980a00ff 00000000 00000000 980b0000 203a4040 10404020 4d206120 "
            "69016e00 01010101 01000000 980c0006",
     "offset 0x2c: a serial number runs past five bytes"},
    {"serial number twice", two_symbols("81"), "offset 0x32: symbol Text repeats serial number 1"},
    {"serial number zero", two_symbols("80"), "offset 0x32: symbol Text has serial number 0"},
    {"names out of order", two_symbols("82", "40"), "offset 0x32: symbol @ext is out of order"},
    // b = 5 in the left subtree of b = 6: one name, two symbols.
    {"one name twice",
     HEAD + "980a00ff 00000000 00000000 980b0000 203a4101 62058262 06830000 980c0003",
     "offset 0x1a: symbol b is in the table twice"},
    {"end without symbol table", HEAD + "980c0000", "offset 0x8: REC_END without REC_SYMTAB"},
    {"stream cut short", HEAD + "980a00ff 00000000 00000000 980b0000 203a4040 10404020 4d206120",
     "offset 0x24: the file ends inside the symbol table"},
    {"huge skip and location, nothing loaded", body("9802ffff 98010002 ffffffff fffffff0 98020010"),
     ""},
    {"preamble without its time stamp", "98090100" + TAIL,
     "offset 0x0: REC_PREAMBLE with Y = 1, Z = 0 (1 and 1 expected)"},
    {"file name padded by a whole tetra", body("98060002 61000000 00000000"),
     "offset 0x8: REC_FILE 0: the name's padding is wrong"},
    // Only a tetra loaded once must be zero where an octabyte is fixed up.
    {"octabyte fix-up over a tetra written twice",
     body("00000000 00000000 98010001 00000004 00000001 98030001 00000000"), ""},
};

TEST(DumpFaults, EachMalformedFileDrawsItsMessage) {
  for (const Malformed& m : MALFORMED) {
    Result r = dump(bytes_of(m.file));
    std::string want = *m.messages ? std::string("qvdump: t.qvo: ") + m.messages + "\n" : "";
    EXPECT_EQ(r.err, want) << m.what;
    EXPECT_EQ(r.status, *m.messages ? 1 : 0) << m.what;
    EXPECT_EQ(r.out, *m.messages ? "t.qvo: 1 fault\n" : "t.qvo: well formed\n") << m.what;
  }
}

int lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(DumpFaults, TruncationAtEveryTetraAndInsideOne) {
  std::vector<unsigned char> whole = bytes_of(SMALL);
  ASSERT_EQ(dump(whole).status, 0);
  for (std::size_t cut = 0; cut < whole.size(); cut += 4) {
    for (std::size_t extra : {std::size_t{0}, std::size_t{2}}) {
      std::vector<unsigned char> part(whole.begin(),
                                      whole.begin() + static_cast<long>(cut + extra));
      Result r = dump(part, VIEW_RECORDS | VIEW_MEMORY | VIEW_HEX | VIEW_SYMBOLS |
                                VIEW_DISASSEMBLE | VIEW_SOURCE | VIEW_CHECK);
      SCOPED_TRACE("cut at " + std::to_string(cut + extra));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(lines(r.err), 1) << r.err;
      const char* expect = extra      ? "is not a multiple of 4"
                           : cut == 0 ? "the file is empty"
                                      : "the file ends";
      EXPECT_NE(r.err.find(expect), std::string::npos) << r.err;
      // Every whole tetra is still shown.
      EXPECT_NE(r.out.find("== records\n"), std::string::npos);
      if (cut) {
        char last[24];
        std::snprintf(last, sizeof last, "%08zx: ", cut - 4);
        EXPECT_NE(r.out.find(last), std::string::npos);
      }
    }
  }
}

// Records that the small object has not: a 24-bit fix-up, a file name that
// must be quoted, a record kind beyond the last.
TEST(DumpViews, RecordsOfOtherKinds) {
  Result r = dump(bytes_of(HEAD + "98060103 615c2262 2e717673 00000000 f0000000 98050018 00000001" +
                           " 980e0102" + TAIL),
                  VIEW_RECORDS);
  for (const char* line :
       {"00000008: 98060103  REC_FILE 1 \"a\\\\\\\"b.qvs\"\n",
        "0000001c: 98050018  REC_FIX_REL_EXT 24 at 0000000000000000\n",
        "00000020: 00000001    distance 1\n", "00000024: 980e0102  record kind 14\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

TEST(DumpViews, JsonRecordsOfOtherKinds) {
  // A kind beyond the last, and records whose counts leave out their operands.
  Result odd =
      dump(bytes_of(HEAD + "980e0102 98010003 98030003 98050008 00000000" + TAIL), 0, true);
  for (const char* part : {"\"kind\": \"unknown\", \"code\": 14, \"y\": 1, \"z\": 2, \"text\"",
                           "\"kind\": \"REC_LOC\", \"y\": 0, \"z\": 3, \"text\"",
                           "\"kind\": \"REC_FIX_OCTA\", \"y\": 0, \"z\": 3, \"text\"",
                           "\"kind\": \"REC_FIX_REL_EXT\", \"y\": 0, \"z\": 8, \"text\""})
    EXPECT_NE(odd.out.find(part), std::string::npos) << part << odd.out;
}

// JSON with some views only, of a file cut before its postamble, with a
// file name that is UTF-8 in part and an undefined symbol.
TEST(DumpViews, JsonOfChosenViews) {
  Result records = dump(bytes_of(SMALL), VIEW_RECORDS, true);
  EXPECT_NE(records.out.find("\"records\": ["), std::string::npos);
  for (const char* absent :
       {"\"memory\"", "\"symbols\"", "\"disassembly\"", "\"source\": \"%", "\"well_formed\""})
    EXPECT_EQ(records.out.find(absent), std::string::npos) << absent;
  std::vector<unsigned char> cut = bytes_of(SMALL);
  cut.resize(0x84);  // just before the postamble
  Result memory = dump(cut, VIEW_MEMORY, true);
  EXPECT_EQ(memory.status, 1);
  EXPECT_NE(memory.out.find("\"registers\": [],\n  \"G\": null,\n  \"faults\": [\n"),
            std::string::npos)
      << memory.out;
  // "\xc3\xa9" is UTF-8, "\xc3A" is not; Main is undefined.
  Result odd = dump(bytes_of(HEAD + "98060002 c3a9c341 2e717673" +
                             " 980a00ff 00000000 00000000 980b0000 203a4040 10404020 4d206120 "
                             "69026e00 00810000 980c0005"),
                    VIEW_RECORDS | VIEW_SYMBOLS, true);
  EXPECT_EQ(odd.status, 0) << odd.err;
  EXPECT_NE(odd.out.find("\"text\": \"REC_FILE 0 \\\"\xc3\xa9\\u00c3A.qvs\\\"\""),
            std::string::npos)
      << odd.out;
  EXPECT_NE(odd.out.find("{\"name\": \"Main\", \"undefined\": true, \"serial\": 1}"),
            std::string::npos)
      << odd.out;
}

// Objects that no source gives back: two global registers with one value
// (the assembler would have shared a register), a symbol left undefined
// whose name is no name of the language.
TEST(DumpViews, SourceSaysWhatItCannotGiveBack) {
  struct Row {
    const char* what;
    std::string file;
    const char* lines;
  };
  const Row rows[] = {
      {"registers",
       HEAD + "980a00fd 00000000 00000005 00000000 00000005 00000000 00000000" + SYMTAB,
       "\n% $253 repeats the value of $254: a GREG would share it\n        GREG  5\n"},
      {"name", HEAD + POSTAMBLE + " 980b0000 203a304d 20612069 016e0081 2061022b 00008200 980c0005",
       "\n% symbol a+ cannot be written as a name\n        LOC   0*&qvdump_gap2\n"},
  };
  for (const Row& row : rows) {
    Result r = dump(bytes_of(row.file), VIEW_SOURCE);
    EXPECT_EQ(r.status, 0) << row.what << r.err;
    EXPECT_NE(r.out.find(row.lines), std::string::npos) << row.what << r.out;
  }
}

// What the assembler makes of a relative target decides the text: it
// takes distances as signed, so a jump at the top of the positive
// addresses cannot reach the next tetra by name.
TEST(DumpViews, RelativeTargetsAsTheAssemblerReachesThem) {
  struct Row {
    tetra t;
    Octa address;
    const char* text;
  };
  const Row rows[] = {
      {0xf0000001, {0, 0x100}, "JMP #104"},
      {0xf1ffffff, {0, 0}, "JMP #fffffffffffffffc"},
      {0x4301ffff, {0, 0}, "BZ $1,#fffffffffffffffc"},
      {0xf0000001, {0x7fffffff, 0xfffffffc}, "TETRA #f0000001"},
      {0xf1ffffff, {0x80000000, 0}, "TETRA #f1ffffff"},
  };
  for (const Row& row : rows) EXPECT_EQ(disassemble(row.t, row.address).text, row.text);
}

// The names of a deep trie grow as the square of its depth: past a budget
// they are no longer kept, once said, however many symbols follow.
TEST(DumpRobustness, NamesBeyondTheBudgetAreLeftOut) {
  const int depth = 12000;  // names of 1 to 12000 letters: 72 million bytes in all
  std::vector<unsigned char> stream = {0x20, ':'};
  for (int k = 1; k <= depth; k++) {
    stream.push_back(static_cast<unsigned char>((k < depth ? 0x20 : 0) | 1));  // value of one byte
    stream.push_back('a');
    stream.push_back(static_cast<unsigned char>(k));
    stream.push_back(static_cast<unsigned char>(k >> 7));
    stream.push_back(static_cast<unsigned char>(0x80 | (k & 0x7f)));
  }
  while (stream.size() % 4) stream.push_back(0);
  std::vector<unsigned char> b = bytes_of(HEAD + POSTAMBLE + " 980b0000");
  b.insert(b.end(), stream.begin(), stream.end());
  std::size_t tetras = stream.size() / 4;
  for (unsigned char c :
       {0x98, 0x0c, static_cast<int>(tetras >> 8), static_cast<int>(tetras & 0xff)})
    b.push_back(c);
  DumpFile f;
  dump_decode(b.data(), b.size(), f);
  ASSERT_EQ(f.symbols.size(), static_cast<std::size_t>(depth));
  ASSERT_EQ(f.faults.size(), 1u) << f.faults[0].message << f.faults[1].message;
  EXPECT_EQ(f.faults[0].message, "the symbol names are too long to keep; later names are left out");
  std::size_t kept = 0;
  while (kept < f.symbols.size() && !f.symbols[kept].name.empty()) kept++;
  EXPECT_GT(kept, 10000u);
  for (std::size_t k = 0; k < kept; k++) ASSERT_EQ(f.symbols[k].name.size(), k + 1);
  for (std::size_t k = kept; k < f.symbols.size(); k++) ASSERT_EQ(f.symbols[k].name, "");
}

// ---------------------------------------------------------------- hostile input

TEST(DumpRobustness, MutatedFilesNeverBreakAView) {
  std::vector<unsigned char> whole = bytes_of(SMALL);
  std::mt19937 rng(12345);
  const unsigned all = VIEW_RECORDS | VIEW_MEMORY | VIEW_HEX | VIEW_SYMBOLS | VIEW_DISASSEMBLE |
                       VIEW_SOURCE | VIEW_CHECK;
  for (int round = 0; round < 3000; round++) {
    std::vector<unsigned char> b = whole;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      std::size_t at = rng() % b.size();
      switch (rng() % 5) {
        case 0:  // a random byte
          b[at] = static_cast<unsigned char>(rng());
          break;
        case 1:  // a record escape at a tetra's start
          b[at & ~std::size_t{3}] = 0x98;
          b[(at & ~std::size_t{3}) + 1] = static_cast<unsigned char>(rng() % 16);
          break;
        case 2:  // huge counts
          b[at] = 0xff;
          break;
        case 3:  // a cut
          b.resize(at + 1);
          break;
        default:  // a tetra repeated
          if (at + 4 <= b.size())
            b.insert(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at),
                     b.begin() + static_cast<long>(at) + 4);
          break;
      }
      if (b.empty()) b.push_back(0);
    }
    Result text = dump(b, all);
    Result json = dump(b, 0, true);
    ASSERT_TRUE(text.status == 0 || text.status == 1);
    ASSERT_EQ(text.status, json.status);
    ASSERT_EQ(text.status == 0, text.err.empty());
    // Output stays in proportion to the input.
    ASSERT_LT(text.out.size(), 400 * b.size() + 4000);
    ASSERT_LT(json.out.size(), 600 * b.size() + 4000);
  }
}

// The image in runs: a run full at its limit goes on in the next one, a
// tetra keeps the position of its first write, positions written out of
// address order and across the top of the addresses are found again.
TEST(DumpMemory, RunsAndPositions) {
  MemoryImage m;
  const std::uint64_t top = ~std::uint64_t{3};
  m.store(top, 1, 0, 5);
  m.store(0, 2, 0, 6);  // after the top, a run of its own
  std::size_t n = MemoryImage::RUN_LIMIT + 2;
  for (std::size_t k = 0; k < n; k++)
    m.store(0x1000 + 4 * k, static_cast<tetra>(k), 1, 10 + static_cast<int>(k));
  m.store(0x1004, 7, 2, 99);  // written again: the first position stays
  m.store(0x800, 3, 1, 0);    // below, later: positions out of order
  m.finish();
  EXPECT_EQ(m.size(), n + 3);
  EXPECT_EQ(m.runs.size(), 5u);
  EXPECT_EQ(m.writes(0x1004), 2);
  EXPECT_EQ(m.positions.size(), 4u);  // one for the whole run of lines
  std::vector<std::string> seen;
  for (const auto& [a, t] : m)
    if (a < 0x1008 || a >= 0x1000 + 4 * (n - 2))
      seen.push_back(hex16(key_octa(a)) + " " + hex8(t.value) + " " + std::to_string(t.file) + ":" +
                     std::to_string(t.line) + " " + std::to_string(t.writes));
  std::uint64_t last = 0x1000 + 4 * (n - 1);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "0000000000000000 00000002 0:6 1", "0000000000000800 00000003 1:0 1",
                      "0000000000001000 00000000 1:10 1", "0000000000001004 00000006 1:11 2",
                      hex16(key_octa(last - 4)) + " " + hex8(static_cast<tetra>(n - 2)) +
                          " 1:" + std::to_string(10 + n - 2) + " 1",
                      hex16(key_octa(last)) + " " + hex8(static_cast<tetra>(n - 1)) +
                          " 1:" + std::to_string(10 + n - 1) + " 1",
                      "fffffffffffffffc 00000001 0:5 1"}));
  EXPECT_EQ(m.count(last + 4), 0u);
  EXPECT_EQ(m.count(0x7fc), 0u);
}

// What the decoder makes of a file it reads front to back, through a window
// that slides many times, is what it makes of the bytes in memory: the
// tetras as the views get them, the image with its positions, the faults.
std::string decoded(const std::vector<unsigned char>& b, bool from_file, bool* whole = nullptr) {
  std::string seen;
  TetraSink sink{[](void* c, std::size_t i, const DumpTetra& t, const DumpTetra& rec) {
                   *static_cast<std::string*>(c) +=
                       std::to_string(i) + " " + hex8(t.value) + " " + std::to_string(t.role) +
                       " " + std::to_string(t.kind) + " " + hex16(t.address) + " " +
                       hex16(rec.operand) + "\n";
                 },
                 &seen};
  DumpFile f;
  if (from_file) {
    std::FILE* tmp = std::tmpfile();
    std::fwrite(b.data(), 1, b.size(), tmp);
    std::rewind(tmp);
    bool ok = dump_decode_file(tmp, b.size() + (whole ? 8 : 0), f, &sink);
    if (whole) *whole = ok;
    std::fclose(tmp);
  } else {
    dump_decode(b.data(), b.size(), f, &sink);
  }
  for (const auto& [a, m] : f.memory)
    seen += hex16(key_octa(a)) + " " + hex8(m.value) + " " + std::to_string(m.writes) + " " +
            std::to_string(m.file) + ":" + std::to_string(m.line) + "\n";
  for (const DumpSymbol& sym : f.symbols) seen += sym.name + "\n";
  for (const DumpFault& fault : f.faults)
    seen += std::to_string(fault.offset) + fault.message + "\n";
  return seen;
}

TEST(DumpRobustness, AFileReadAsItIsDecodedGivesWhatMemoryGives) {
  // 50000 tetras of code at #100000 (line numbers running on), before the
  // small object's postamble.
  std::vector<unsigned char> small = bytes_of(SMALL), big(small.begin(), small.begin() + 0x84);
  for (unsigned char c : {0x98, 0x01, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00}) big.push_back(c);
  for (int k = 0; k < 50000; k++)
    for (unsigned char c :
         {0xfd, 0x00, static_cast<int>(k >> 8 & 0xff), static_cast<int>(k & 0xff)})
      big.push_back(c);
  big.insert(big.end(), small.begin() + 0x84, small.end());
  ASSERT_EQ(dump(big).status, 0) << dump(big).err;
  EXPECT_EQ(decoded(big, true), decoded(big, false));
  std::mt19937 rng(7);
  for (int round = 0; round < 16; round++) {
    std::vector<unsigned char> b = big;
    std::size_t at = big.size() - 200 + rng() % 200;  // in the records and the stream
    if (round % 2)
      b.resize(at);
    else
      b[at] = static_cast<unsigned char>(rng());
    SCOPED_TRACE(round);
    ASSERT_EQ(decoded(b, true), decoded(b, false));
  }
  // A file that gives fewer bytes than its size said.
  bool whole = true;
  decoded(big, true, &whole);
  EXPECT_FALSE(whole);
}

TEST(DumpRobustness, HugeCountsAllocateNothing) {
  // A postamble that claims 512 tetras, a file name of 255 tetras, a skip of
  // 65535 and a location near the top: the file ends first each time.
  for (const char* hex :
       {"98090101 00000000 980a0000 00000001", "98090101 00000000 980600ff 41414141",
        "98090101 00000000 9802ffff 98010002 ffffffff fffffffc 12345678"}) {
    DumpFile f;
    std::vector<unsigned char> b = bytes_of(hex);
    dump_decode(b.data(), b.size(), f);
    EXPECT_LE(f.memory.size(), 1u);
    EXPECT_EQ(f.faults.size(), 1u) << hex;
  }
}

// ---------------------------------------------------------------- two passes

// Runs of data that the views without an image read again: code at #200
// whose run goes on across a file name, line numbers, a quoted tetra and a
// fix-up into it; code below it later (a run out of address order); #20c
// written again; a fix-up into a tetra loaded only after it (not applied);
// an octabyte fixed up twice inside a run of the data segment.
const char RUNS[] = R"(
  98090101 00000000
  98010001 00000200                      # LOC #200
  98060002 6d2e7176 73000000             # file 0 "m.qvs"
  98070003 f0000000 e3000001             # line 3: JMP waiting; SETL $0,1
  98000001 98000000                      # #208 quoted
  98070009 fd000000                      # line 9: #20c SWYM
  98040004                               # the JMP at #200 reaches #210
  fd000001                               # #210: the run goes on
  98010001 00000100 f4000000 fd000002    # #100 GETA waiting, SWYM
  98010001 0000020c fd00000f             # #20c again
  98010001 00000110 98050010 00000004    # the GETA at #100 reaches #110
  98040001                               # #10c: nothing loaded yet
  98010001 0000010c f0000000             # #10c loaded after its fix-up
  98012001 00000000 00000000 00000000    # the data segment: an octabyte ...
  98032001 00000000 12345678             # ... fixed up, and the run goes on
  98032001 00000000                      # fixed up again: not zero
  980a00ff 00000000 00000000 980b0000 203a4040 10404020 4d206120 69016e00 81000000 980c0005
)";

// The views as dump_views writes them, from bytes in memory or from a file.
Result dump_with(const std::vector<unsigned char>& b, unsigned views, bool from_file,
                 bool line_numbers = false) {
  DumpOptions opt;
  opt.views = views;
  opt.line_numbers = line_numbers;
  opt.file_name = "t.qvo";
  Result r;
  DumpOut out;
  DumpInput in{b.data(), b.size()};
  std::FILE* tmp = nullptr;
  if (from_file) {
    tmp = std::tmpfile();
    std::fwrite(b.data(), 1, b.size(), tmp);
    std::rewind(tmp);
    in = DumpInput{nullptr, b.size(), tmp};
  }
  r.status = dump_views(in, opt, out, r.err);
  if (tmp) std::fclose(tmp);
  EXPECT_FALSE(in.read_failed);
  r.out = out.text;
  return r;
}

// --records and -d without --memory read the file twice (or three times);
// with --memory they print from the image. Output and faults must agree.
void expect_passes_agree(const std::vector<unsigned char>& b, bool from_file) {
  for (bool lines : {false, true}) {
    Result twice = dump_with(b, VIEW_RECORDS | VIEW_DISASSEMBLE, from_file, lines);
    Result image = dump_with(b, VIEW_RECORDS | VIEW_MEMORY | VIEW_DISASSEMBLE, from_file, lines);
    std::size_t from = image.out.find("== memory\n"), to = image.out.find("== disassemble\n");
    ASSERT_NE(to, std::string::npos);
    image.out.erase(from, to - from);
    ASSERT_EQ(twice.out, image.out);
    ASSERT_EQ(twice.err, image.err);
    ASSERT_EQ(twice.status, image.status);
  }
}

TEST(DumpTwice, RunsOutOfOrderRewrittenAndFixedUpShowAsTheImage) {
  std::vector<unsigned char> b = bytes_of(RUNS);
  Result r = dump_with(b, VIEW_DISASSEMBLE, true);
  EXPECT_EQ(r.out,
            "0000000000000100: f4000004  GETA $0,#110  % <Main+0x110>\n"
            "0000000000000104: fd000002  SWYM 0,0,2\n"
            "000000000000010c: f0000000  JMP #10c  % <Main+0x10c>\n"
            "0000000000000200: f0000004  JMP #210  % <Main+0x210>\n"
            "0000000000000204: e3000001  SETL $0,1\n"
            "0000000000000208: 98000000  LDVTS $0,$0,$0\n"
            "000000000000020c: 0000000f  TRAP 0,Halt,15\n"
            "0000000000000210: fd000001  SWYM 0,0,1\n"
            "2000000000000000: 00000000  TETRA #00000000\n"
            "2000000000000004: 00000004  TETRA #00000004\n"
            "2000000000000008: 12345678  TETRA #12345678  % \".4Vx\"\n");
  EXPECT_EQ(
      r.err,
      "qvdump: t.qvo: offset 0x6c: REC_FIX_REL to #000000000000010c: nothing was loaded there\n"
      "qvdump: t.qvo: offset 0x98: REC_FIX_OCTA to #2000000000000000: the octabyte there is "
      "not zero\n");
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file);
    expect_passes_agree(b, from_file);
    expect_passes_agree(bytes_of(SMALL), from_file);
  }
  // What stays between the passes: four runs, the tetras fixed up or
  // written twice, and no values.
  DumpFile f;
  DumpStream stream;
  DumpInput in{b.data(), b.size()};
  ASSERT_TRUE(dump_decode_twice(in, f, nullptr, &stream));
  EXPECT_TRUE(f.memory.runs.empty());
  EXPECT_EQ(stream.runs.size(), 5u);
  EXPECT_EQ(stream.fixed, (std::vector<std::uint64_t>{0x100, 0x10c, 0x200, 0x20c, DATA_SEGMENT,
                                                      DATA_SEGMENT + 4}));
}

// Mutated files: whatever the decoder makes of them, the passes agree.
TEST(DumpTwice, MutatedFilesShowAsTheImage) {
  std::mt19937 rng(4242);
  for (const char* fixture : {RUNS, SMALL}) {
    std::vector<unsigned char> whole = bytes_of(fixture);
    for (int round = 0; round < 1500; round++) {
      std::vector<unsigned char> b = whole;
      for (int e = 1 + static_cast<int>(rng() % 3); e > 0; e--) {
        std::size_t at = rng() % b.size() & ~std::size_t{3};
        if (rng() % 2) {  // a record of any kind, or a random byte
          b[at] = 0x98;
          b[at + 1] = static_cast<unsigned char>(rng() % 14);
          b[at + 3] = static_cast<unsigned char>(rng() % 4);
        } else {
          b[at + rng() % 4] = static_cast<unsigned char>(rng());
        }
      }
      SCOPED_TRACE(round);
      expect_passes_agree(b, round % 8 == 0);
    }
  }
}

// A file that changes between the passes is refused, not shown wrong: a
// change before the second pass (made as the first one reaches the file's
// start, the whole file being in its window) or before the image is read
// again.
TEST(DumpTwice, AFileThatChangesBetweenPassesIsRefused) {
  std::vector<unsigned char> b = bytes_of(RUNS);
  struct Change {
    const char* what;
    long offset;  // -1: the file is cut there instead
    tetra value;
  };
  const Change CHANGES[] = {
      {"a data tetra", 0x24, 0xe3000002},
      {"a line record becomes data", 0x30, 0},
      {"the last data tetra of a run becomes a quote", 0x3c, 0x98000001},
      {"the file is cut", -1, 0x30},
  };
  auto change = [](std::FILE* file, const Change& c) {
    if (c.offset < 0) {
      ASSERT_EQ(ftruncate(fileno(file), c.value), 0);
      return;
    }
    unsigned char v[4] = {
        static_cast<unsigned char>(c.value >> 24), static_cast<unsigned char>(c.value >> 16),
        static_cast<unsigned char>(c.value >> 8), static_cast<unsigned char>(c.value)};
    std::fseek(file, c.offset, SEEK_SET);
    std::fwrite(v, 1, 4, file);
    std::fflush(file);
  };
  for (const Change& c : CHANGES) {
    SCOPED_TRACE(c.what);
    for (bool before_second : {true, false}) {
      std::FILE* tmp = std::tmpfile();
      std::fwrite(b.data(), 1, b.size(), tmp);
      std::fflush(tmp);
      DumpInput in{nullptr, b.size(), tmp};
      struct Context {
        std::FILE* file;
        const Change* c;
        decltype(change)* act;
      } ctx{tmp, &c, &change};
      TetraSink sink{[](void* p, std::size_t i, const DumpTetra&, const DumpTetra&) {
                       auto* x = static_cast<Context*>(p);
                       if (i == 0) (*x->act)(x->file, *x->c);
                     },
                     &ctx};
      DumpFile f;
      DumpStream stream;
      bool whole = dump_decode_twice(in, f, before_second ? &sink : nullptr, &stream);
      if (before_second) {
        EXPECT_FALSE(whole);
      } else {
        ASSERT_TRUE(whole);
        change(tmp, c);
        std::string seen;
        EXPECT_FALSE(dump_stream_image(
            in, f, stream,
            [](void* p, std::uint64_t a, const MemoryTetra&) {
              *static_cast<std::string*>(p) += hex16(key_octa(a));
            },
            &seen));
      }
      std::fclose(tmp);
    }
  }
}

}  // namespace
