// tex_escape: source text as the TeX listing shows it, with the string state
// carried from one call to the next.
#include "listing/listing.h"
#include "test_setup.h"

#include <string>

namespace {

TEST(TexEscape, SpecialCharactersAndStrings) {
  tex_reset();
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"#100", "\\#100"},
      {"a%b", "a\\%b"},
      {"\"a;b\",0", "{\\tt \\symbol{34}a;b\\symbol{34}},0"},
      {"$1,$2", "$1,$2"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(tex_escape(c.text)), c.shown) << c.text;
  // A string left open goes on in the next call, and is closed there.
  std::string open = tex_escape("\"ab");
  EXPECT_TRUE(tex_in_string);
  std::string rest = tex_escape("c\"");
  EXPECT_FALSE(tex_in_string);
  EXPECT_EQ(open + rest, "{\\tt \\symbol{34}abc\\symbol{34}}");
}

}  // namespace
