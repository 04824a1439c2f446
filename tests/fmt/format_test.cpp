// The formatter line by line: what each kind of line becomes, why the lines
// that must stay do, and the text around the lines (ranges, line ends,
// buffers, tabs, columns of UTF-8).
#include "lsp/format.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::literals;

// One row of the table below: a line, what it becomes and the verdict on it. FmtLines runs each
// row through the formatter twice and through the reader once.
struct LineCase {
  const char* what;
  // A view rather than a C string, because one row holds a NUL byte. Written with the sv suffix
  // that row keeps its 12 characters; as a plain literal it would end after the 9 of " SET $1,2",
  // and the control character would never be tested.
  std::string_view in;
  // A field that already reaches past the next column is followed by one blank. The long BYTE row
  // shows it: 32 characters of operands from column 14 end at 46, beyond the comment column 32, so
  // the comment follows after a single blank.
  const char* out;  // null: the line stays as it is
  // FMT_FORMAT for a line that may be rewritten, even if it comes out the same; the other values
  // give the reason why it stays.
  FmtKeep keep;
};

// Default options: operation at 8, operands at 14, comment at 32.
const LineCase LINE_CASES[] = {
    // Lines that are formatted.
    {"all four fields", "Main SET $1,2 the comment", "Main    SET   $1,2              the comment", FMT_FORMAT},
    {"tabs become blanks", "\tLDA\t$1,Text\tcomment", "        LDA   $1,Text           comment", FMT_FORMAT},
    {"no label", " TRAP 0,Halt,0", "        TRAP  0,Halt,0", FMT_FORMAT},
    {"already aligned", "x       IS    5", "x       IS    5", FMT_FORMAT},
    {"operation alone", "   SWYM   ", "        SWYM", FMT_FORMAT},
    {"label and operation", "Done  SWYM", "Done    SWYM", FMT_FORMAT},
    {"local label", "1H ADD $1,$1,1", "1H      ADD   $1,$1,1", FMT_FORMAT},
    {"long label: one blank", "Very_long_label IS 1", "Very_long_label IS 1", FMT_FORMAT},
    {"long operation: one blank", " PREFIX sum:", "        PREFIX sum:", FMT_FORMAT},
    {"long operands: one blank", " BYTE 1,2,3,4,5,6,7,8,9,10,11,12,13,14 x",
     "        BYTE  1,2,3,4,5,6,7,8,9,10,11,12,13,14 x", FMT_FORMAT},
    {"trailing blanks of a comment", " SET $1,2  a  b  \t ", "        SET   $1,2              a  b", FMT_FORMAT},
    {"tab inside a comment stays", " SET $1,2 a\tb", "        SET   $1,2              a\tb", FMT_FORMAT},
    {"string with blanks and ';'", "Msg BYTE \"a b; c\",0 text", "Msg     BYTE  \"a b; c\",0        text", FMT_FORMAT},
    {"character constants", " BYTE ' ',';','\"','''", "        BYTE  ' ',';','\"','''", FMT_FORMAT},
    {"quote inside a string", " BYTE \"it's\" ok", "        BYTE  \"it's\"            ok", FMT_FORMAT},
    {"';' inside the comment", " SET $3,3 and this ; is all comment", "        SET   $3,3              and this ; is all comment", FMT_FORMAT},
    {"comment marker as operand field", " SWYM   % does   nothing", "        SWYM  % does   nothing", FMT_FORMAT},
    {"operand field that is no expression", "x SWYM */ as is  ", "x       SWYM  */ as is", FMT_FORMAT},
    {"comment after a marker", " SET $1,2 % the value", "        SET   $1,2              % the value", FMT_FORMAT},
    {"comment that begins with '//'", " SET $1,2 // x", "        SET   $1,2              // x", FMT_FORMAT},
    {"unknown operation: read the same way", " FOO  1  2", "        FOO   1                 2", FMT_FORMAT},
    {"first word of a comment read as operands", " SWYM does nothing", "        SWYM  does              nothing", FMT_FORMAT},
    {"balanced parentheses", " LDA $1,(Base+8) ok", "        LDA   $1,(Base+8)       ok", FMT_FORMAT},
    {"parenthesis inside a string", " BYTE \"(\" ok", "        BYTE  \"(\"               ok", FMT_FORMAT},
    {"symbol characters above 127", "\xc3\xa9t\xc3\xa9 IS 1", "\xc3\xa9t\xc3\xa9     IS    1", FMT_FORMAT},
    {"carriage return kept at the end", "Main SWYM\r", "Main    SWYM\r", FMT_FORMAT},
    {"carriage return after a comment", " SET $1,2 c  \r", "        SET   $1,2              c\r", FMT_FORMAT},

    // Lines that stay, and why.
    {"empty", "", nullptr, FMT_BLANK},
    {"blanks only", "  \t ", nullptr, FMT_BLANK},
    {"carriage return only", "\r", nullptr, FMT_BLANK},
    {"comment line", "%  a   comment", nullptr, FMT_COMMENT_LINE},
    {"comment line of '*'", "* SET $1,2", nullptr, FMT_COMMENT_LINE},
    {"line directive", "# 12 \"file.qvs\"", nullptr, FMT_COMMENT_LINE},
    {"';' in the first column", "; SET $1,2", nullptr, FMT_COMMENT_LINE},
    {"NUL byte", " SET $1,2\0 x"sv, nullptr, FMT_CONTROL},
    {"control character in operands", " BYTE \x01 x", nullptr, FMT_CONTROL},
    {"vertical tab", " SET\v$1,2", nullptr, FMT_CONTROL},
    {"form feed", "\f SET $1,2", nullptr, FMT_CONTROL},
    {"DEL", " SET $1,2 \x7f", nullptr, FMT_CONTROL},
    {"carriage return inside", " SET\r$1,2", nullptr, FMT_CONTROL},
    {"two carriage returns at the end", " SET $1,2\r\r", nullptr, FMT_CONTROL},
    {"label followed by a bracket", "Main[ SET $1,2", nullptr, FMT_LABEL_ERROR},
    {"label followed by a comma", "Main,SET $1,2", nullptr, FMT_LABEL_ERROR},
    {"improper local label", "1X  SET $1,2", nullptr, FMT_LABEL_ERROR},
    {"improper local label of three characters", "12H  SET $1,2", nullptr, FMT_LABEL_ERROR},
    {"label alone", "Main", nullptr, FMT_NO_OPERATION},
    {"label alone with blanks", "Main   ", nullptr, FMT_NO_OPERATION},
    {"label and a comment", "Main   % x", nullptr, FMT_NO_OPERATION},
    {"indented comment", "   % a comment", nullptr, FMT_NO_OPERATION},
    {"indented ';'", "   ; SET $1,2", nullptr, FMT_NO_OPERATION},
    {"operation followed by a comma", " SET,$1 x", nullptr, FMT_OPERATION_ERROR},
    {"operation followed by a quote", " BYTE\"a\"", nullptr, FMT_OPERATION_ERROR},
    {"incomplete string", " BYTE \"a b", nullptr, FMT_OPERAND_ERROR},
    {"incomplete character constant", " BYTE 'a", nullptr, FMT_OPERAND_ERROR},
    {"quote at the end", " BYTE 1,'", nullptr, FMT_OPERAND_ERROR},
    {"illegal character constant", " BYTE 'ab' x", nullptr, FMT_OPERAND_ERROR},
    {"tab inside a string", " BYTE \"a\tb\" x", nullptr, FMT_TAB_IN_QUOTES},
    {"tab as a character constant", " BYTE '\t' x", nullptr, FMT_TAB_IN_QUOTES},
    {"';' after the operands", " SET $1,1; SET $2,2", nullptr, FMT_STATEMENTS},
    {"';' after blanks", " SET $1,1   ; SET $2,2", nullptr, FMT_STATEMENTS},
    {"';' after the operation", " SWYM ;SET $1,1", nullptr, FMT_STATEMENTS},
    {"';' after an operand field of no expression", " SWYM % ;SET $1,1", nullptr, FMT_STATEMENTS},
    {"blank after a comma", "  ADD $1, $2, 3", nullptr, FMT_SPLIT_OPERANDS},
    {"blank after an operator", " SET $1,2+ 3", nullptr, FMT_SPLIT_OPERANDS},
    {"blank after a shift", " SET $1,1<< 3", nullptr, FMT_SPLIT_OPERANDS},
    {"blank after a register sign", " SET $ 1,2", nullptr, FMT_SPLIT_OPERANDS},
    {"blank before an operator", " SET $1,2 +3", nullptr, FMT_SPLIT_OPERANDS},
    {"blank before a shift", " SET $1,2 <<3", nullptr, FMT_SPLIT_OPERANDS},
    {"blank before a comma", " BYTE 1 ,2", nullptr, FMT_SPLIT_OPERANDS},
    {"blank before a parenthesis", " SET $1,(2 )", nullptr, FMT_SPLIT_OPERANDS},
    {"open parenthesis", " LDA $1,(Base +8)", nullptr, FMT_SPLIT_OPERANDS},
    {"open parenthesis before a string", " BYTE (\")\" x", nullptr, FMT_SPLIT_OPERANDS},
    {"comment beginning with an operator and a term", " SET $1,2 %the value", nullptr, FMT_SPLIT_OPERANDS},
};

