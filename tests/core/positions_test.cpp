// Where messages point and what an observer sees: each message carries the
// physical line it was read from and the bytes of that line it concerns;
// the observer hears of every line, label, name and table row in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver.h"

namespace {

// Assembles short sources in-process with qv_assemble and checks what comes back through two
// callbacks. run hands the address of one Seen to both: collect stores the messages there and
// watch the events, while the call is still going on. Entry k of texts belongs to entry k of
// records, and entry k of names to entry k of events, so each callback must push to both of its
// vectors in step. The tests look at the Seen after the call and use line_of to cut the reported
// bytes out of the source again.
struct Seen {
  std::vector<DiagRecord> records;
  std::vector<std::string> texts;
  std::vector<SeenEvent> events;
  std::vector<std::string> names;
  std::vector<std::size_t> listing_at;  // listing length at each SEEN_LINE
  // Set during run when a listing is asked for, so that watch can read how long it has grown; null
  // in the Seen that run returns.
  OutStream* listing = nullptr;
};

void collect(void* context, const DiagRecord& r) {
  Seen& s = *static_cast<Seen*>(context);
  s.records.push_back(r);
  s.texts.push_back(r.text);
}

// The name comes as a pointer and a length, so the string is built from both. An event without a
// name still pushes an empty string, which keeps names in step with events.
void watch(void* context, const SeenEvent& e) {
  Seen& s = *static_cast<Seen*>(context);
  s.events.push_back(e);
  s.names.emplace_back(e.name ? std::string(e.name, static_cast<std::size_t>(e.name_len)) : "");
  if (e.kind == SEEN_LINE && s.listing) s.listing_at.push_back(s.listing->len);
}

// The result of qv_assemble is not looked at, because many of the sources are wrong on purpose and
// the tests judge by the messages and events.
Seen run(const std::string& source, int buffer = 0, bool with_listing = false) {
  Seen s;
  QvOptions o;
  o.src_file_name = "p.qvs";
  o.line_buf_size = buffer;
  OutStream object, listing;
  QvIo io;
  io.source = source.data();
  io.source_len = source.size();
  io.object = &object;
  // The assembler and watch share this one stream. Without a listing s.listing stays null and
  // listing_at stays empty.
  if (with_listing) io.listing = s.listing = &listing;
  // Both contexts point at the local s, which must therefore live until qv_assemble has returned.
  io.sink = {collect, &s};
  io.observer = {watch, &s};
  qv_assemble(o, io);
  out_free(object);
  out_free(listing);
  // The stream is a local of this function, so the pointer would dangle in the returned Seen.
  s.listing = nullptr;
  return s;
}

// The physical line n (1-based) of a source, as read.
std::string line_of(const std::string& source, int n) {
  // Each round moves past one newline: in "a\nb\nc\n", n = 3 takes at from 0 to 2 to 4 and gives
  // "c". Line n must exist, since a failed find plus one wraps to 0 and starts again at the first
  // line. The newline is left out, and a last line without one runs to the end of the source.
  std::size_t at = 0;
  for (int k = 1; k < n; k++) at = source.find('\n', at) + 1;
  std::size_t end = source.find('\n', at);
  return source.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The bytes are compared exactly, so a case also says how narrow the span must be: for 7+6/0 it is
// 6/0, not the whole expression.
struct SpanCase {
  const char* source;  // the message comes from its last line
  const char* text;    // the message, without its class marker
  const char* under;   // the bytes it points at
};

// Every kind of place a message can point at: a field, an operand, a term,
// an operator, a constant, the label a definition completes.
const SpanCase span_cases[] = {
    {"a+b SET $1,2\n", "label syntax error at `+'", "+"},
    {"2X SET $1,2\n", "improper local label `2X'", "2X"},
    {"  SET+ $1,2\n", "opcode syntax error at `+'", "+"},
    {" FOO $1,2\n", "unknown operation code `FOO'", "FOO"},
    {"lonely\n", "no opcode; label `lonely' will be ignored", "lonely"},
    {" BSPEC 5\n SET $1,2\n", "cannot use `SET' in special mode", "SET"},
    {"lab PREFIX Foo:\n", "label field of `PREFIX' instruction is ignored", "lab"},
    {" BYTE 'ab'\n", "illegal character constant", "'ab"},
    {" BYTE 1,'\n", "incomplete character constant", "'"},
    {" BYTE 1,\"abc\n", "incomplete string constant", "\"abc"},
    {" SET $1,#g\n", "illegal hexadecimal constant", "#"},
    {" SET $1,2]\n", "syntax error at `]'", "]"},
    {" SET $1,-\n", "syntax error after character `-'", "-"},
    {" SET $1,-$2\n", "can negate pure values only", "-$2"},
    {" SET $1,$2+$3\n", "cannot add two register numbers", "$2+$3"},
    {" SET $1,7+6/0\n", "division by zero", "6/0"},
    {" SET $1,(5\n", "missing right parenthesis", "5"},
    {" SET $1,5)\n", "missing left parenthesis", ")"},
    {" SET $1,$300\n", "register number too large, will be reduced mod 256", "$300"},
    {" SET nowhere,1\n", "X field is undefined", "nowhere"},
    {" SET 5,1\n", "X field of `SET' should be a register number", "5"},
    {" SET $1,nowhere\n", "YZ field is undefined", "nowhere"},
    {" ADD $1\n", "opcode `ADD' needs more than one operand", "$1"},
    {" ADD $1,$2\n", "opcode `ADD' must have more than two operands", "$1,$2"},
    {" ADD $1,nowhere,3\n", "Y field is undefined", "nowhere"},
    {" ADD $1,$2,nowhere\n", "Z field is undefined", "nowhere"},
    {" SET $1,$2,$3\n", "opcode `SET' must not have three operands", "$1,$2,$3"},
    {" ADD $1,$2,$3,$4\n", "too many operands for opcode `ADD'", "$1,$2,$3,$4"},
    {" JMP @+5\n", "relative address is not divisible by 4", "@+5"},
    {" LDO $1,#1000\n", "no base address is close enough to the address A", "#1000"},
    {" BYTE 1,300\n", "constant doesn't fit in one byte", "300"},
    {" WYDE 1,#10000\n", "constant doesn't fit in 2 bytes", "#10000"},
    {" TETRA nowhere\n", "undefined constant", "nowhere"},
    {" PREFIX 2F\n", "not a valid prefix", "2F"},
    {"a IS 1\na IS 2\n", "symbol `a' is already defined", "a"},
    {"x GREG 0\nx IS $5\n", "symbol `x' is already defined", "x"},
    {" OCTA f\n LOC #100\nf IS $3\n", "future reference cannot be to a register", "f"},
    {" LOC #100\n JMP g\n LOC #200000000\ng SWYM\n",
     "relative address in location #0000000000000100 is too far away", "g"},
    {"# 99999999999 \"f.qvs\"\n", "line number in line directive is too large; directive ignored",
     "99999999999"},
};

TEST(MessagePositions, EachMessagePointsAtWhatItConcerns) {
  for (const SpanCase& c : span_cases) {
    std::string source = c.source, under = c.under;
    Seen s = run(source);
    bool found = false;
    for (std::size_t k = 0; k < s.records.size(); k++) {
      // A source may draw other messages besides the one under test; these are passed over, and
      // found makes sure that the expected one came.
      if (s.texts[k] != c.text) continue;
      found = true;
      const DiagRecord& r = s.records[k];
      // The line is looked up by source_line, so a wrong physical line number fails here as well
      // as a wrong span.
      std::string line = line_of(source, r.source_line);
      // The bounds are asserted before the cut, because a start of -1 turned into a size would
      // make substr throw. The end is exclusive: in " FOO $1,2" the span 1 to 4 gives FOO.
      ASSERT_GE(r.span.start, 0) << c.text;
      ASSERT_LE(r.span.end, static_cast<int>(line.size())) << c.text;
      EXPECT_EQ(line.substr(static_cast<std::size_t>(r.span.start),
                            static_cast<std::size_t>(r.span.end - r.span.start)),
                under)
          << c.text;
    }
    EXPECT_TRUE(found) << "no message `" << c.text << "' for " << c.source;
  }
}

TEST(MessagePositions, LinesAreThoseOfTheSourceWhateverTheDirectivesSay) {
  Seen s = run(" SET $1,2\n# 40 \"other.qvs\"\n JMP nowhere\n\n FOO\n");
  ASSERT_EQ(s.records.size(), 4u);  // one error, two undefined names and the summary
  EXPECT_EQ(s.records[0].line, 42);
  EXPECT_STREQ(s.records[0].file, "other.qvs");
  EXPECT_EQ(s.records[0].source_line, 5);
  EXPECT_EQ(s.texts[2], "undefined symbol: nowhere\n");
  EXPECT_EQ(s.records[2].kind, DIAG_PLAIN);
  // A name is found undefined when the whole source has been read, so the message belongs to no
  // line and carries 0.
  EXPECT_EQ(s.records[2].source_line, 0);
}

TEST(MessagePositions, MessagesOfAWholeLineOrNoLineHaveNoSpan) {
  // The first line has 10 + 100 = 110 bytes, more than the line buffer holds when run passes size
  // 0.
  Seen s = run(std::string(" SET $1,2 ") + std::string(100, 'c') + "\n" + " SWYM\n nowhere IS undefined_too\n");
  ASSERT_FALSE(s.records.empty());
  EXPECT_EQ(s.texts[0], "trailing characters of long input line have been dropped");
  EXPECT_EQ(s.records[0].span.start, -1);
  for (const DiagRecord& r : s.records) {
    if (r.kind == DIAG_PLAIN) {
      EXPECT_EQ(r.span.start, -1) << r.text;
    }
  }
}

TEST(MessagePositions, BytesAfterANullByte) {
  // The length 6 is given because a string built from the pointer alone would end at the null
  // byte.
  Seen s = run(std::string("ab\0cd\n", 6));
  ASSERT_FALSE(s.records.empty());
  EXPECT_EQ(s.texts[0], "characters after a null byte have been dropped");
  // The span begins at the null byte itself, offset 2, and ends before the newline at offset 5, so
  // it covers three bytes.
  EXPECT_EQ(s.records[0].span.start, 2);
  EXPECT_EQ(s.records[0].span.end, 5);
}

TEST(MessagePositions, FileNameSpanForAnOverlongDirective) {
  std::string name(1021, 'n');
  // The line takes 5 + 1021 + 1 = 1027 bytes, and a buffer of 1100 keeps it from being cut before
  // the name is judged. The five bytes before the name, up to and including the quote, give the
  // start of the span.
  Seen s = run("# 3 \"" + name + "\"\n", 1100);
  ASSERT_FALSE(s.records.empty());
  EXPECT_EQ(s.records[0].kind, DIAG_FATAL);
  EXPECT_EQ(s.records[0].span.start, 5);
  EXPECT_EQ(s.records[0].span.end, 5 + 1021);
}

// Which events a program gives, in order, with the names as written or in full.
TEST(Observer, DefinitionsUsesAndTheTable) {
  const std::string source =
      "a     IS    $1\n"
      "      LOC   #100\n"
      "Main  SET   a,b\n"
      "      JMP   2F\n"
      "2H    JMP   2B\n"
      "b     IS    5\n"
      "      PREFIX Foo:\n"
      "c     OCTA  :b,c\n"
      "      TRAP  0,:Halt,0\n";
  Seen s = run(source);
  std::vector<std::string> got;
  for (std::size_t k = 0; k < s.events.size(); k++) {
    const SeenEvent& e = s.events[k];
    std::string kind = e.kind == SEEN_LINE     ? "line"
                       : e.kind == SEEN_DEFINE ? "define"
                       : e.kind == SEEN_USE    ? "use"
                                               : "symbol";
    std::string row = kind + " " + std::to_string(e.source_line) + " " + s.names[k];
    // The field is zero for an ordinary name, else the letter B, F or H, printed as a character.
    if (e.local) row += std::string(" local ") + static_cast<char>(e.local);
    if (e.pending) row += " pending";
    if (e.kind == SEEN_DEFINE || e.kind == SEEN_USE) {
      std::string line = line_of(source, e.source_line);
      EXPECT_EQ(line.substr(static_cast<std::size_t>(e.span.start),
                            static_cast<std::size_t>(e.span.end - e.span.start)),
                s.names[k]);
    }
    if (e.kind == SEEN_SYMBOL)
      row += " state " + std::to_string(e.state) + " value " + std::to_string(e.value) + " serial " +
             std::to_string(e.serial);
    got.push_back(row);
  }
  std::vector<std::string> expected = {
      "line 1 ",
      "define 1 a",
      "line 2 ",
      "line 3 ",
      "use 3 a",
      "use 3 b pending",
      "define 3 Main",
      "line 4 ",
      "use 4 2F local F pending",
      "line 5 ",
      "use 5 2B local B",
      "define 5 2H local H",
      "line 6 ",
      "define 6 b",
      "line 7 ",
      "use 7 Foo: pending",
      "line 8 ",
      "use 8 :b",
      "use 8 c pending",
      "define 8 c",
      "line 9 ",
      "use 9 :Halt",
      "line 0 ",
      "symbol 0 Foo:c state 0 value 264 serial 5",
      "symbol 0 Main state 0 value 256 serial 1",
      "symbol 0 a state 1 value 1 serial 2",
      "symbol 0 b state 0 value 5 serial 3",
  };
  EXPECT_EQ(got, expected);
  // One identity per name, from its first use to its row in the table.
  const void* b_use = nullptr;
  const void* b_row = nullptr;
  for (std::size_t k = 0; k < s.events.size(); k++) {
    if (s.names[k] == "b" && s.events[k].kind == SEEN_USE) b_use = s.events[k].symbol;
    if (s.names[k] == "b" && s.events[k].kind == SEEN_SYMBOL) b_row = s.events[k].symbol;
  }
  // Without this check two null pointers would pass as the same identity.
  EXPECT_NE(b_use, nullptr);
  EXPECT_EQ(b_use, b_row);
}

TEST(Observer, UndefinedNamesKeepTheirIdentityInTheTable) {
  Seen s = run("Main JMP far\n OCTA far\n");
  const void* use = nullptr;
  int rows = 0;
  for (std::size_t k = 0; k < s.events.size(); k++) {
    const SeenEvent& e = s.events[k];
    if (e.kind == SEEN_USE) {
      EXPECT_TRUE(e.pending);
      // The first use sets the identity and the second is compared with it; the table row comes
      // after both and must carry the same one.
      if (use) {
        EXPECT_EQ(e.symbol, use);
      }
      use = e.symbol;
    }
    if (e.kind == SEEN_SYMBOL && s.names[k] == "far") {
      rows++;
      EXPECT_EQ(e.symbol, use);
      EXPECT_EQ(e.state, SEEN_UNDEFINED);
    }
  }
  EXPECT_EQ(rows, 1);
}

TEST(Observer, ADefinitionThatDoesNotTakeIsPending) {
  // The second x is refused because x has a value, the first 2H because the waiting JMP cannot
  // refer to a register, and 3H because its operand is undefined. The last 2H takes. For a
  // definition pending means that it did not take, for a use that the name still waits for its
  // definition.
  Seen s = run("x IS 1\nx IS 2\n JMP 2F\n2H IS $1\n3H IS nowhere\n2H SWYM\n");
  std::vector<std::string> got;
  for (std::size_t k = 0; k < s.events.size(); k++) {
    if (s.events[k].kind == SEEN_DEFINE) got.push_back(s.names[k] + (s.events[k].pending ? " pending" : ""));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"x", "x pending", "2H pending", "3H pending", "2H"}));
}

TEST(Observer, ListingBetweenLinesBelongsToTheEarlierLine) {
  Seen s = run(" LOC #100\n SET $1,2\n\n TETRA 1,2,3\n", 0, true);
  ASSERT_EQ(s.listing_at.size(), 5u);  // four lines and the end
  // A length is taken as a line is announced, so the growth up to the next one is what the earlier
  // line wrote. It must be more than zero even for the empty third line.
  for (std::size_t k = 1; k < s.listing_at.size(); k++) EXPECT_LT(s.listing_at[k - 1], s.listing_at[k]);
}

TEST(Observer, NothingIsSeenAfterTheCall) {
  Seen s = run(" SET $1,2\n");
  std::size_t n = s.events.size();
  OutStream object;
  QvIo io;
  io.source = " SET $1,2\n";
  // The ten bytes include the newline; the source is given by pointer and length.
  io.source_len = 10;
  io.object = &object;
  OutStream errors;
  out_init_memory(errors, nullptr);
  io.errors = &errors;
  qv_assemble(QvOptions{}, io);  // no observer: none of the last one's
  out_free(object);
  out_free(errors);
  EXPECT_EQ(s.events.size(), n);
}

}  // namespace