// googletest finds this by argument-dependent lookup and shows the row by its description instead
// of its bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.what;
}

// No shared state: a row is all that a test needs.
class FmtLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(FmtLines, FormatOrKeep) {
  const LineCase& c = GetParam();
  // Copies by the length of the view, so a NUL inside the line survives.
  std::string in(c.in), out;
  EXPECT_EQ(fmt_format_line(in, FmtOptions{}, true, out), c.keep);
  // A kept line must still be written to out, byte for byte; out is not left empty for the caller
  // to fill in.
  EXPECT_EQ(out, c.out ? std::string(c.out) : in);
  // The reader alone must reach the same verdict, so these rows have to be short enough that the
  // buffer plays no part; the verdicts that depend on length are tested in FmtBuffer.
  EXPECT_EQ(fmt_read_line(in).keep, c.keep);
  // Formatting again changes nothing.
  std::string again;
  // The second pass reads the first one's output, so a field that moved must be read as the same
  // field at its new place.
  fmt_format_line(out, FmtOptions{}, true, again);
  EXPECT_EQ(again, out);
}

// The last argument makes the test names from the descriptions. googletest accepts only letters,
// digits and underscores in them and refuses duplicates, so two descriptions may not differ in
// punctuation alone.
INSTANTIATE_TEST_SUITE_P(Table, FmtLines, ::testing::ValuesIn(LINE_CASES),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                           std::string name;
                           // "';' in the first column" becomes "____in_the_first_column", one
                           // underscore for each other character. The cast is needed because
                           // isalnum is undefined for a negative char.
                           for (const char* p = info.param.what; *p; p++)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The reader by itself, without any alignment: blanks between fields belong to no field, while
// those within a string or a comment are kept.
TEST(FmtFields, AreWhatTheAssemblerReads) {
  FmtFields f = fmt_read_line("Msg  BYTE \"a b\",0   text  of it \r");
  EXPECT_EQ(f.keep, FMT_FORMAT);
  EXPECT_EQ(f.label, "Msg");
  EXPECT_EQ(f.operation, "BYTE");
  EXPECT_EQ(f.operands, "\"a b\",0");
  // The two blanks inside stay; the blank before the carriage return goes, and the carriage return
  // is reported in cr instead of in the comment.
  EXPECT_EQ(f.comment, "text  of it");
  EXPECT_TRUE(f.cr);
  EXPECT_FALSE(f.verbatim_tail);

  f = fmt_read_line("  SWYM  % x  y ");
  // An operand field that begins with a comment marker is not divided at its blanks. All the rest
  // of the line becomes the operands, with its inner blanks kept and the trailing one dropped, and
  // the comment is empty.
  EXPECT_TRUE(f.verbatim_tail);
  EXPECT_EQ(f.operands, "% x  y");
  EXPECT_TRUE(f.comment.empty());
}

// What the buffer lets a line become.
TEST(FmtBuffer, LinesStayWithinIt) {
  // 10 characters before the comment and 48 of comment. The next two strings are its possible
  // results: with the comment at column 32 it takes 32 + 48 = 80 characters, with one blank before
  // it 18 + 1 + 48 = 67.
  const std::string padded = " SET $1,2 " + std::string(48, 'c');  // 58 characters
  const std::string aligned = "        SET   $1,2              " + std::string(48, 'c');  // 80
  const std::string close = "        SET   $1,2 " + std::string(48, 'c');  // 67
  struct Case {
    const char* what;
    // A line may have one character less than this: 81 admits the aligned 80, but 80 does not, and
    // the comment moves closer. With 0, the size is unknown and the limit is that of 72, namely 71
    // characters.
    int buffer_size;
    std::string in, out;
    // FMT_CUT is about the line as it came in, FMT_TOO_LONG about what it would become. " SET $1,2
    // " with 61 more characters has 71 and is not cut, but formatted it would need 19 + 61 = 80,
    // so it is too long; a carriage return makes it 72, and then it is cut.
    FmtKeep keep;
  } cases[] = {
      {"unknown buffer: up to 71, the comment closer", 0, padded, close, FMT_FORMAT},
      {"room for the aligned line", 81, padded, aligned, FMT_FORMAT},
      {"one short: the comment closer", 80, padded, close, FMT_FORMAT},
      {"below 72 counts as 72", 10, padded, close, FMT_FORMAT},
      {"the buffer cuts the line", 72, padded + std::string(30, 'c'), padded + std::string(30, 'c'), FMT_CUT},
      {"71 characters are not cut", 72, "x" + std::string(30, ' ') + "IS" + std::string(37, ' ') + "1",
       "x       IS    1", FMT_FORMAT},
      {"72 are", 72, "x" + std::string(30, ' ') + "IS" + std::string(38, ' ') + "1",
       "x" + std::string(30, ' ') + "IS" + std::string(38, ' ') + "1", FMT_CUT},
      {"too long even with one blank", 72, "  SET $1,2 " + std::string(60, 'c'), "  SET $1,2 " + std::string(60, 'c'),
       FMT_TOO_LONG},
      {"too long without a comment", 72, "  BYTE " + std::string(64, '1'), "  BYTE " + std::string(64, '1'), FMT_TOO_LONG},
      // Where the assembler cuts it depends on the -b it is given: left alone.
      {"a long line of an unknown buffer is kept", 0, "Main      SET   $1,2" + std::string(60, ' ') + "x",
       "Main      SET   $1,2" + std::string(60, ' ') + "x", FMT_CUT},
      {"71 characters of an unknown buffer may grow to 71", 0, " SET $1,2 " + std::string(61, 'c'),
       " SET $1,2 " + std::string(61, 'c'), FMT_TOO_LONG},
      {"the carriage return counts", 72, " SET $1,2 " + std::string(61, 'c') + "\r",
       " SET $1,2 " + std::string(61, 'c') + "\r", FMT_CUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FmtOptions o;
    // The columns keep their defaults; only the size varies.
    o.buffer_size = c.buffer_size;
    std::string out;
    EXPECT_EQ(fmt_format_line(c.in, o, true, out), c.keep);
    // For the kept rows out repeats in, so this also checks that nothing was shortened to make a
    // line fit.
    EXPECT_EQ(out, c.out);
    std::string again;
    fmt_format_line(out, o, true, again);
    // A comment that was moved closer must stay there: the 67-character line is read again, its
    // aligned form is still 80, and the same closer form has to be chosen.
    EXPECT_EQ(again, out);
  }
}

// Columns are goals, not guarantees: a field that starts too late for its column is still set
// apart by one blank.
TEST(FmtColumns, OptionsAndTabs) {
  struct Case {
    const char* what;
    // Filled by position: the columns of operation, operands and comment, then whether tabs may be
    // used, then the buffer size, here unknown.
    FmtOptions o;
    const char* in;
    // Tabs count as 8 columns. With 8, 14, 30, SET ends at 11 and the next stop, 16, lies beyond
    // 14, so three blanks follow; the operands end at 18, a tab leads to 24 and six blanks to 30.
    // A gap of one stays a blank even if it ends on a stop, as after the 15 characters of
    // Very_long_label.
    const char* out;
  } cases[] = {
      {"tabs reach tab stops", {8, 16, 32, true, 0}, "Main SET $1,2 c", "Main\tSET\t$1,2\t\tc"},
      {"tabs then blanks", {8, 14, 30, true, 0}, "Main SET $1,2 c", "Main\tSET   $1,2\t      c"},
      {"no tab stop before the column", {3, 6, 9, true, 0}, "a SET 1 c", "a  SET 1 c"},
      {"label longer than a tab", {8, 14, 32, true, 0}, "Very_long_label IS 1", "Very_long_label IS 1"},
      {"other columns", {4, 10, 20, false, 0}, "x IS 5 five", "x   IS    5         five"},
      {"columns that do not rise still separate", {1, 1, 1, false, 0}, "x IS 5 five", "x IS 5 five"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    // Also for the rows whose text does not change: the verdict says that the line could be
    // formatted, not that it differs.
    EXPECT_EQ(fmt_format_line(c.in, c.o, true, out), FMT_FORMAT);
    EXPECT_EQ(out, c.out);
  }
}

TEST(FmtColumns, CountCharactersOfUtf8AndBytesOfLatin1) {
  // "é" is two bytes in UTF-8 and one in Latin-1; the comment lands at
  // column 32 either way.
  const std::string utf8 = " BYTE \"\xc3\xa9\" c\n";
  // The operands start at 14 and the two quotes and the letter take three columns, so 15 blanks
  // lead from 17 to 32.
  EXPECT_EQ(fmt_format(utf8, FmtOptions{}), "        BYTE  \"\xc3\xa9\"" + std::string(15, ' ') + "c\n");
  // The byte before the closing quote begins a sequence that is not completed, so the text is no
  // UTF-8 and its bytes are counted: again three columns. If a valid two-byte letter is counted
  // this way it takes two columns, which leaves 14 blanks, as expected below.
  const std::string latin1 = " BYTE \"\xe9\" c\n";
  EXPECT_EQ(fmt_format(latin1, FmtOptions{}), "        BYTE  \"\xe9\"" + std::string(15, ' ') + "c\n");
  // One byte that is no UTF-8 makes the whole text Latin-1.
  EXPECT_EQ(fmt_format(utf8 + "% \xff\n", FmtOptions{}),
            "        BYTE  \"\xc3\xa9\"" + std::string(14, ' ') + "c\n% \xff\n");
  // Malformed sequences, in the line and at the end of the text: a lone
  // continuation byte, a cut sequence, an overlong lead, a lead beyond the
  // range, a lead followed by no continuation.
  for (std::string bad : {"\x80", "\xc3", "\xe2\x82", "\xc0\xaf", "\xf5\x80\x80\x80", "\xe2\x28\xa1"}) {
    SCOPED_TRACE(bad);
    std::string text = " BYTE \"" + bad + "\" c\n";
    // 14 columns before the operands, 2 for the quotes and one for each byte: a sequence of two
    // bytes leaves 14 blanks.
    EXPECT_EQ(fmt_format(text, FmtOptions{}),
              "        BYTE  \"" + bad + "\"" + std::string(32 - 14 - 2 - bad.size(), ' ') + "c\n");
    // Here the bad bytes end the text, without a newline, and the first line is valid. Its 14
    // blanks show that the encoding is settled for the whole text before the first line is
    // written, and that a sequence cut off by the end counts as malformed.
    EXPECT_EQ(fmt_format(utf8 + "% " + bad, FmtOptions{}),
              "        BYTE  \"\xc3\xa9\"" + std::string(14, ' ') + "c\n% " + bad);
  }
  // Four bytes but one character, hence the same 15 blanks as for the two-byte letter.
  const std::string four = " BYTE \"\xf0\x9f\x98\x80\" c\n";
  EXPECT_EQ(fmt_format(four, FmtOptions{}), "        BYTE  \"\xf0\x9f\x98\x80\"" + std::string(15, ' ') + "c\n");
}

TEST(FmtText, LineEndsRangesAndTheLastLine) {
  struct Case {
    const char* what;
    std::string in;
    // Line numbers start at 0 and both ends are included: 1, 2 formats the lines b and c of four.
    // A last line beyond the text means up to its end, and a first greater than last formats
    // nothing.
    int first, last;
    // Each line keeps its own line end, so mixed ends stay mixed, and a text without a final
    // newline does not get one.
    std::string out;
  } cases[] = {
      {"empty text", "", 0, INT_MAX, ""},
      {"no final newline", "x IS 1", 0, INT_MAX, "x       IS    1"},
      {"final newline", "x IS 1\n", 0, INT_MAX, "x       IS    1\n"},
      {"empty lines kept", "\n\nx IS 1\n\n", 0, INT_MAX, "\n\nx       IS    1\n\n"},
      {"CRLF", "x IS 1\r\ny IS 2\r\n", 0, INT_MAX, "x       IS    1\r\ny       IS    2\r\n"},
      {"CRLF without a final newline", "x IS 1\r\ny IS 2\r", 0, INT_MAX, "x       IS    1\r\ny       IS    2\r"},
      {"mixed line ends", "x IS 1\r\ny IS 2\n", 0, INT_MAX, "x       IS    1\r\ny       IS    2\n"},
      {"a range", "a IS 1\nb IS 2\nc IS 3\nd IS 4\n", 1, 2, "a IS 1\nb       IS    2\nc       IS    3\nd IS 4\n"},
      {"a range of one line", "a IS 1\nb IS 2\n", 1, 1, "a IS 1\nb       IS    2\n"},
      {"a range past the end", "a IS 1\nb IS 2", 1, 7, "a IS 1\nb       IS    2"},
      {"an empty range", "a IS 1\n", 3, 2, "a IS 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fmt_format(c.in, FmtOptions{}, c.first, c.last), c.out);
  }
}

// Each line is kept for a different reason: a comment line, a line directive, two statements, a
// label alone, an incomplete string and split operands.
TEST(FmtText, KeptLinesStayByteForByte) {
  const std::string text =
      "% comment   \n"
      "# 3 \"x.qvs\"\n"
      "  SET $1,1; SET $2,2  \n"
      "Main\n"
      " BYTE \"a\n"
      "  ADD $1, $2, 3   \n";
  // The blanks at the ends of the lines count too: trimming them is part of formatting, so a kept
  // line must not lose them.
  EXPECT_EQ(fmt_format(text, FmtOptions{}), text);
}

}  // namespace
